#include "platform/input_session.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <stdexcept>

namespace mk {
namespace {

constexpr double kDoubleClickInterval = 0.48;  // seconds
constexpr double kDoubleClickDistance = 5.0;   // points

template <typename T>
bool contains(const std::vector<T>& v, T x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}
template <typename T>
void appendUnique(std::vector<T>& v, T x) {
  if (!contains(v, x)) v.push_back(x);
}
template <typename T>
void removeAll(std::vector<T>& v, T x) {
  v.erase(std::remove(v.begin(), v.end(), x), v.end());
}

double unit(double v) {
  if (!(v > 0)) return 0;  // NaN too
  return v > 1 ? 1 : v;
}

InputEventType buttonType(int n, bool down) {
  if (n == 0) return down ? InputEventType::LeftMouseDown : InputEventType::LeftMouseUp;
  if (n == 1) return down ? InputEventType::RightMouseDown : InputEventType::RightMouseUp;
  return down ? InputEventType::OtherMouseDown : InputEventType::OtherMouseUp;
}

}  // namespace

std::string makeSessionUUID() {
  std::random_device rd;
  uint8_t b[16];
  for (size_t i = 0; i < sizeof(b); i += 4) {
    uint32_t r = rd();
    for (size_t k = 0; k < 4; ++k) b[i + k] = static_cast<uint8_t>(r >> (8 * k));
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  char out[37];
  std::snprintf(out, sizeof(out), "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

std::shared_ptr<PlatformInputSession> PlatformInputSession::create(uint32_t display, Options options) {
  if (!options.sink || !options.displays) throw std::invalid_argument("input session needs a sink and displays");
  std::shared_ptr<PlatformInputSession> session(new PlatformInputSession(display, std::move(options)));
  std::weak_ptr<PlatformInputSession> weak = session;
  session->screenParameters_ = session->displays_->observeScreenParameters([weak] {
    if (auto s = weak.lock()) s->updateBounds();
  });
  return session;
}

PlatformInputSession::PlatformInputSession(uint32_t display, Options options)
    : sessionID_(makeSessionUUID()),
      display_(display),
      sink_(std::move(options.sink)),
      displays_(std::move(options.displays)),
      clock_(options.clock ? options.clock : &Clock::steady()),
      secureInput_(options.secureInput ? std::move(options.secureInput) : std::function<bool()>(secureEventInputEnabled)),
      daemon_(std::move(options.daemon)) {
  updateBounds();
}

void PlatformInputSession::updateBounds() { bounds_ = displays_->displayBounds(display_).value_or(InputRect{}); }

void PlatformInputSession::setDisplay(uint32_t display) {
  if (display == display_) return;
  releaseAll();
  display_ = display;
  updateBounds();
}

std::shared_ptr<PrivilegedInputClient> PlatformInputSession::daemon() {
  if (!daemon_) daemon_ = PrivilegedInputClient::shared();
  return daemon_;
}

double PlatformInputSession::uptime() const { return static_cast<double>(clock_->nowNs()) / 1e9; }

void PlatformInputSession::receive(InputBytes bytes) {
  if (secureInput_()) {
    PrivilegedInputClient::ForwardContext ctx;
    ctx.bounds = bounds_;
    std::weak_ptr<InputEventSink> sink = sink_;
    ctx.cursor = [sink]() -> std::optional<InputPoint> {
      if (auto s = sink.lock()) return s->cursorPosition();
      return std::nullopt;
    };
    std::weak_ptr<PlatformInputSession> weak = weak_from_this();
    ctx.fallback = [weak, generation = releaseGeneration_, copy = std::vector<uint8_t>(bytes.begin(), bytes.end())] {
      auto self = weak.lock();
      if (self && self->releaseGeneration_ == generation) self->handle(copy);
    };
    if (daemon()->forward(sessionID_, display_, bytes, ctx) != PrivilegedInputClient::ForwardResult::Failed) {
      forwardedToDaemon_ = true;
      return;
    }
  }
  handle(bytes);
}

std::optional<InputPoint> PlatformInputSession::displayPoint(double x, double y) const {
  if (bounds_.empty()) return std::nullopt;
  return InputPoint{bounds_.x + unit(x) * (bounds_.width - 1), bounds_.y + unit(y) * (bounds_.height - 1)};
}

bool PlatformInputSession::isStale(uint32_t seq) const {
  return hasPointerSeq_ && static_cast<int32_t>(seq - lastPointerSeq_) < 1;
}

void PlatformInputSession::storeSeq(uint32_t seq) {
  lastPointerSeq_ = seq;
  hasPointerSeq_ = true;
}

InputEvent PlatformInputSession::mouseEvent(InputEventType type, std::optional<InputPoint> point, int button) const {
  InputEvent e;
  e.type = type;
  e.location = point;
  e.buttonNumber = button;
  return e;
}

void PlatformInputSession::handle(InputBytes bytes) {
  if (bytes.empty()) return;
  if (bytes[0] == '{') {
    if (auto obj = parseJsonObject(bytes)) handleJson(*obj);
    return;
  }
  if (auto msg = BinaryInputMessage::decode(bytes)) handleBinary(*msg);
}

void PlatformInputSession::handleBinary(const BinaryInputMessage& msg) {
  if (auto* m = std::get_if<BinaryInputMessage::Move>(&msg.value)) {
    if (m->seq != 0) {
      if (isStale(m->seq)) return;
      storeSeq(m->seq);
    }
    auto point = displayPoint(m->x / 65535.0, m->y / 65535.0);
    if (!point) return;
    lastPointerLocation_ = point;
    InputEventType type = InputEventType::MouseMoved;
    int button = 0;
    if (contains(buttonsDown_, 0)) {
      type = InputEventType::LeftMouseDragged;
    } else if (contains(buttonsDown_, 1)) {
      type = InputEventType::RightMouseDragged;
      button = 1;
    } else {
      auto other = std::find_if(buttonsDown_.begin(), buttonsDown_.end(), [](int n) { return n >= 2; });
      if (other != buttonsDown_.end()) {
        type = InputEventType::OtherMouseDragged;
        button = *other;
      }
    }
    auto e = mouseEvent(type, point, button);
    e.flags = modifierFlags(m->modifiers);
    post(e);
  } else if (auto* b = std::get_if<BinaryInputMessage::Button>(&msg.value)) {
    // A stale number does not drop a button (its up must never get lost); it is only not kept.
    if (b->seq != 0 && !isStale(b->seq)) storeSeq(b->seq);
    auto point = displayPoint(b->x / 65535.0, b->y / 65535.0);
    if (!point) return;
    lastPointerLocation_ = point;
    auto n = mouseButtonNumber(b->button);
    if (!n) return;
    if (b->pressed) {
      double t = uptime();
      double dist = std::hypot(point->x - lastClickPoint_.x, point->y - lastClickPoint_.y);
      if (lastClickButton_ == b->button && t - lastClickTime_ < kDoubleClickInterval && dist < kDoubleClickDistance)
        lastClickCount_ = std::min<int64_t>(lastClickCount_ + 1, 3);
      else
        lastClickCount_ = 1;
      lastClickButton_ = b->button;
      lastClickTime_ = t;
      lastClickPoint_ = *point;
      appendUnique(buttonsDown_, *n);
    } else {
      removeAll(buttonsDown_, *n);
    }
    auto e = mouseEvent(buttonType(*n, b->pressed), point, *n);
    e.clickState = lastClickCount_;
    e.flags = modifierFlags(b->modifiers);
    post(e);
  } else if (auto* w = std::get_if<BinaryInputMessage::Wheel>(&msg.value)) {
    std::optional<InputPoint> location;
    if (w->hasPosition) {
      location = displayPoint(w->x / 65535.0, w->y / 65535.0);
      if (!location) return;
      lastPointerLocation_ = location;
    } else if (lastPointerLocation_) {
      location = lastPointerLocation_;
    } else {
      location = sink_->cursorPosition();
    }
    InputEvent e;
    e.type = InputEventType::ScrollWheel;
    e.scrollPixels = w->pixelUnits;
    e.wheel1 = scrollWheelDelta(w->dy);
    e.wheel2 = scrollWheelDelta(w->dx);
    e.location = location;
    e.flags = modifierFlags(w->modifiers);
    post(e);
  } else if (auto* k = std::get_if<BinaryInputMessage::Key>(&msg.value)) {
    postKey(k->code, k->pressed, k->modifiers, k->repeat);
  }
}

void PlatformInputSession::postKey(const std::string& code, bool pressed, int64_t bits, bool repeat) {
  auto k = domKeyCode(code);
  if (!k) return;
  if (pressed)
    appendUnique(keysDown_, *k);
  else
    removeAll(keysDown_, *k);
  InputEvent e;
  e.type = isModifierKeyCode(*k) ? InputEventType::FlagsChanged
                                 : (pressed ? InputEventType::KeyDown : InputEventType::KeyUp);
  e.keyCode = *k;
  e.keyDown = pressed;
  e.flags = modifierFlags(bits);
  if (!isModifierKeyCode(*k)) {
    if (auto implicit = sink_->implicitKeyFlags(*k)) {
      uint64_t masked = *implicit & input_flags::kImplicitMask;
      if (masked != 0) e.flags |= masked;
    }
  }
  if (contains(keysDown_, kFnKeyCode)) e.flags |= input_flags::kSecondaryFn;
  e.autorepeat = repeat;
  post(e);
}

std::optional<InputPoint> PlatformInputSession::jsonPoint(const nlohmann::json& obj) const {
  auto x = jsonNumber(obj, "x");
  if (!x) return std::nullopt;
  auto y = jsonNumber(obj, "y");
  if (!y) return std::nullopt;
  return displayPoint(*x, *y);
}

uint64_t PlatformInputSession::jsonModifierFlags(const nlohmann::json& obj) {
  return modifierFlags(jsonInteger(obj, "modifiers").value_or(0));
}

void PlatformInputSession::handleJson(const nlohmann::json& obj) {
  auto type = jsonString(obj, "type");
  if (!type) return;
  if (*type == "pointer")
    jsonPointer(obj);
  else if (*type == "wheel")
    jsonWheel(obj);
  else if (*type == "magnify")
    jsonMagnify(obj);
  else if (*type == "key")
    jsonKey(obj);
  else if (*type == "text")
    jsonText(obj);
}

void PlatformInputSession::jsonPointer(const nlohmann::json& obj) {
  auto point = jsonPoint(obj);
  if (!point) return;
  auto action = jsonString(obj, "action");
  if (!action) return;
  int64_t buttons = jsonInteger(obj, "buttons").value_or(0);
  std::optional<uint32_t> seq;
  if (auto s = jsonInteger(obj, "seq"); s && *s >= 1 && (static_cast<uint64_t>(*s) & 0xFFFFFFFFu) != 0)
    seq = static_cast<uint32_t>(static_cast<uint64_t>(*s) & 0xFFFFFFFFu);
  if (seq) {
    bool stale = isStale(*seq);
    if (*action == "move" && stale) return;
    if (!stale) storeSeq(*seq);
  }
  lastPointerLocation_ = point;

  if (*action == "move") {
    InputEventType type = InputEventType::MouseMoved;
    int button = 0;
    if (buttons & 1) {
      type = InputEventType::LeftMouseDragged;
    } else if (buttons & 2) {
      type = InputEventType::RightMouseDragged;
      button = 1;
    } else if (buttons & 4) {
      type = InputEventType::OtherMouseDragged;
      button = 2;
    } else if (buttons & 8) {
      type = InputEventType::OtherMouseDragged;
      button = 3;
    } else if (buttons & 16) {
      type = InputEventType::OtherMouseDragged;
      button = 4;
    }
    auto e = mouseEvent(type, point, button);
    e.flags = jsonModifierFlags(obj);
    post(e);
    return;
  }
  if (*action != "down" && *action != "up") return;
  auto button = jsonInteger(obj, "button");
  if (!button) return;
  auto n = mouseButtonNumber(*button);
  if (!n) return;
  bool down = *action == "down";
  if (down)
    appendUnique(buttonsDown_, *n);
  else
    removeAll(buttonsDown_, *n);
  auto e = mouseEvent(buttonType(*n, down), point, *n);
  e.clickState = jsonInteger(obj, "clickCount").value_or(1);
  e.flags = jsonModifierFlags(obj);
  post(e);
}

void PlatformInputSession::jsonWheel(const nlohmann::json& obj) {
  auto point = jsonPoint(obj);
  if (!point) return;
  auto dx = jsonNumber(obj, "dx");
  if (!dx) return;
  auto dy = jsonNumber(obj, "dy");
  if (!dy) return;
  InputEvent e;
  e.type = InputEventType::ScrollWheel;
  e.scrollPixels = true;
  e.wheel1 = scrollWheelDelta(*dy);
  e.wheel2 = scrollWheelDelta(*dx);
  e.location = point;
  e.flags = jsonModifierFlags(obj);
  post(e);
}

void PlatformInputSession::jsonMagnify(const nlohmann::json& obj) {
  auto point = jsonPoint(obj);
  if (!point) return;
  auto amount = jsonNumber(obj, "amount");
  if (!amount || !std::isfinite(*amount)) return;
  auto phase = jsonString(obj, "phase");
  if (!phase) return;
  InputEvent e;
  e.type = InputEventType::Gesture;
  e.location = point;
  if (*phase == "begin") {
    pinchLocation_ = point;
    e.gesturePhase = 1;
  } else if (*phase == "change") {
    if (!pinchLocation_) return;
    pinchLocation_ = point;
    e.gesturePhase = 2;
    e.magnification = *amount;
  } else if (*phase == "end") {
    if (!pinchLocation_) return;
    e.gesturePhase = 4;
    pinchLocation_.reset();
  } else {
    return;
  }
  post(e);
}

void PlatformInputSession::jsonKey(const nlohmann::json& obj) {
  auto code = jsonString(obj, "code");
  if (!code) return;
  auto action = jsonString(obj, "action");
  if (!action || (*action != "down" && *action != "up")) return;
  int64_t bits = jsonInteger(obj, "modifiers").value_or(0);
  bool repeat = jsonBoolean(obj, "repeat").value_or(false);
  postKey(*code, *action == "down", bits, repeat);
}

void PlatformInputSession::jsonText(const nlohmann::json& obj) {
  auto text = jsonString(obj, "text");
  if (!text) return;
  for (auto& ch : userPerceivedCharacters(*text)) {
    InputEvent e;
    e.type = InputEventType::KeyDown;
    e.keyCode = 0;
    e.keyDown = true;
    e.unicode = ch;
    if (!sink_->post(e)) return;
    e.type = InputEventType::KeyUp;
    e.keyDown = false;
    if (!sink_->post(e)) return;
  }
}

void PlatformInputSession::releaseAll() {
  ++releaseGeneration_;
  if (pinchLocation_) {
    InputEvent e;
    e.type = InputEventType::Gesture;
    e.location = pinchLocation_;
    e.gesturePhase = 4;
    pinchLocation_.reset();
    post(e);
  }
  auto keys = std::exchange(keysDown_, {});
  for (uint16_t k : keys) {
    InputEvent e;
    e.type = isModifierKeyCode(k) ? InputEventType::FlagsChanged : InputEventType::KeyUp;
    e.keyCode = k;
    e.keyDown = false;
    post(e);
  }
  auto buttons = std::exchange(buttonsDown_, {});
  if (!buttons.empty()) {
    auto location = sink_->cursorPosition();
    if (!location) location = lastPointerLocation_;
    if (location)
      for (int n : buttons) post(mouseEvent(buttonType(n, false), location, n));
  }
  if (forwardedToDaemon_) {
    forwardedToDaemon_ = false;
    daemon()->releaseSession(sessionID_);
  }
}

}  // namespace mk
