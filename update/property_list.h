#pragma once
// The XML property-list form of an application's Info.plist, read into JSON: dict -> object, array ->
// array, string/date/data -> text, integer/real -> number, true/false -> Boolean.
#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

namespace mk {

// The document's single top-level value, or nothing when the text is not a well-formed property list.
std::optional<nlohmann::json> parsePropertyList(std::string_view xml);

}  // namespace mk
