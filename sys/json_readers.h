#pragma once
// Strict readers of request bodies and of typed members of decoded JSON objects, whose acceptance rules are
// part of the host API's contract.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mk {

// How deep the arrays and objects of a request body may nest. The host's documents need two levels; a body
// of nested arrays is refused before anything is built, since each level costs far more memory than the
// two bytes that write it.
inline constexpr int kRequestBodyDepth = 8;

// Whether arrays and objects nest deeper than `depth` anywhere in the text, counted without parsing.
bool nestsDeeperThan(std::string_view text, int depth);
// The text parsed as JSON, or a discarded value when it is malformed or nests deeper than `depth`.
nlohmann::json parseJSONWithin(std::string_view text, int depth);

// Decodes a request body that must hold a JSON object. Throws PlatformError 400 "Invalid JSON object."
// for anything else (an array, a bare value, malformed or empty text, nesting deeper than
// kRequestBodyDepth); the parser's own error is dropped.
nlohmann::json requestJSONObject(std::string_view body);
// The same reading without throwing: the object, or nothing.
std::optional<nlohmann::json> requestJSONObjectIfValid(std::string_view body);

// Lenient member readers: the value when the key is present and of the right type, else nothing.
// Booleans are only JSON true/false (never 0 or 1); integers are numbers that are exactly a 64-bit integer
// (7 and 7.0 are, 7.5 and 1e300 are not); doubles are any number that is not a Boolean.
std::optional<bool> jsonBool(const nlohmann::json& object, std::string_view key);
std::optional<int64_t> jsonInt(const nlohmann::json& object, std::string_view key);
std::optional<double> jsonDouble(const nlohmann::json& object, std::string_view key);

// Strict optional readers: a missing key or null gives nothing; a value of the wrong type throws
// PlatformError 400 "Invalid <key>.".
std::optional<bool> optionalJSONBool(const nlohmann::json& object, std::string_view key);
std::optional<int64_t> optionalJSONInt(const nlohmann::json& object, std::string_view key);
std::optional<std::string> optionalJSONString(const nlohmann::json& object, std::string_view key);

}  // namespace mk
