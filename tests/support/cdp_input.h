#pragma once
// Real user input for a page in headless Chromium, through the DevTools input domain: the page's own DOM
// handlers see it exactly as they would see a user's.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace mk::test {

class CdpInput {
 public:
  // DevTools modifier bits.
  static constexpr int kAlt = 1, kCtrl = 2, kMeta = 4, kShift = 8;

  // Sends one DevTools command to the page's session and gives its result.
  using Call = std::function<nlohmann::json(const std::string& method, const nlohmann::json& params)>;
  explicit CdpInput(Call call) : call_(std::move(call)) {}

  // Viewport coordinates in CSS pixels. `buttons` is the DOM mask of the buttons held during a move.
  void move(double x, double y, int modifiers = 0, int buttons = 0);
  // `button` is "left", "middle" or "right".
  void press(double x, double y, const std::string& button, int clickCount = 1, int modifiers = 0);
  void release(double x, double y, const std::string& button, int clickCount = 1, int modifiers = 0);
  void click(double x, double y, const std::string& button, int clickCount = 1, int modifiers = 0);
  // Pixel deltas, positive down and right.
  void wheel(double x, double y, double dx, double dy, int modifiers = 0);

  // A key by its physical position (DOM code); `key` is what it produces, `text` the character it types
  // (empty for keys that type none), `vk` its Windows virtual key code.
  struct Key {
    std::string code, key, text;
    int vk = 0;
  };
  // The US layout's keys used by the tests: letters, digits, Shift, Enter.
  static Key letter(char lower, bool shifted);
  static Key digit(char d);
  static Key shiftLeft();
  static Key enter();
  void keyDown(const Key& k, int modifiers = 0, bool autoRepeat = false);
  void keyUp(const Key& k, int modifiers = 0);
  void tap(const Key& k, int modifiers = 0);
  // Types `text` with Shift held around it, the way a user types a capital.
  void typeShifted(const Key& k);
  // A character with no key of its own on the layout (a dead-key result, a virtual keyboard).
  void typeCharacter(const std::string& utf8);

  // Fingers on a touch screen (the page's device needs touch emulation), viewport coordinates in CSS pixels.
  // Each point is one finger; a move names them all again, in the same order; an end lifts them all.
  using Fingers = std::vector<std::pair<double, double>>;
  void touchStart(const Fingers& fingers);
  void touchMove(const Fingers& fingers);
  void touchEnd();
  void touchTap(double x, double y);
  // Two fingers level with each other, centred on (x, y), spread from one distance to another in `steps`.
  void pinch(double x, double y, double fromDistance, double toDistance, int steps = 8);
  // Two fingers `gap` apart dragged together by (dx, dy) in `steps`.
  void twoFingerDrag(double x, double y, double dx, double dy, double gap = 60, int steps = 6);
  // One finger from one point to another in `steps`.
  void touchDrag(double x0, double y0, double x1, double y1, int steps = 6);

 private:
  Call call_;
};

}  // namespace mk::test
