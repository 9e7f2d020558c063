#pragma once
// Synthetic input events and the one sink through which every one of them is delivered. The session builds
// events in the host's own terms (types, button numbers, flags, key codes of its DOM table); a sink turns them
// into the window system's input or, in tests, records them.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace mk {

// Event flags (the host's own event-flag bits).
namespace input_flags {
constexpr uint64_t kAlphaShift = 0x10000;
constexpr uint64_t kShift = 0x20000;
constexpr uint64_t kControl = 0x40000;
constexpr uint64_t kAlternate = 0x80000;
constexpr uint64_t kCommand = 0x100000;
constexpr uint64_t kNumericPad = 0x200000;
constexpr uint64_t kHelp = 0x400000;
constexpr uint64_t kSecondaryFn = 0x800000;
// The flags a key carries by itself (numeric pad, help, secondary fn).
constexpr uint64_t kImplicitMask = 0xE00000;
}  // namespace input_flags

struct InputPoint {
  double x = 0, y = 0;
  bool operator==(const InputPoint&) const = default;
};

// A display's bounds in global desktop coordinates (top-left origin).
struct InputRect {
  double x = 0, y = 0, width = 0, height = 0;
  bool empty() const { return !(width > 0) || !(height > 0); }
  bool operator==(const InputRect&) const = default;
};

enum class InputEventType : uint8_t {
  LeftMouseDown = 1,
  LeftMouseUp = 2,
  RightMouseDown = 3,
  RightMouseUp = 4,
  MouseMoved = 5,
  LeftMouseDragged = 6,
  RightMouseDragged = 7,
  KeyDown = 10,
  KeyUp = 11,
  FlagsChanged = 12,
  ScrollWheel = 22,
  OtherMouseDown = 25,
  OtherMouseUp = 26,
  OtherMouseDragged = 27,
  Gesture = 29,
};

constexpr bool isMouseType(InputEventType t) {
  switch (t) {
    case InputEventType::LeftMouseDown: case InputEventType::LeftMouseUp:
    case InputEventType::RightMouseDown: case InputEventType::RightMouseUp:
    case InputEventType::MouseMoved: case InputEventType::LeftMouseDragged:
    case InputEventType::RightMouseDragged: case InputEventType::OtherMouseDown:
    case InputEventType::OtherMouseUp: case InputEventType::OtherMouseDragged:
      return true;
    default:
      return false;
  }
}

struct InputEvent {
  InputEventType type = InputEventType::MouseMoved;
  std::optional<InputPoint> location;
  uint64_t flags = 0;
  // Mouse events.
  int buttonNumber = 0;  // 0 left, 1 right, 2 and above the other buttons
  int64_t clickState = 0;
  // Keyboard events; a flag change keeps whether its key went down.
  uint16_t keyCode = 0;
  bool keyDown = false;
  bool autorepeat = false;
  std::u16string unicode;  // text typed as it stands (key code 0)
  // Scroll wheel: amounts of the vertical and horizontal wheel, in pixels or lines.
  bool scrollPixels = false;
  int32_t wheel1 = 0, wheel2 = 0, wheel3 = 0;
  // Pinch gesture.
  int gesturePhase = 0;  // 1 begin, 2 change, 4 end
  double magnification = 0;

  bool operator==(const InputEvent&) const = default;
};

// An event of `type`, at `location` when given, with everything else at its default.
inline InputEvent inputEvent(InputEventType type, std::optional<InputPoint> location = std::nullopt) {
  InputEvent e;
  e.type = type;
  e.location = location;
  return e;
}

class InputEventSink {
 public:
  virtual ~InputEventSink() = default;
  // Delivers one event; false when the window system could not create or post it.
  virtual bool post(const InputEvent& event) = 0;
  // Whether `event` can be made here at all (a button and a key this window system has); posts nothing. A
  // sequence that must go out whole (a click, a shortcut) asks this of each event before posting any.
  virtual bool canPost(const InputEvent& event) { return true; }
  // The pointer's current position in global desktop coordinates, when it can be read.
  virtual std::optional<InputPoint> cursorPosition() = 0;
  // The flags the system attaches to a key of its own accord (numeric pad, help, secondary fn); none when it
  // attaches none.
  virtual std::optional<uint64_t> implicitKeyFlags(uint16_t keyCode) { return std::nullopt; }
};

// Keeps every event it is given, for tests and the fuzzer.
class RecordingInputSink final : public InputEventSink {
 public:
  bool post(const InputEvent& event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
    if (refused_.count(event.type)) return false;
    if (failAfter_ && --*failAfter_ < 0) return false;
    return true;
  }
  bool canPost(const InputEvent& event) override {
    std::lock_guard lock(mutex_);
    return !refused_.count(event.type);
  }
  std::optional<InputPoint> cursorPosition() override {
    std::lock_guard lock(mutex_);
    return cursor_;
  }
  std::optional<uint64_t> implicitKeyFlags(uint16_t keyCode) override {
    std::lock_guard lock(mutex_);
    auto it = implicit_.find(keyCode);
    if (it == implicit_.end()) return std::nullopt;
    return it->second;
  }

  void setCursor(std::optional<InputPoint> p) {
    std::lock_guard lock(mutex_);
    cursor_ = p;
  }
  void setImplicitKeyFlags(uint16_t keyCode, uint64_t flags) {
    std::lock_guard lock(mutex_);
    implicit_[keyCode] = flags;
  }
  // Events of this type cannot be made (canPost says so; a post is recorded and fails).
  void refuse(InputEventType type) {
    std::lock_guard lock(mutex_);
    refused_.insert(type);
  }
  // Posts after the next `n` fail (they are still recorded).
  void failAfter(int n) {
    std::lock_guard lock(mutex_);
    failAfter_ = n;
  }
  std::vector<InputEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<InputEvent> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }

 private:
  mutable std::mutex mutex_;
  std::vector<InputEvent> events_;
  std::optional<InputPoint> cursor_;
  std::unordered_map<uint16_t, uint64_t> implicit_;
  std::optional<int> failAfter_;
  std::set<InputEventType> refused_;
};

// Where the session learns a display's bounds; the display layer implements it. It also carries the
// screen-parameters-changed notice: whoever watches the screen configuration posts it, and every observer
// registered at that moment runs, on the poster's thread.
class DisplayBoundsSource {
 public:
  virtual ~DisplayBoundsSource() = default;
  // The bounds of display `id` in global desktop coordinates; nothing when there is no such display.
  virtual std::optional<InputRect> displayBounds(uint32_t id) = 0;

  // The observer stays registered while the returned token is held.
  using Observation = std::shared_ptr<void>;
  [[nodiscard]] Observation observeScreenParameters(std::function<void()> observer);
  void screenParametersDidChange();

 private:
  std::mutex observersMutex_;
  std::vector<std::weak_ptr<std::function<void()>>> observers_;
};

// Bounds given in advance, for tests.
class FixedDisplayBounds final : public DisplayBoundsSource {
 public:
  std::optional<InputRect> displayBounds(uint32_t id) override {
    std::lock_guard lock(mutex_);
    auto it = bounds_.find(id);
    if (it == bounds_.end()) return std::nullopt;
    return it->second;
  }
  void set(uint32_t id, InputRect bounds) {
    std::lock_guard lock(mutex_);
    bounds_[id] = bounds;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<uint32_t, InputRect> bounds_;
};

// Secure event input (a password field holding the keyboard) does not exist on X11: always false here.
bool secureEventInputEnabled();

}  // namespace mk
