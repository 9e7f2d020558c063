#include "sys/json_readers.h"

#include <sys/stat.h>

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

void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// UTF-8 decoding with replacement of each maximal invalid subpart by one U+FFFD.
std::string decodeUTF8Lossy(const unsigned char* p, size_t n) {
  std::string out;
  out.reserve(n);
  size_t i = 0;
  while (i < n) {
    unsigned char b = p[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    uint32_t cp;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      cp = b & 0x0F;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      cp = b & 0x07;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      appendUTF8(out, 0xFFFD);
      ++i;
      continue;
    }
    size_t j = i + 1;
    bool ok = true;
    for (size_t k = 0; k < need; ++k, ++j) {
      if (j >= n || p[j] < lo || p[j] > hi) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (p[j] & 0x3F);
      lo = 0x80;
      hi = 0xBF;
    }
    if (!ok) {
      appendUTF8(out, 0xFFFD);
      i = j;  // resume at the byte that broke the sequence
      continue;
    }
    out.append(reinterpret_cast<const char*>(p + i), j - i);
    i = j;
  }
  return out;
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

bool constantTimeEquals(std::string_view a, std::string_view b) {
  if (a.empty() || a.size() != b.size()) return false;
  volatile unsigned char acc = 0;
  for (size_t i = 0; i < a.size(); ++i)
    acc = acc | static_cast<unsigned char>(static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
  return acc == 0;
}

std::string stringFromCBuffer(std::span<const unsigned char> buffer) {
  size_t n = 0;
  while (n < buffer.size() && buffer[n] != 0) ++n;
  return decodeUTF8Lossy(buffer.data(), n);
}

std::string stringFromCBuffer(std::span<const char> buffer) {
  return stringFromCBuffer(
      std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(buffer.data()), buffer.size()));
}

uint32_t fileType(const std::filesystem::path& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return kFileTypeUnknown;
  return static_cast<uint32_t>(st.st_mode & S_IFMT);
}

bool containsInvalidIDCharacter(std::string_view text) {
  for (unsigned char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return true;
  }
  return false;
}

bool containsControlCharacter(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

}  // namespace mk
