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

bool nestsDeeperThan(std::string_view text, int depth) {
  int level = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++level > depth) return true;
    } else if (c == ']' || c == '}') {
      --level;
    }
  }
  return false;
}

json parseJSONWithin(std::string_view text, int depth) {
  if (nestsDeeperThan(text, depth)) return json(json::value_t::discarded);
  return json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
}

std::optional<json> requestJSONObjectIfValid(std::string_view body) {
  json value = parseJSONWithin(body, kRequestBodyDepth);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

json requestJSONObject(std::string_view body) {
  auto value = requestJSONObjectIfValid(body);
  if (!value) throw PlatformError("Invalid JSON object.", 400);
  return std::move(*value);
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
