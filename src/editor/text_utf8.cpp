/*
 * Converts between UTF-8 and UTF-16 and repairs broken UTF-8, putting U+FFFD where input does not
 * decode instead of failing. Readers of UTF-8 step through the bytes with decodeOne, whose result
 * of at least 1 keeps their loops moving. The path shortener counts UTF-16 units and may split a
 * surrogate pair, which the conversion to UTF-8 then mends.
 */
#include "editor/text_utf8.h"

#include <cstdint>

namespace loom {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at s[i]; returns the number of bytes consumed (at least 1) and
// sets ok=false for anything that is not a shortest-form scalar value.
size_t decodeOne(const std::string& s, size_t i, char32_t& cp, bool& ok) {
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    const uint8_t b0 = byte(i);
    ok = false;
    if (b0 < 0x80) {
        cp = b0;
        ok = true;
        return 1;
    }
    size_t need;
    char32_t minValue;
    // C0 and C1 could only start overlong forms, and F5 and above would exceed U+10FFFF, so both
    // fall through to the invalid branch.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
        minValue = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        minValue = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        minValue = 0x10000;
    } else {
        return 1; // stray continuation byte or a lead byte that cannot start a scalar
    }
    size_t k = 1;
    for (; k <= need; ++k) {
        // The byte that breaks the sequence is not consumed: E2 82 41 returns 2, giving one
        // U+FFFD, and the next call still reads 41 as "A".
        if (i + k >= s.size() || (byte(i + k) & 0xC0) != 0x80) return k; // truncated: resync here
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // Here the whole sequence is consumed, so the overlong E0 80 80 (value 0, below 0x800) becomes
    // a single U+FFFD.
    if (cp < minValue || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return k;
    ok = true;
    return k;
}

void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

} // namespace

std::string sanitizeUtf8(const std::string& s) {
    std::string out;
    out.reserve(s.size() + 8);
    size_t i = 0;
    while (i < s.size()) {
        char32_t cp = 0;
        bool ok = false;
        const size_t n = decodeOne(s, i, cp, ok);
        if (ok)
            out.append(s, i, n);
        else
            appendUtf8(out, kReplacement);
        i += n;
    }
    return out;
}

std::string utf16ToUtf8Lossy(const std::u16string& s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char32_t cp = s[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
            s[i + 1] <= 0xDFFF) {
            // Each half carries 10 bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = kReplacement;
        }
        appendUtf8(out, cp);
    }
    return out;
}

std::u16string utf8ToUtf16Lossy(const std::string& s) {
    std::u16string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        char32_t cp = 0;
        bool ok = false;
        i += decodeOne(s, i, cp, ok);
        // After a failure cp may hold part of a sequence, so it has to be overwritten.
        if (!ok) cp = kReplacement;
        if (cp >= 0x10000) {
            out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

std::u16string trackRowDisplayPath(const std::u16string& path) {
    // The three dots and 87 units make exactly 90; a path of 100 units loses its first 13.
    if (path.size() <= 90) return path;
    return u"..." + path.substr(path.size() - 87);
}

} // namespace loom
