#pragma once
// Text helpers for the editor: everything drawn must be valid UTF-8, whatever the log or a
// file name holds. Not real-time (allocates).
#include <string>

namespace loom {

// Copy of s with every invalid or truncated UTF-8 sequence replaced by U+FFFD. Overlong
// forms, surrogates and code points above U+10FFFF count as invalid.
std::string sanitizeUtf8(const std::string& s);

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string utf16ToUtf8Lossy(const std::u16string& s);
// UTF-8 to UTF-16; invalid sequences become U+FFFD.
std::u16string utf8ToUtf16Lossy(const std::string& s);

// What a track row shows: paths longer than 90 UTF-16 units as "..." and the last 87.
std::u16string trackRowDisplayPath(const std::u16string& path);

} // namespace loom
