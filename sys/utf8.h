#pragma once
#include <string_view>

namespace mk {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no truncated sequence.
bool isValidUTF8(std::string_view s);

}  // namespace mk
