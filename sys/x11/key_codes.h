#pragma once
// The host's key codes (those of the DOM table) to X keycodes of the evdev keycode set, which Xorg, Xvnc and
// Xwayland use: the Linux input code of the same physical key plus 8.
#include <cstdint>
#include <optional>

namespace mk {

// Nothing for a key without an X keycode (Fn).
std::optional<uint8_t> xKeycodeForKey(uint16_t keyCode);
// One past the highest host key code that may have an X keycode.
constexpr uint16_t kKeyCodeLimit = 128;

}  // namespace mk
