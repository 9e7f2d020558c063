#pragma once
// Checks on untrusted text: secrets compared without a timing leak, the character rules of identifiers,
// percent-decoding, and numbers read the same in every locale.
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

// The floating-point number that the whole text writes, read as the C locale reads it whatever the process's
// locale (a desktop's de_DE would read "0.5" as 0): an optional sign, decimal digits with "." as the point
// and an optional exponent, hexadecimal digits after "0x", "inf", "infinity" or "nan". Anything else, blanks
// at either end included, gives nothing.
std::optional<double> parseFloatingPoint(std::string_view text);

}  // namespace mk
