/*
 * Turns mouse, key and touch gestures into DevTools input commands, each sent through the call_
 * function given at construction. Compound gestures are built from the simple ones: a click is a
 * press and a release, a tap a key down and up, a pinch or drag a touch start, a run of moves and
 * an end. No state is kept between calls, so the caller must pass held buttons, modifiers and all
 * fingers each time and pair every start with its end.
 */
#include "cdp_input.h"

namespace mk::test {

using nlohmann::json;

namespace {

// The DOM "buttons" mask of one button.
int buttonBit(const std::string& button) {
  if (button == "left") return 1;
  if (button == "right") return 2;
  if (button == "middle") return 4;
  // An unknown name presses no bit in the mask.
  return 0;
}

}  // namespace

void CdpInput::move(double x, double y, int modifiers, int buttons) {
  json e = {{"type", "mouseMoved"}, {"x", x}, {"y", y}, {"modifiers", modifiers}, {"buttons", buttons}};
  // A move with the left button held, mask 1 or 3 for instance, also names that button, as a drag.
  // Other masks send no "button".
  if (buttons & 1) e["button"] = "left";
  call_("Input.dispatchMouseEvent", e);
}

// The mask holds this button alone, and release() sends 0, so two buttons held together cannot be
// expressed here. A double click is click() with clickCount 1, then again with 2.
void CdpInput::press(double x, double y, const std::string& button, int clickCount, int modifiers) {
  call_("Input.dispatchMouseEvent", {{"type", "mousePressed"}, {"x", x}, {"y", y}, {"button", button},
                                     {"buttons", buttonBit(button)}, {"clickCount", clickCount},
                                     {"modifiers", modifiers}});
}

void CdpInput::release(double x, double y, const std::string& button, int clickCount, int modifiers) {
  call_("Input.dispatchMouseEvent", {{"type", "mouseReleased"}, {"x", x}, {"y", y}, {"button", button},
                                     {"buttons", 0}, {"clickCount", clickCount}, {"modifiers", modifiers}});
}

void CdpInput::click(double x, double y, const std::string& button, int clickCount, int modifiers) {
  press(x, y, button, clickCount, modifiers);
  release(x, y, button, clickCount, modifiers);
}

void CdpInput::wheel(double x, double y, double dx, double dy, int modifiers) {
  call_("Input.dispatchMouseEvent", {{"type", "mouseWheel"}, {"x", x}, {"y", y}, {"deltaX", dx}, {"deltaY", dy},
                                     {"modifiers", modifiers}});
}

// `lower` must be 'a' to 'z'. The virtual key code is the capital's ASCII code, shifted or not:
// letter('c', true) gives code KeyC, key and text C, vk 67, and with false only key and text
// change to c.
CdpInput::Key CdpInput::letter(char lower, bool shifted) {
  const char c = shifted ? static_cast<char>(lower - 'a' + 'A') : lower;
  return {std::string("Key") + static_cast<char>(lower - 'a' + 'A'), std::string(1, c), std::string(1, c),
          lower - 'a' + 'A'};
}

// For digits the virtual key code equals the ASCII code, so '7' gives Digit7 with vk 55.
CdpInput::Key CdpInput::digit(char d) { return {std::string("Digit") + d, std::string(1, d), std::string(1, d), d}; }

CdpInput::Key CdpInput::shiftLeft() { return {"ShiftLeft", "Shift", "", 16}; }

CdpInput::Key CdpInput::enter() { return {"Enter", "Enter", "\r", 13}; }

void CdpInput::keyDown(const Key& k, int modifiers, bool autoRepeat) {
  // A key that types a character is a "keyDown" with its text; one that types none is a "rawKeyDown".
  json e = {{"type", k.text.empty() ? "rawKeyDown" : "keyDown"},
            {"code", k.code},
            {"key", k.key},
            {"windowsVirtualKeyCode", k.vk},
            {"nativeVirtualKeyCode", k.vk},
            {"modifiers", modifiers},
            {"autoRepeat", autoRepeat}};
  if (!k.text.empty()) {
    e["text"] = k.text;
    e["unmodifiedText"] = k.text;
  }
  // Location 1 is the DOM's value for the left one of a pair of keys.
  if (k.code == "ShiftLeft") e["location"] = 1;
  call_("Input.dispatchKeyEvent", e);
}

void CdpInput::keyUp(const Key& k, int modifiers) {
  json e = {{"type", "keyUp"},
            {"code", k.code},
            {"key", k.key},
            {"windowsVirtualKeyCode", k.vk},
            {"nativeVirtualKeyCode", k.vk},
            {"modifiers", modifiers}};
  if (k.code == "ShiftLeft") e["location"] = 1;
  call_("Input.dispatchKeyEvent", e);
}

void CdpInput::tap(const Key& k, int modifiers) {
  keyDown(k, modifiers);
  keyUp(k, modifiers);
}

// Shift's own key-down already carries the Shift bit and its key-up no longer does, as in DOM
// events. `k` is sent as it is, so it must already hold the shifted text, as letter('a', true)
// does.
void CdpInput::typeShifted(const Key& k) {
  keyDown(shiftLeft(), kShift);
  tap(k, kShift);
  keyUp(shiftLeft(), 0);
}

void CdpInput::typeCharacter(const std::string& utf8) {
  call_("Input.dispatchKeyEvent",
        {{"type", "keyDown"}, {"key", utf8}, {"text", utf8}, {"unmodifiedText", utf8}, {"code", ""}});
  call_("Input.dispatchKeyEvent", {{"type", "keyUp"}, {"key", utf8}, {"code", ""}});
}

namespace {

// Ids come from the position in the list, starting at 1. A finger keeps its identity between
// events only if it keeps its place.
json touchPoints(const CdpInput::Fingers& fingers) {
  json points = json::array();
  for (size_t i = 0; i < fingers.size(); ++i)
    points.push_back({{"x", fingers[i].first}, {"y", fingers[i].second}, {"id", int(i) + 1}});
  return points;
}

}  // namespace

void CdpInput::touchStart(const Fingers& fingers) {
  // One finger after the other, as hands put them down.
  for (size_t n = 1; n <= fingers.size(); ++n)
    call_("Input.dispatchTouchEvent",
          {{"type", "touchStart"}, {"touchPoints", touchPoints(Fingers(fingers.begin(), fingers.begin() + n))}});
}

void CdpInput::touchMove(const Fingers& fingers) {
  call_("Input.dispatchTouchEvent", {{"type", "touchMove"}, {"touchPoints", touchPoints(fingers)}});
}

void CdpInput::touchEnd() { call_("Input.dispatchTouchEvent", {{"type", "touchEnd"}, {"touchPoints", json::array()}}); }

void CdpInput::touchTap(double x, double y) {
  touchStart({{x, y}});
  touchEnd();
}

void CdpInput::pinch(double x, double y, double fromDistance, double toDistance, int steps) {
  // Each finger sits half the distance from x. pinch(200, 300, 100, 180) starts at x 150 and 250,
  // moves to 145 and 255 in the first of 8 steps and ends at 110 and 290.
  auto at = [&](double d) { return Fingers{{x - d / 2, y}, {x + d / 2, y}}; };
  touchStart(at(fromDistance));
  for (int i = 1; i <= steps; ++i) touchMove(at(fromDistance + (toDistance - fromDistance) * i / steps));
  touchEnd();
}

void CdpInput::twoFingerDrag(double x, double y, double dx, double dy, double gap, int steps) {
  auto at = [&](double f) { return Fingers{{x - gap / 2 + dx * f, y + dy * f}, {x + gap / 2 + dx * f, y + dy * f}}; };
  touchStart(at(0));
  // The cast keeps the fraction; integer division would give 0 until the last step. With x 100, dx
  // 90, gap 60 and 6 steps the fingers go from 70 and 130 to 85 and 145, and end at 160 and 220.
  for (int i = 1; i <= steps; ++i) touchMove(at(double(i) / steps));
  touchEnd();
}

void CdpInput::touchDrag(double x0, double y0, double x1, double y1, int steps) {
  touchStart({{x0, y0}});
  // The start point is not repeated and the last step lands on the end point: x from 0 to 60 in 6
  // steps sends 10, 20 and so on up to 60.
  for (int i = 1; i <= steps; ++i) touchMove({{x0 + (x1 - x0) * i / steps, y0 + (y1 - y0) * i / steps}});
  touchEnd();
}

}  // namespace mk::test
