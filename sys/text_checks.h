#pragma once
// Checks on untrusted text: secrets compared without a timing leak, the character rules of identifiers,
// and percent-decoding.
#include <optional>
#include <string>
#include <string_view>

namespace mk {

// Compares two secrets in time that depends only on their length. An empty first text never matches.
bool constantTimeEquals(std::string_view a, std::string_view b);

// True when any byte is not an ASCII letter, digit, '-' or '_'.
bool containsInvalidIDCharacter(std::string_view text);
// True when any byte is below 0x20 or is 0x7F.
bool containsControlCharacter(std::string_view text);

// The text with every "%XX" decoded; nothing when a "%" is not followed by two hex digits or the result is
// not well-formed UTF-8.
std::optional<std::string> percentDecoded(std::string_view text);

}  // namespace mk
