#include "plugin/number_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace loom {

namespace {

constexpr int kMaxDecimals = 20;
// The longest fixed text of a double: sign, 309 integer digits, the point, the decimals.
constexpr size_t kFixedCapacity = 1 + 309 + 1 + kMaxDecimals + 1;

size_t copyOut(char* out, size_t room, const char* text, size_t length) {
    if (!out || room == 0) return 0;
    const size_t n = std::min(length, room - 1);
    std::memcpy(out, text, n);
    out[n] = 0;
    return n;
}

// The text without a terminator into buf (kFixedCapacity bytes); returns its length.
size_t fixedInto(char* buf, double value, int decimals, NumberSign sign) {
    decimals = std::clamp(decimals, 0, kMaxDecimals);
    size_t n = 0;
    if (sign == NumberSign::Plus && !std::signbit(value)) buf[n++] = '+';
    const auto r =
        std::to_chars(buf + n, buf + kFixedCapacity, value, std::chars_format::fixed, decimals);
    // Cannot fail with this capacity; an empty text is the neutral answer if it ever did.
    return r.ec == std::errc() ? static_cast<size_t>(r.ptr - buf) : 0;
}

// At most a sign and 20 digits.
size_t integerInto(char* buf, long long value, int minDigits) {
    char digits[24];
    const auto r = std::to_chars(digits, digits + sizeof digits, value);
    const char* d = digits;
    size_t count = static_cast<size_t>(r.ptr - digits);
    size_t n = 0;
    if (value < 0) {
        buf[n++] = '-';
        ++d;
        --count;
    }
    const size_t want = static_cast<size_t>(std::clamp(minDigits, 1, 20));
    for (size_t i = count; i < want; ++i) buf[n++] = '0';
    std::memcpy(buf + n, d, count);
    return n + count;
}

} // namespace

size_t formatFixed(char* out, size_t room, double value, int decimals, NumberSign sign) {
    char buf[kFixedCapacity];
    return copyOut(out, room, buf, fixedInto(buf, value, decimals, sign));
}

std::string fixedText(double value, int decimals, NumberSign sign) {
    char buf[kFixedCapacity];
    return std::string(buf, fixedInto(buf, value, decimals, sign));
}

size_t formatInteger(char* out, size_t room, long long value, int minDigits) {
    char buf[24];
    return copyOut(out, room, buf, integerInto(buf, value, minDigits));
}

std::string integerText(long long value, int minDigits) {
    char buf[24];
    return std::string(buf, integerInto(buf, value, minDigits));
}

} // namespace loom
