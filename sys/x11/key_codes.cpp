#include "sys/x11/key_codes.h"

#include <array>

namespace mk {
namespace {

// Linux input codes, indexed by the host's key code; 0 = no key.
constexpr std::array<uint16_t, kKeyCodeLimit> kLinuxCodes = [] {
  std::array<uint16_t, kKeyCodeLimit> t{};
  auto set = [&](int key, uint16_t linux) { t[key] = linux; };
  set(0, 30);    // A
  set(1, 31);    // S
  set(2, 32);    // D
  set(3, 33);    // F
  set(4, 35);    // H
  set(5, 34);    // G
  set(6, 44);    // Z
  set(7, 45);    // X
  set(8, 46);    // C
  set(9, 47);    // V
  set(10, 86);   // IntlBackslash (102nd key)
  set(11, 48);   // B
  set(12, 16);   // Q
  set(13, 17);   // W
  set(14, 18);   // E
  set(15, 19);   // R
  set(16, 21);   // Y
  set(17, 20);   // T
  set(18, 2);    // 1
  set(19, 3);    // 2
  set(20, 4);    // 3
  set(21, 5);    // 4
  set(22, 7);    // 6
  set(23, 6);    // 5
  set(24, 13);   // Equal
  set(25, 10);   // 9
  set(26, 8);    // 7
  set(27, 12);   // Minus
  set(28, 9);    // 8
  set(29, 11);   // 0
  set(30, 27);   // BracketRight
  set(31, 24);   // O
  set(32, 22);   // U
  set(33, 26);   // BracketLeft
  set(34, 23);   // I
  set(35, 25);   // P
  set(36, 28);   // Enter
  set(37, 38);   // L
  set(38, 36);   // J
  set(39, 40);   // Quote
  set(40, 37);   // K
  set(41, 39);   // Semicolon
  set(42, 43);   // Backslash
  set(43, 51);   // Comma
  set(44, 53);   // Slash
  set(45, 49);   // N
  set(46, 50);   // M
  set(47, 52);   // Period
  set(48, 15);   // Tab
  set(49, 57);   // Space
  set(50, 41);   // Backquote
  set(51, 14);   // Backspace
  set(53, 1);    // Escape
  set(54, 126);  // MetaRight
  set(55, 125);  // MetaLeft
  set(56, 42);   // ShiftLeft
  set(57, 58);   // CapsLock
  set(58, 56);   // AltLeft
  set(59, 29);   // ControlLeft
  set(60, 54);   // ShiftRight
  set(61, 100);  // AltRight
  set(62, 97);   // ControlRight
  // 63 Fn has no key of its own on X.
  set(64, 187);  // F17
  set(65, 83);   // NumpadDecimal
  set(67, 55);   // NumpadMultiply
  set(69, 78);   // NumpadAdd
  set(71, 69);   // NumLock
  set(72, 115);  // AudioVolumeUp
  set(73, 114);  // AudioVolumeDown
  set(74, 113);  // AudioVolumeMute
  set(75, 98);   // NumpadDivide
  set(76, 96);   // NumpadEnter
  set(78, 74);   // NumpadSubtract
  set(79, 188);  // F18
  set(80, 189);  // F19
  set(81, 117);  // NumpadEqual
  set(82, 82);   // Numpad0
  set(83, 79);   // Numpad1
  set(84, 80);   // Numpad2
  set(85, 81);   // Numpad3
  set(86, 75);   // Numpad4
  set(87, 76);   // Numpad5
  set(88, 77);   // Numpad6
  set(89, 71);   // Numpad7
  set(90, 190);  // F20
  set(91, 72);   // Numpad8
  set(92, 73);   // Numpad9
  set(93, 124);  // IntlYen
  set(94, 89);   // IntlRo
  set(95, 121);  // NumpadComma
  set(96, 63);   // F5
  set(97, 64);   // F6
  set(98, 65);   // F7
  set(99, 61);   // F3
  set(100, 66);  // F8
  set(101, 67);  // F9
  set(102, 123); // Lang2 (Hanja)
  set(103, 87);  // F11
  set(104, 122); // Lang1 (Hangul)
  set(105, 183); // F13
  set(106, 186); // F16
  set(107, 184); // F14
  set(109, 68);  // F10
  set(111, 88);  // F12
  set(113, 185); // F15
  set(114, 110); // Insert / Help: the key in Insert's place
  set(115, 102); // Home
  set(116, 104); // PageUp
  set(117, 111); // Delete
  set(118, 62);  // F4
  set(119, 107); // End
  set(120, 60);  // F2
  set(121, 109); // PageDown
  set(122, 59);  // F1
  set(123, 105); // ArrowLeft
  set(124, 106); // ArrowRight
  set(125, 108); // ArrowDown
  set(126, 103); // ArrowUp
  return t;
}();

}  // namespace

std::optional<uint8_t> xKeycodeForKey(uint16_t keyCode) {
  if (keyCode >= kLinuxCodes.size() || kLinuxCodes[keyCode] == 0) return std::nullopt;
  // Escape is Linux code 1; every entry is below 248, so the X keycode fits in 8 bits.
  return static_cast<uint8_t>(kLinuxCodes[keyCode] + 8);
}

}  // namespace mk
