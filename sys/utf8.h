#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace mk {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no truncated sequence.
bool isValidUTF8(std::string_view s);

// Appends the UTF-8 form of the code point `cp` (at most U+10FFFF, no surrogate).
void appendUTF8(std::string& out, uint32_t cp);

// Text before the first zero byte of `buffer` (the whole buffer when it has none), decoded as UTF-8 with
// every invalid sequence replaced by U+FFFD.
std::string stringFromCBuffer(std::span<const unsigned char> buffer);
std::string stringFromCBuffer(std::span<const char> buffer);

// All of `bytes` decoded as UTF-8, each maximal invalid subpart replaced by U+FFFD (zero bytes are kept).
std::string decodeUTF8Lossy(std::string_view bytes);

}  // namespace mk
