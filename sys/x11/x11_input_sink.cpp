#include "sys/x11/x11_input_sink.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "sys/x11/key_codes.h"
#include "sys/errors.h"

namespace mk {
namespace {

constexpr size_t kMaxSpares = 8;

int clampCoord(double v) {
  if (!(v > -32768)) return -32768;
  if (v > 32767) return 32767;
  return static_cast<int>(std::lround(v));
}

// The keysym that types one code point: Latin-1 keysyms are the code points themselves, everything else has
// the Unicode keysym range. 0 for controls that type nothing.
unsigned long keysymForCodePoint(char32_t cp) {
  if (cp == '\n' || cp == '\r') return XK_Return;
  if (cp == '\t') return XK_Tab;
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return 0;
  if (cp < 0x100) return cp;
  return 0x01000000UL | cp;
}

std::vector<char32_t> codePoints(const std::u16string& s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      continue;  // a lone surrogate types nothing
    }
    out.push_back(c);
  }
  return out;
}

int xButtonFor(int n) {
  switch (n) {
    case 0: return 1;
    case 1: return 3;
    case 2: return 2;
    case 3: return 8;
    case 4: return 9;
    default: return n + 5;  // past the wheel buttons 4 to 7 and back/forward
  }
}

}  // namespace

X11InputSink::X11InputSink(const char* displayName, Clock& clock) : clock_(clock) {
  dpy_ = XOpenDisplay(displayName);
  if (!dpy_) throw PlatformError("Cannot open the X display.", 500);
  int eventBase, errorBase, major, minor;
  if (!XTestQueryExtension(dpy_, &eventBase, &errorBase, &major, &minor)) {
    XCloseDisplay(dpy_);
    dpy_ = nullptr;
    throw PlatformError("The X display has no XTest extension.", 500);
  }
  // XTest events are not subject to other clients' grabs of the server.
  XTestGrabControl(dpy_, True);
  XDisplayKeycodes(dpy_, &minKeycode_, &maxKeycode_);

  unsigned char map[256];
  buttonCount_ = XGetPointerMapping(dpy_, map, sizeof(map));

  if (XModifierKeymap* mods = XGetModifierMapping(dpy_)) {
    const int rows[4] = {ShiftMapIndex, ControlMapIndex, Mod1MapIndex, Mod4MapIndex};
    for (int i = 0; i < 4; ++i)
      for (int k = 0; k < mods->max_keypermod; ++k)
        if (KeyCode kc = mods->modifiermap[rows[i] * mods->max_keypermod + k]) {
          modifierKeycodes_[i] = kc;
          break;
        }
    XFreeModifiermap(mods);
  }

  // Spare keycodes: mapped to nothing and not used by the key table, taken from the top.
  std::set<int> tableCodes;
  for (uint16_t key = 0; key < kKeyCodeLimit; ++key)
    if (auto xk = xKeycodeForKey(key)) tableCodes.insert(*xk);
  int count = maxKeycode_ - minKeycode_ + 1;
  int perKeycode = 0;
  if (KeySym* syms = XGetKeyboardMapping(dpy_, static_cast<KeyCode>(minKeycode_), count, &perKeycode)) {
    for (int kc = maxKeycode_; kc >= minKeycode_ && spares_.size() < kMaxSpares; --kc) {
      if (tableCodes.count(kc)) continue;
      bool empty = true;
      for (int j = 0; j < perKeycode; ++j)
        if (syms[(kc - minKeycode_) * perKeycode + j] != NoSymbol) empty = false;
      if (empty) spares_.push_back(Spare{static_cast<uint8_t>(kc)});
    }
    XFree(syms);
  }
}

X11InputSink::~X11InputSink() {
  if (!dpy_) return;
  restoreSpareKeys();
  XCloseDisplay(dpy_);
}

std::vector<uint8_t> X11InputSink::spareKeycodes() const {
  std::lock_guard lock(mutex_);
  std::vector<uint8_t> out;
  for (auto& s : spares_) out.push_back(s.keycode);
  return out;
}

std::vector<uint8_t> X11InputSink::lentKeycodes() const {
  std::lock_guard lock(mutex_);
  std::vector<uint8_t> out;
  for (auto& s : spares_)
    if (s.keysym) out.push_back(s.keycode);
  return out;
}

void X11InputSink::restoreLocked(Spare& s) {
  if (!s.keysym) return;
  KeySym none = NoSymbol;
  XChangeKeyboardMapping(dpy_, s.keycode, 1, &none, 1);
  s.keysym = 0;
}

