#pragma once
// Version texts such as "1.2.10", "v2" or "1.2.0-beta.1" and their order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mk {

// Trimmed of white space and line breaks.
std::string trimmedVersionText(std::string_view text);

// The numbers of a version text: one leading "v"/"V" and everything from the first "-" or "+" are ignored;
// the rest must be non-empty decimal parts separated by single dots, each fitting a signed 64-bit integer.
std::optional<std::vector<int64_t>> versionComponents(std::string_view text);

// Whether `candidate` is a later version than `installed` (missing parts count as 0); false when either
// cannot be read.
bool isNewerVersion(std::string_view candidate, std::string_view installed);

}  // namespace mk
