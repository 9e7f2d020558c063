#pragma once
// The X11 input sink: posts the host's synthetic events with XTest on a connection of its own.
// Keys map to X keycodes by a fixed table, modifier flags of an event are brought about by pressing the
// missing modifier keys around it, and text is typed by lending a spare (unmapped) keycode the character's
// keysym. A lent keycode keeps its keysym for a short while (clients look the keysym up only when they read
// the event) and gets its empty mapping back at the first event after that, or when the sink goes away.
// X has no pinch gesture: gesture events are dropped.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sys/input_event.h"
#include "sys/clock.h"

struct _XDisplay;

namespace mk {

class X11InputSink final : public InputEventSink {
 public:
  // One X wheel step per this many pixels of a pixel-unit scroll (the rest carries over).
  static constexpr int kPixelsPerWheelStep = 40;
  // At most this many X wheel steps per event, whatever the amount.
  static constexpr int kMaxWheelStepsPerEvent = 64;
  // How long a lent keycode keeps its keysym after its last use.
  static constexpr std::chrono::milliseconds kSpareKeyHold{200};

  // Opens its own connection to `displayName` ($DISPLAY when null). Throws PlatformError when the display
  // cannot be opened or has no XTest extension.
  explicit X11InputSink(const char* displayName = nullptr, Clock& clock = Clock::steady());
  ~X11InputSink() override;
  X11InputSink(const X11InputSink&) = delete;
  X11InputSink& operator=(const X11InputSink&) = delete;

  bool post(const InputEvent& event) override;
  bool canPost(const InputEvent& event) override;
  std::optional<InputPoint> cursorPosition() override;

  // Gives every lent keycode its empty mapping back now.
  void restoreSpareKeys();
  // The keycodes that text may borrow, and those lent right now.
  std::vector<uint8_t> spareKeycodes() const;
  std::vector<uint8_t> lentKeycodes() const;

 private:
  struct Spare {
    uint8_t keycode;
    unsigned long keysym = 0;  // 0: not lent
    uint64_t lastUseNs = 0;
  };

  bool canPostLocked(const InputEvent& e) const;
  void restoreExpiredLocked();
  void restoreLocked(Spare& s);
  bool typeLocked(const std::u16string& text);
  std::optional<uint8_t> lendLocked(unsigned long keysym);
  void moveLocked(const InputPoint& p);
  std::vector<uint8_t> pressModifiersLocked(uint64_t flags);
  void releaseLocked(const std::vector<uint8_t>& keycodes);
  bool buttonLocked(int xButton, bool down);
  bool wheelLocked(int64_t steps, int positiveButton, int negativeButton);

  _XDisplay* dpy_ = nullptr;
  Clock& clock_;
  mutable std::mutex mutex_;
  int minKeycode_ = 8, maxKeycode_ = 255;
  int buttonCount_ = 0;
  std::vector<Spare> spares_;
  // First keycode of the shift, control, Mod1 (Alt) and Mod4 (Super) rows of the modifier map.
  uint8_t modifierKeycodes_[4] = {0, 0, 0, 0};
  int64_t pixelRemainder1_ = 0, pixelRemainder2_ = 0;
};

}  // namespace mk