void X11InputSink::restoreSpareKeys() {
  std::lock_guard lock(mutex_);
  for (auto& s : spares_) restoreLocked(s);
  XSync(dpy_, False);
}

void X11InputSink::restoreExpiredLocked() {
  const uint64_t now = clock_.nowNs();
  const auto hold = static_cast<uint64_t>(Nanos(kSpareKeyHold).count());
  bool changed = false;
  for (auto& s : spares_)
    if (s.keysym && now - s.lastUseNs >= hold) {
      restoreLocked(s);
      changed = true;
    }
  if (changed) XSync(dpy_, False);
}

std::optional<uint8_t> X11InputSink::lendLocked(unsigned long keysym) {
  if (spares_.empty()) return std::nullopt;
  const uint64_t now = clock_.nowNs();
  for (auto& s : spares_)
    if (s.keysym == keysym) {
      s.lastUseNs = now;
      return s.keycode;
    }
  // A free one, else the one used longest ago.
  auto it = std::find_if(spares_.begin(), spares_.end(), [](const Spare& s) { return s.keysym == 0; });
  if (it == spares_.end())
    it = std::min_element(spares_.begin(), spares_.end(),
                          [](const Spare& a, const Spare& b) { return a.lastUseNs < b.lastUseNs; });
  // Both levels carry the keysym, so a held Shift does not change what is typed.
  KeySym syms[2] = {static_cast<KeySym>(keysym), static_cast<KeySym>(keysym)};
  XChangeKeyboardMapping(dpy_, it->keycode, 2, syms, 1);
  XSync(dpy_, False);
  it->keysym = keysym;
  it->lastUseNs = now;
  return it->keycode;
}

bool X11InputSink::typeLocked(const std::u16string& text) {
  for (char32_t cp : codePoints(text)) {
    unsigned long keysym = keysymForCodePoint(cp);
    if (!keysym) continue;
    auto kc = lendLocked(keysym);
    if (!kc) return false;
    XTestFakeKeyEvent(dpy_, *kc, True, CurrentTime);
    XTestFakeKeyEvent(dpy_, *kc, False, CurrentTime);
  }
  return true;
}

void X11InputSink::moveLocked(const InputPoint& p) {
  XTestFakeMotionEvent(dpy_, -1, clampCoord(p.x), clampCoord(p.y), CurrentTime);
}

std::vector<uint8_t> X11InputSink::pressModifiersLocked(uint64_t flags) {
  std::vector<uint8_t> pressed;
  const uint64_t wanted[4] = {input_flags::kShift, input_flags::kControl, input_flags::kAlternate,
                              input_flags::kCommand};
  const unsigned masks[4] = {ShiftMask, ControlMask, Mod1Mask, Mod4Mask};
  if (!(flags & (wanted[0] | wanted[1] | wanted[2] | wanted[3]))) return pressed;
  Window root, child;
  int rx, ry, wx, wy;
  unsigned state = 0;
  XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &rx, &ry, &wx, &wy, &state);
  for (int i = 0; i < 4; ++i)
    if ((flags & wanted[i]) && !(state & masks[i]) && modifierKeycodes_[i]) {
      XTestFakeKeyEvent(dpy_, modifierKeycodes_[i], True, CurrentTime);
      pressed.push_back(modifierKeycodes_[i]);
    }
  return pressed;
}

void X11InputSink::releaseLocked(const std::vector<uint8_t>& keycodes) {
  for (auto it = keycodes.rbegin(); it != keycodes.rend(); ++it) XTestFakeKeyEvent(dpy_, *it, False, CurrentTime);
}

bool X11InputSink::buttonLocked(int xButton, bool down) {
  if (xButton < 1 || xButton > buttonCount_) return false;
  XTestFakeButtonEvent(dpy_, static_cast<unsigned>(xButton), down ? True : False, CurrentTime);
  return true;
}

bool X11InputSink::wheelLocked(int64_t steps, int positiveButton, int negativeButton) {
  int button = steps > 0 ? positiveButton : negativeButton;
  int64_t n = std::min<int64_t>(steps > 0 ? steps : -steps, kMaxWheelStepsPerEvent);
  for (int64_t i = 0; i < n; ++i) {
    if (!buttonLocked(button, true)) return false;
    buttonLocked(button, false);
  }
  return true;
}

