#pragma once
// Input messages of the viewer's browser: the binary operations 1 to 6, the JSON reading rules, and the tables
// that turn browser values (buttons, modifier bits, DOM key codes, wheel deltas) into the host's event values.
#include <nlohmann/json.hpp>
#include "sys/input_event.h"
#include "sys/utf8.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mk {

using InputBytes = std::span<const uint8_t>;

struct BinaryInputMessage {
  struct Move {
    uint8_t modifiers;
    uint16_t x, y;
    uint32_t seq;
  };
  struct Button {
    bool pressed;
    uint8_t modifiers;
    uint8_t button;
    uint16_t x, y;
    uint32_t seq;
  };
  struct Wheel {
    uint8_t modifiers;
    bool pixelUnits;
    bool hasPosition;
    uint16_t x, y;
    float dx, dy;
  };
  struct Key {
    bool pressed;
    uint8_t modifiers;
    bool repeat;
    std::string code;
  };
  std::variant<Move, Button, Wheel, Key> value;

  // Nothing for an empty buffer, an unknown operation, a wrong length, a non-finite wheel delta or a key code
  // that is empty or not UTF-8.
  static std::optional<BinaryInputMessage> decode(InputBytes bytes);
};

// DOM KeyboardEvent code name to the host's 16-bit key code; nothing for a name outside the table.
std::optional<uint16_t> domKeyCode(std::string_view code);
// Key codes 54 to 63 are modifier keys: they are posted as flag changes.
constexpr bool isModifierKeyCode(uint16_t k) { return k >= 54 && k <= 63; }
constexpr uint16_t kFnKeyCode = 63;
// Every key code of the DOM table, each once.
const std::vector<uint16_t>& tableKeyCodes();

uint64_t modifierFlags(int64_t bits);
// Browser button (0 primary, 1 auxiliary, 2 secondary, 3 back, 4 forward) to the system's button number.
std::optional<int> mouseButtonNumber(int64_t button);
// Browser delta to a wheel amount: rounded half away from zero, sign reversed, clamped to 32 bits.
int32_t scrollWheelDelta(double delta);


// The viewer's media control texts are handled by the media pipeline; every other data-channel message goes
// to the input session.
bool isMediaControlMessage(InputBytes bytes);

// Reading JSON members. A number is any JSON number; an integer is a number with no fractional part that fits
// in 64 signed bits (anything else counts as absent, so that 1e300 never reaches a conversion).
std::optional<double> jsonNumber(const nlohmann::json& obj, const char* key);
std::optional<int64_t> jsonInteger(const nlohmann::json& obj, const char* key);
std::optional<std::string> jsonString(const nlohmann::json& obj, const char* key);
std::optional<bool> jsonBoolean(const nlohmann::json& obj, const char* key);
// Parses a whole message as a JSON object; nothing for invalid JSON or another top level.
std::optional<nlohmann::json> parseJsonObject(InputBytes bytes);

// The user-perceived characters (grapheme clusters) of UTF-8 text, each as UTF-16 code units.
std::vector<std::u16string> userPerceivedCharacters(std::string_view utf8);

}  // namespace mk
