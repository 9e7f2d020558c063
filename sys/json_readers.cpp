#include "sys/json_readers.h"

#include <cmath>
#include <limits>

#include "sys/errors.h"

namespace mk {
namespace {

using json = nlohmann::json;

const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

std::optional<int64_t> exactInteger(const json& v) {
  switch (v.type()) {
    case json::value_t::number_integer:
      return v.get<int64_t>();
    case json::value_t::number_unsigned: {
      uint64_t u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
      return static_cast<int64_t>(u);
    }
    case json::value_t::number_float: {
      double d = v.get<double>();
      // Range-check before converting: the cast is undefined outside [-2^63, 2^63).
      if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
      if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
      return static_cast<int64_t>(d);
    }
    default:
      return std::nullopt;
  }
}

[[noreturn]] void invalidMember(std::string_view key) {
  throw PlatformError("Invalid " + std::string(key) + ".", 400);
}

}  // namespace

json requestJSONObject(std::string_view body) {
  json value = json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) throw PlatformError("Invalid JSON object.", 400);
  return value;
}

std::optional<bool> jsonBool(const json& object, std::string_view key) {
  const json* v = member(object, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<int64_t> jsonInt(const json& object, std::string_view key) {
  const json* v = member(object, key);
  if (!v) return std::nullopt;
  return exactInteger(*v);
}

std::optional<double> jsonDouble(const json& object, std::string_view key) {
  const json* v = member(object, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<bool> optionalJSONBool(const json& object, std::string_view key) {
  const json* v = member(object, key);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) invalidMember(key);
  return v->get<bool>();
}

std::optional<int64_t> optionalJSONInt(const json& object, std::string_view key) {
  const json* v = member(object, key);
  if (!v) return std::nullopt;
  auto i = exactInteger(*v);
  if (!i) invalidMember(key);
  return i;
}

std::optional<std::string> optionalJSONString(const json& object, std::string_view key) {
  const json* v = member(object, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) invalidMember(key);
  return v->get<std::string>();
}

}  // namespace mk