bool X11InputSink::canPostLocked(const InputEvent& e) const {
  switch (e.type) {
    case InputEventType::LeftMouseDown:
    case InputEventType::RightMouseDown:
    case InputEventType::OtherMouseDown:
    case InputEventType::LeftMouseUp:
    case InputEventType::RightMouseUp:
    case InputEventType::OtherMouseUp: {
      const int button = xButtonFor(e.buttonNumber);
      return button >= 1 && button <= buttonCount_;
    }
    case InputEventType::KeyDown:
    case InputEventType::KeyUp:
      if (!e.unicode.empty()) return true;
      [[fallthrough]];
    case InputEventType::FlagsChanged: {
      auto kc = xKeycodeForKey(e.keyCode);
      return kc && *kc >= minKeycode_ && *kc <= maxKeycode_;
    }
    case InputEventType::ScrollWheel:
      // Buttons 4 and 5 scroll vertically, 6 and 7 horizontally.
      return (e.wheel1 == 0 || buttonCount_ >= 5) && (e.wheel2 == 0 || buttonCount_ >= 7);
    case InputEventType::Gesture:
      return false;  // X has no pinch gesture
    default:
      return true;
  }
}

bool X11InputSink::canPost(const InputEvent& e) {
  std::lock_guard lock(mutex_);
  return canPostLocked(e);
}

bool X11InputSink::post(const InputEvent& e) {
  std::lock_guard lock(mutex_);
  // Refused whole, before anything of it (a pointer move ahead of a missing button) reaches the server.
  if (!canPostLocked(e)) return false;
  restoreExpiredLocked();
  bool ok = true;
  switch (e.type) {
    case InputEventType::MouseMoved:
    case InputEventType::LeftMouseDragged:
    case InputEventType::RightMouseDragged:
    case InputEventType::OtherMouseDragged:
      if (e.location) moveLocked(*e.location);
      break;
    case InputEventType::LeftMouseDown:
    case InputEventType::RightMouseDown:
    case InputEventType::OtherMouseDown:
    case InputEventType::LeftMouseUp:
    case InputEventType::RightMouseUp:
    case InputEventType::OtherMouseUp: {
      bool down = e.type == InputEventType::LeftMouseDown || e.type == InputEventType::RightMouseDown ||
                  e.type == InputEventType::OtherMouseDown;
      if (e.location) moveLocked(*e.location);
      auto held = down ? pressModifiersLocked(e.flags) : std::vector<uint8_t>{};
      ok = buttonLocked(xButtonFor(e.buttonNumber), down);
      releaseLocked(held);
      break;
    }
    case InputEventType::KeyDown:
    case InputEventType::KeyUp: {
      if (!e.unicode.empty()) {
        // The whole character goes in at its key-down; its key-up has nothing left to do.
        if (e.type == InputEventType::KeyDown) ok = typeLocked(e.unicode);
        break;
      }
      const uint8_t kc = *xKeycodeForKey(e.keyCode);
      bool down = e.type == InputEventType::KeyDown;
      auto held = down ? pressModifiersLocked(e.flags) : std::vector<uint8_t>{};
      XTestFakeKeyEvent(dpy_, kc, down ? True : False, CurrentTime);
      releaseLocked(held);
      break;
    }
    case InputEventType::FlagsChanged:
      XTestFakeKeyEvent(dpy_, *xKeycodeForKey(e.keyCode), e.keyDown ? True : False, CurrentTime);
      break;
    case InputEventType::ScrollWheel: {
      if (e.location) moveLocked(*e.location);
      int64_t v = e.wheel1, h = e.wheel2;
      if (e.scrollPixels) {
        pixelRemainder1_ += v;
        pixelRemainder2_ += h;
        v = pixelRemainder1_ / kPixelsPerWheelStep;
        h = pixelRemainder2_ / kPixelsPerWheelStep;
        pixelRemainder1_ -= v * kPixelsPerWheelStep;
        pixelRemainder2_ -= h * kPixelsPerWheelStep;
      }
      auto held = pressModifiersLocked(e.flags);
      // A positive amount scrolls up or left: X buttons 4 (up), 5 (down), 6 (left), 7 (right).
      if (v != 0) ok = wheelLocked(v, 4, 5);
      if (h != 0) ok = wheelLocked(h, 6, 7) && ok;
      releaseLocked(held);
      break;
    }
    case InputEventType::Gesture:
      break;  // refused above
  }
  XSync(dpy_, False);
  return ok;
}

std::optional<InputPoint> X11InputSink::cursorPosition() {
  std::lock_guard lock(mutex_);
  Window root, child;
  int rx, ry, wx, wy;
  unsigned state;
  if (!XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &rx, &ry, &wx, &wy, &state))
    return std::nullopt;
  return InputPoint{static_cast<double>(rx), static_cast<double>(ry)};
}

}  // namespace mk
