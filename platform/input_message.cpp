#include "platform/input_message.h"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_map>

#include "sys/json_readers.h"

namespace mk {
namespace {

uint16_t le16(InputBytes b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }
uint32_t le32(InputBytes b, size_t at) {
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
         (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
std::optional<float> finiteFloat(InputBytes b, size_t at) {
  float f = std::bit_cast<float>(le32(b, at));
  if (!std::isfinite(f)) return std::nullopt;
  return f;
}

struct DomRow {
  const char* code;
  uint16_t key;
};
constexpr DomRow kDomRows[] = {
    {"KeyA", 0},          {"KeyS", 1},           {"KeyD", 2},           {"KeyF", 3},
    {"KeyH", 4},          {"KeyG", 5},           {"KeyZ", 6},           {"KeyX", 7},
    {"KeyC", 8},          {"KeyV", 9},           {"IntlBackslash", 10}, {"KeyB", 11},
    {"KeyQ", 12},         {"KeyW", 13},          {"KeyE", 14},          {"KeyR", 15},
    {"KeyY", 16},         {"KeyT", 17},          {"Digit1", 18},        {"Digit2", 19},
    {"Digit3", 20},       {"Digit4", 21},        {"Digit6", 22},        {"Digit5", 23},
    {"Equal", 24},        {"Digit9", 25},        {"Digit7", 26},        {"Minus", 27},
    {"Digit8", 28},       {"Digit0", 29},        {"BracketRight", 30},  {"KeyO", 31},
    {"KeyU", 32},         {"BracketLeft", 33},   {"KeyI", 34},          {"KeyP", 35},
    {"Enter", 36},        {"KeyL", 37},          {"KeyJ", 38},          {"Quote", 39},
    {"KeyK", 40},         {"Semicolon", 41},     {"Backslash", 42},     {"Comma", 43},
    {"Slash", 44},        {"KeyN", 45},          {"KeyM", 46},          {"Period", 47},
    {"Tab", 48},          {"Space", 49},         {"Backquote", 50},     {"Backspace", 51},
    {"Escape", 53},       {"MetaRight", 54},     {"MetaLeft", 55},      {"ShiftLeft", 56},
    {"CapsLock", 57},     {"AltLeft", 58},       {"ControlLeft", 59},   {"ShiftRight", 60},
    {"AltRight", 61},     {"ControlRight", 62},  {"Fn", 63},            {"F17", 64},
    {"NumpadDecimal", 65}, {"NumpadMultiply", 67}, {"NumpadAdd", 69},   {"NumLock", 71},
    {"AudioVolumeUp", 72}, {"AudioVolumeDown", 73}, {"AudioVolumeMute", 74}, {"NumpadDivide", 75},
    {"NumpadEnter", 76},  {"NumpadSubtract", 78}, {"F18", 79},          {"F19", 80},
    {"NumpadEqual", 81},  {"Numpad0", 82},       {"Numpad1", 83},       {"Numpad2", 84},
    {"Numpad3", 85},      {"Numpad4", 86},       {"Numpad5", 87},       {"Numpad6", 88},
    {"Numpad7", 89},      {"F20", 90},           {"Numpad8", 91},       {"Numpad9", 92},
    {"IntlYen", 93},      {"IntlRo", 94},        {"NumpadComma", 95},   {"F5", 96},
    {"F6", 97},           {"F7", 98},            {"F3", 99},            {"F8", 100},
    {"F9", 101},          {"Lang2", 102},        {"F11", 103},          {"Lang1", 104},
    {"F13", 105},         {"F16", 106},          {"F14", 107},          {"F10", 109},
    {"F12", 111},         {"F15", 113},          {"Insert", 114},       {"Help", 114},
    {"Home", 115},        {"PageUp", 116},       {"Delete", 117},       {"F4", 118},
    {"End", 119},         {"F2", 120},           {"PageDown", 121},     {"F1", 122},
    {"ArrowLeft", 123},   {"ArrowRight", 124},   {"ArrowDown", 125},    {"ArrowUp", 126},
};
static_assert(std::size(kDomRows) == 120);

const std::unordered_map<std::string_view, uint16_t>& domTable() {
  static const auto* table = [] {
    auto* m = new std::unordered_map<std::string_view, uint16_t>();
    for (const auto& row : kDomRows) m->emplace(row.code, row.key);
    return m;
  }();
  return *table;
}

}  // namespace

std::optional<BinaryInputMessage> BinaryInputMessage::decode(InputBytes b) {
  if (b.empty()) return std::nullopt;
  switch (b[0]) {
    case 1:
      if (b.size() != 10) return std::nullopt;
      return BinaryInputMessage{Move{b[1], le16(b, 2), le16(b, 4), le32(b, 6)}};
    case 2:
    case 3:
      if (b.size() != 11) return std::nullopt;
      return BinaryInputMessage{Button{b[0] == 2, b[1], b[2], le16(b, 3), le16(b, 5), le32(b, 7)}};
    case 4: {
      if (b.size() != 15) return std::nullopt;
      auto dx = finiteFloat(b, 7), dy = finiteFloat(b, 11);
      if (!dx || !dy) return std::nullopt;
      return BinaryInputMessage{
          Wheel{b[1], (b[2] & 1) != 0, (b[2] & 2) != 0, le16(b, 3), le16(b, 5), *dx, *dy}};
    }
    case 5:
    case 6: {
      if (b.size() < 4) return std::nullopt;
      size_t n = b[3];
      if (n == 0 || b.size() != n + 4) return std::nullopt;
      std::string code(reinterpret_cast<const char*>(b.data() + 4), n);
      if (!isValidUTF8(code)) return std::nullopt;
      return BinaryInputMessage{Key{b[0] == 5, b[1], b[2] != 0, std::move(code)}};
    }
    default:
      return std::nullopt;
  }
}

std::optional<uint16_t> domKeyCode(std::string_view code) {
  const auto& t = domTable();
  auto it = t.find(code);
  if (it == t.end()) return std::nullopt;
  return it->second;
}

const std::vector<uint16_t>& tableKeyCodes() {
  static const std::vector<uint16_t> codes = [] {
    std::vector<uint16_t> v;
    for (const auto& row : kDomRows)
      if (std::find(v.begin(), v.end(), row.key) == v.end()) v.push_back(row.key);
    return v;
  }();
  return codes;
}

uint64_t modifierFlags(int64_t bits) {
  uint64_t f = 0;
  if (bits & 1) f |= input_flags::kShift;
  if (bits & 2) f |= input_flags::kControl;
  if (bits & 4) f |= input_flags::kAlternate;
  if (bits & 8) f |= input_flags::kCommand;
  if (bits & 16) f |= input_flags::kAlphaShift;
  return f;
}

std::optional<int> mouseButtonNumber(int64_t button) {
  switch (button) {
    case 0: return 0;
    case 1: return 2;
    case 2: return 1;
    case 3: return 3;
    case 4: return 4;
    default: return std::nullopt;
  }
}

int32_t scrollWheelDelta(double delta) {
  double r = std::round(delta);  // halves away from zero
  if (r >= 2147483648.0) return std::numeric_limits<int32_t>::min();
  if (r < -2147483647.0) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(-r);
}

bool isMediaControlMessage(InputBytes bytes) {
  if (!bytes.empty() && bytes[0] >= 1 && bytes[0] <= 6) return false;
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return text == "video-ready" || text == "request-keyframe";
}

std::optional<double> jsonNumber(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::optional<int64_t> jsonInteger(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<int64_t>();
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (it->is_number_float()) {
    double d = it->get<double>();
    // Only whole numbers inside the signed 64-bit range convert; 2^63 itself does not fit.
    if (!std::isfinite(d) || d != std::trunc(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
      return std::nullopt;
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

std::optional<std::string> jsonString(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> jsonBoolean(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<nlohmann::json> parseJsonObject(InputBytes bytes) {
  // A viewer's message is as deep as a request body at most; deeper nesting is refused before it is built.
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto j = parseJSONWithin(text, kRequestBodyDepth);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

std::vector<std::u16string> userPerceivedCharacters(std::string_view utf8) {
  std::vector<std::u16string> out;
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !it) {
    // Without the break rules each code point counts as one character.
    for (int32_t i = 0; i < text.length();) {
      int32_t next = text.moveIndex32(i, 1);
      out.emplace_back(reinterpret_cast<const char16_t*>(text.getBuffer() + i), next - i);
      i = next;
    }
    return out;
  }
  it->setText(text);
  int32_t start = it->first();
  for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next())
    out.emplace_back(reinterpret_cast<const char16_t*>(text.getBuffer() + start), end - start);
  return out;
}

}  // namespace mk
