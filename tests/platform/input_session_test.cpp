#include "platform/input_session.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <map>

#include "input_test_messages.h"
#include "test_support.h"

namespace mk {
namespace {

using namespace mk::test;
using T = InputEventType;

class FakeDisplays final : public DisplayBoundsSource {
 public:
  std::optional<InputRect> displayBounds(uint32_t id) override {
    auto it = bounds.find(id);
    if (it == bounds.end()) return std::nullopt;
    return it->second;
  }
  std::map<uint32_t, InputRect> bounds;
};

class InputSessionTest : public ::testing::Test {
 protected:
  InputSessionTest() {
    displays->bounds[1] = InputRect{100, 50, 1921, 1081};
    displays->bounds[2] = InputRect{-1280, 0, 1281, 801};
    session = makeSession(1);
  }
  std::shared_ptr<PlatformInputSession> makeSession(uint32_t display) {
    PlatformInputSession::Options o;
    o.sink = sink;
    o.displays = displays;
    o.clock = &clock;
    o.secureInput = [] { return false; };
    return PlatformInputSession::create(display, std::move(o));
  }
  void send(const Bytes& b) { session->receive(b); }
  void json(std::string_view s) { session->receive(text(s)); }

  VirtualClock clock;
  std::shared_ptr<RecordingInputSink> sink = std::make_shared<RecordingInputSink>();
  std::shared_ptr<FakeDisplays> displays = std::make_shared<FakeDisplays>();
  std::shared_ptr<PlatformInputSession> session;
};

TEST_F(InputSessionTest, NormalisedPointsMapIntoTheDisplayBounds) {
  // Bounds 1921 x 1081 at (100, 50): the last pixel is 1920 and 1080 away from the origin.
  const struct {
    std::string message;
    InputPoint want;
  } cases[] = {
      {R"({"type":"pointer","action":"move","x":0,"y":0})", {100, 50}},
      {R"({"type":"pointer","action":"move","x":1,"y":1})", {2020, 1130}},
      {R"({"type":"pointer","action":"move","x":0.5,"y":0.25})", {1060, 320}},
      {R"({"type":"pointer","action":"move","x":-3,"y":7})", {100, 1130}},
      {R"({"type":"pointer","action":"move","x":1e300,"y":-1e300})", {2020, 50}},
  };
  for (const auto& c : cases) {
    json(c.message);
    auto events = sink->take();
    ASSERT_EQ(events.size(), 1u) << c.message;
    EXPECT_EQ(events[0].location, c.want) << c.message;
  }
  send(binMove(0, 65535, 0, 0));
  send(binMove(0, 32768, 65535, 0));
  auto events = sink->take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].location, (InputPoint{2020, 50}));
  EXPECT_NEAR(events[1].location->x, 100 + 32768 / 65535.0 * 1920, 1e-9);
  EXPECT_EQ(events[1].location->y, 1130);
}

TEST_F(InputSessionTest, EmptyBoundsDropPointerMessages) {
  displays->bounds[3] = InputRect{0, 0, 0, 600};
  session->setDisplay(3);
  send(binMove(0, 1, 1, 0));
  send(binButton(true, 0, 0, 1, 1, 0));
  json(R"({"type":"wheel","x":0.5,"y":0.5,"dx":0,"dy":3})");
  session->setDisplay(99);  // unknown display: empty bounds as well
  send(binMove(0, 1, 1, 0));
  EXPECT_TRUE(sink->events().empty());
  EXPECT_TRUE(session->buttonsDown().empty());
}

TEST_F(InputSessionTest, StaleSequenceNumbersDropMovesButNotButtons) {
  const struct {
    std::vector<uint32_t> seqs;
    std::vector<uint32_t> posted;
  } cases[] = {
      {{5, 4, 6}, {5, 6}},
      {{0xFFFFFFFF, 1}, {0xFFFFFFFF, 1}},  // wraps around by signed difference
      {{7, 7}, {7}},
      {{9, 0, 0, 8}, {9, 0, 0}},  // 0 carries no number and is never stale
      {{1, 0x80000001}, {1}},     // half the range ahead counts as behind
  };
  for (const auto& c : cases) {
    session = makeSession(1);
    std::vector<uint32_t> posted;
    for (uint32_t s : c.seqs) {
      send(binMove(0, static_cast<uint16_t>(s), 0, s));
      if (!sink->take().empty()) posted.push_back(s);
    }
    EXPECT_EQ(posted, c.posted);
  }
  // A stale button-up is still posted; its number is not kept.
  session = makeSession(1);
  send(binMove(0, 0, 0, 10));
  send(binButton(true, 0, 0, 0, 0, 11));
  send(binButton(false, 0, 0, 0, 0, 3));
  send(binMove(0, 0, 0, 12));
  auto events = sink->take();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[2].type, T::LeftMouseUp);
  EXPECT_TRUE(session->buttonsDown().empty());
  // JSON: a stale move is dropped, a stale down still posted, an unknown action keeps the number and position.
  json(R"({"type":"pointer","action":"move","x":0,"y":0,"seq":12})");
  json(R"({"type":"pointer","action":"down","button":0,"x":0,"y":0,"seq":2})");
  json(R"({"type":"pointer","action":"hover","x":1,"y":1,"seq":20})");
  json(R"({"type":"pointer","action":"move","x":0,"y":0,"seq":19})");
  json(R"({"type":"pointer","action":"move","x":0,"y":0,"seq":4294967296})");  // low 32 bits 0: no number
  events = sink->take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, T::LeftMouseDown);
  EXPECT_EQ(events[1].type, T::MouseMoved);
  EXPECT_EQ(session->lastPointerLocation(), (InputPoint{100, 50}));
}

TEST_F(InputSessionTest, DoubleAndTripleClicks) {
  // Each step: time since the previous down, points moved, button; the click state of the down and its up.
  const struct {
    double dt;
    double dx;
    uint8_t button;
    int64_t state;
  } steps[] = {
      {1.0, 0, 0, 1}, {0.3, 3, 0, 2}, {0.3, 0, 0, 3}, {0.3, 0, 0, 3}, {0.48, 0, 0, 1},
      {0.47, 4.9, 0, 2}, {0.1, 5.0, 0, 1}, {0.1, 0, 2, 1}, {0.1, 0, 2, 2}, {0.1, 0, 0, 1},
  };
  double x = 100;
  for (const auto& s : steps) {
    clock.advance(std::chrono::nanoseconds(static_cast<int64_t>(s.dt * 1e9)));
    x += s.dx;
    // x in points on a 1921-wide display: the normalised value maps back exactly enough.
    uint16_t nx = static_cast<uint16_t>(std::lround(x / 1920.0 * 65535.0));
    double mapped = 100 + nx / 65535.0 * 1920;
    x = mapped - 100;
    send(binButton(true, 0, s.button, nx, 0, 0));
    send(binButton(false, 0, s.button, nx, 0, 0));
    auto events = sink->take();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].clickState, s.state) << "dt " << s.dt << " dx " << s.dx;
    EXPECT_EQ(events[1].clickState, s.state);
  }
}

TEST_F(InputSessionTest, ButtonsAndDragTypes) {
  const struct {
    uint8_t browserButton;
    T down, up;
    int number;
  } buttons[] = {{0, T::LeftMouseDown, T::LeftMouseUp, 0},
                 {1, T::OtherMouseDown, T::OtherMouseUp, 2},
                 {2, T::RightMouseDown, T::RightMouseUp, 1},
                 {3, T::OtherMouseDown, T::OtherMouseUp, 3},
                 {4, T::OtherMouseDown, T::OtherMouseUp, 4}};
  for (const auto& b : buttons) {
    send(binButton(true, 0, b.browserButton, 0, 0, 0));
    send(binButton(false, 0, b.browserButton, 0, 0, 0));
    auto events = sink->take();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].type, b.down);
    EXPECT_EQ(events[1].type, b.up);
    EXPECT_EQ(events[0].buttonNumber, b.number);
  }
  send(binButton(true, 0, 5, 0, 0, 0));  // no mapping
  EXPECT_TRUE(sink->take().empty());

  // Binary moves take the drag type from what is held.
  send(binButton(true, 0, 4, 0, 0, 0));
  send(binMove(0, 9, 9, 0));
  send(binButton(true, 0, 0, 0, 0, 0));
  send(binButton(true, 0, 0, 0, 0, 0));  // a second down keeps one entry
  send(binMove(0, 9, 9, 0));
  EXPECT_EQ(session->buttonsDown(), (std::vector<int>{4, 0}));
  auto events = sink->take();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[1].type, T::OtherMouseDragged);
  EXPECT_EQ(events[1].buttonNumber, 4);
  EXPECT_EQ(events[4].type, T::LeftMouseDragged);
  EXPECT_EQ(events[4].buttonNumber, 0);

  // JSON moves take it from "buttons".
  const std::pair<int, std::pair<T, int>> masks[] = {
      {0, {T::MouseMoved, 0}},         {1, {T::LeftMouseDragged, 0}}, {6, {T::RightMouseDragged, 1}},
      {4, {T::OtherMouseDragged, 2}},  {8, {T::OtherMouseDragged, 3}}, {16, {T::OtherMouseDragged, 4}},
      {32, {T::MouseMoved, 0}}};
  for (auto [mask, want] : masks) {
    json(R"({"type":"pointer","action":"move","x":0,"y":0,"buttons":)" + std::to_string(mask) + "}");
    auto e = sink->take();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].type, want.first) << mask;
    EXPECT_EQ(e[0].buttonNumber, want.second) << mask;
  }
}

TEST_F(InputSessionTest, JsonPointerButtons) {
  json(R"({"type":"pointer","action":"down","button":2,"clickCount":2,"modifiers":9,"x":0,"y":0})");
  json(R"({"type":"pointer","action":"up","button":2,"x":0,"y":0})");
  json(R"({"type":"pointer","action":"down","x":0,"y":0})");              // no button
  json(R"({"type":"pointer","action":"down","button":0.5,"x":0,"y":0})");  // not an integer
  json(R"({"type":"pointer","action":"down","button":7,"x":0,"y":0})");    // no mapping
  json(R"({"type":"pointer","action":"down","button":0,"x":0})");          // no y
  auto events = sink->take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, T::RightMouseDown);
  EXPECT_EQ(events[0].clickState, 2);
  EXPECT_EQ(events[0].flags, input_flags::kShift | input_flags::kCommand);
  EXPECT_EQ(events[1].type, T::RightMouseUp);
  EXPECT_EQ(events[1].clickState, 1);
  EXPECT_TRUE(session->buttonsDown().empty());
}

TEST_F(InputSessionTest, WheelPositionAndAmounts) {
  // No position and nothing seen yet: at the cursor; without one, no location at all.
  send(binWheel(0, 0, 0, 0, 0, 1));
  sink->setCursor(InputPoint{7, 8});
  send(binWheel(0, 0, 0, 0, 0, 1));
  // After a move: at the move's point, in lines with flags 0.
  send(binMove(0, 0, 65535, 0));
  send(binWheel(1, 0, 0, 0, 2.5f, -1.f));
  // With a position and pixels.
  send(binWheel(0, 3, 65535, 0, 0, 40.f));
  json(R"({"type":"wheel","x":0,"y":0,"dx":1e12,"dy":-2.5,"modifiers":2})");
  json(R"({"type":"wheel","x":0,"y":0,"dx":1})");  // no dy
  auto e = sink->take();
  ASSERT_EQ(e.size(), 6u);
  EXPECT_FALSE(e[0].location);
  EXPECT_EQ(e[1].location, (InputPoint{7, 8}));
  EXPECT_EQ(e[3].type, T::ScrollWheel);
  EXPECT_EQ(e[3].location, (InputPoint{100, 1130}));
  EXPECT_FALSE(e[3].scrollPixels);
  EXPECT_EQ(e[3].wheel1, 1);
  EXPECT_EQ(e[3].wheel2, -3);
  EXPECT_EQ(e[3].flags, input_flags::kShift);
  EXPECT_TRUE(e[4].scrollPixels);
  EXPECT_EQ(e[4].wheel1, -40);
  EXPECT_EQ(e[4].location, (InputPoint{2020, 50}));
  EXPECT_EQ(session->lastPointerLocation(), (InputPoint{2020, 50}));
  EXPECT_TRUE(e[5].scrollPixels);
  EXPECT_EQ(e[5].wheel1, 3);
  EXPECT_EQ(e[5].wheel2, INT32_MIN);
  EXPECT_EQ(e[5].flags, input_flags::kControl);
  EXPECT_EQ(session->lastPointerLocation(), (InputPoint{2020, 50}));  // JSON wheels do not store the point
}

TEST_F(InputSessionTest, KeysFlagsAndModifierKeys) {
  sink->setImplicitKeyFlags(126, input_flags::kNumericPad | input_flags::kSecondaryFn | 0x1);
  send(binKey(true, 0, false, "Fn"));
  send(binKey(true, 0, false, "ArrowUp"));
  send(binKey(false, 0, false, "Fn"));
  send(binKey(true, 0, true, "ArrowUp"));
  send(binKey(true, 0, false, "KeyA"));
  send(binKey(false, 0, false, "KeyA"));
  auto e = sink->take();
  ASSERT_EQ(e.size(), 6u);
  EXPECT_EQ(e[0].type, T::FlagsChanged);
  EXPECT_EQ(e[0].keyCode, 63);
  EXPECT_EQ(e[0].flags, input_flags::kSecondaryFn);
  EXPECT_EQ(e[1].type, T::KeyDown);
  EXPECT_EQ(e[1].flags, input_flags::kNumericPad | input_flags::kSecondaryFn);
  EXPECT_EQ(e[2].flags, 0u);
  EXPECT_FALSE(e[2].keyDown);
  // Without Fn held the arrow keeps only what the system gives it.
  EXPECT_EQ(e[3].flags, input_flags::kNumericPad | input_flags::kSecondaryFn);
  EXPECT_TRUE(e[3].autorepeat);
  EXPECT_EQ(e[4].flags, 0u);
  EXPECT_FALSE(e[4].autorepeat);
  EXPECT_EQ(e[5].type, T::KeyUp);
  EXPECT_EQ(session->keysDown(), (std::vector<uint16_t>{126}));

  // JSON keys; validation of each member.
  const struct {
    std::string message;
    bool posted;
    T type;
    uint64_t flags;
  } cases[] = {
      {R"({"type":"key","code":"ShiftLeft","action":"down","modifiers":1})", true, T::FlagsChanged,
       input_flags::kShift},
      {R"({"type":"key","code":"Insert","action":"down","modifiers":31})", true, T::KeyDown, 0x1F0000},
      {R"({"type":"key","code":"Help","action":"up","modifiers":1e300})", true, T::KeyUp, 0},
      {R"({"type":"key","code":"KeyB","action":"press"})", false, T::KeyDown, 0},
      {R"({"type":"key","code":"Pause","action":"down"})", false, T::KeyDown, 0},
      {R"({"type":"key","action":"down"})", false, T::KeyDown, 0},
      {R"({"type":"key","code":"KeyB","action":"down","repeat":1})", true, T::KeyDown, 0},
      {R"({"type":"scroll","code":"KeyB","action":"down"})", false, T::KeyDown, 0},
      {R"({"code":"KeyB","action":"down"})", false, T::KeyDown, 0},
      {R"({"type":7,"code":"KeyB","action":"down"})", false, T::KeyDown, 0},
      {R"([{"type":"key","code":"KeyB","action":"down"}])", false, T::KeyDown, 0},
  };
  for (const auto& c : cases) {
    json(c.message);
    auto got = sink->take();
    ASSERT_EQ(got.size(), c.posted ? 1u : 0u) << c.message;
    if (!c.posted) continue;
    EXPECT_EQ(got[0].type, c.type) << c.message;
    EXPECT_EQ(got[0].flags, c.flags) << c.message;
    EXPECT_FALSE(got[0].autorepeat) << c.message;  // "repeat" 1 is not a boolean
  }
  EXPECT_EQ(domKeyCode("Insert"), domKeyCode("Help"));
  EXPECT_EQ(session->keysDown(), (std::vector<uint16_t>{126, 56, 11}));
}

TEST_F(InputSessionTest, PinchGesture) {
  json(R"({"type":"magnify","x":0.5,"y":0.5,"amount":0.1,"phase":"change"})");
  json(R"({"type":"magnify","x":0.5,"y":0.5,"amount":0.1,"phase":"end"})");
  EXPECT_TRUE(sink->take().empty());
  json(R"({"type":"magnify","x":0,"y":0,"amount":0.3,"phase":"begin"})");
  json(R"({"type":"magnify","x":1,"y":0,"amount":0.25,"phase":"change"})");
  json(R"({"type":"magnify","x":1,"y":0,"amount":1e999,"phase":"change"})");
  json(R"({"type":"magnify","x":1,"y":0,"amount":0.1,"phase":"pinch"})");
  json(R"({"type":"magnify","x":1,"y":1,"amount":0.5,"phase":"end"})");
  auto e = sink->take();
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].type, T::Gesture);
  EXPECT_EQ(e[0].gesturePhase, 1);
  EXPECT_EQ(e[0].magnification, 0);
  EXPECT_EQ(e[1].gesturePhase, 2);
  EXPECT_EQ(e[1].magnification, 0.25);
  EXPECT_EQ(e[1].location, (InputPoint{2020, 50}));
  EXPECT_EQ(e[2].gesturePhase, 4);
  EXPECT_EQ(e[2].magnification, 0);
  EXPECT_EQ(e[2].location, (InputPoint{2020, 1130}));
  EXPECT_FALSE(session->pinchLocation());
}

TEST_F(InputSessionTest, TextIsTypedPerCharacter) {
  json(R"({"type":"text","text":"ae\u0301\u20ac"})");
  auto e = sink->take();
  ASSERT_EQ(e.size(), 6u);
  const std::u16string want[] = {u"a", u"e\u0301", u"\u20AC"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(e[2 * i].type, T::KeyDown);
    EXPECT_EQ(e[2 * i + 1].type, T::KeyUp);
    EXPECT_EQ(e[2 * i].unicode, want[i]);
    EXPECT_EQ(e[2 * i].keyCode, 0);
    EXPECT_EQ(e[2 * i].flags, 0u);
  }
  EXPECT_TRUE(session->keysDown().empty());
  // An event the system refuses ends the typing.
  sink->failAfter(2);
  json(R"({"type":"text","text":"xyz"})");
  EXPECT_EQ(sink->take().size(), 3u);
}

TEST_F(InputSessionTest, ReleaseAllLetsGoInOrder) {
  json(R"({"type":"magnify","x":0,"y":0,"amount":0,"phase":"begin"})");
  send(binKey(true, 1, false, "ShiftLeft"));
  send(binKey(true, 1, false, "KeyQ"));
  send(binButton(true, 0, 2, 0, 65535, 0));
  send(binButton(true, 0, 1, 0, 65535, 0));
  sink->take();
  session->releaseAll();
  auto e = sink->take();
  ASSERT_EQ(e.size(), 5u);
  EXPECT_EQ(e[0].type, T::Gesture);
  EXPECT_EQ(e[0].gesturePhase, 4);
  EXPECT_EQ(e[0].location, (InputPoint{100, 50}));
  EXPECT_EQ(e[1].type, T::FlagsChanged);
  EXPECT_EQ(e[1].keyCode, 56);
  EXPECT_EQ(e[1].flags, 0u);
  EXPECT_FALSE(e[1].keyDown);
  EXPECT_EQ(e[2].type, T::KeyUp);
  EXPECT_EQ(e[2].keyCode, 12);
  EXPECT_EQ(e[3].type, T::RightMouseUp);
  EXPECT_EQ(e[3].location, (InputPoint{100, 1130}));  // no cursor: the last pointer location
  EXPECT_EQ(e[4].type, T::OtherMouseUp);
  EXPECT_EQ(e[4].buttonNumber, 2);
  EXPECT_TRUE(session->keysDown().empty());
  EXPECT_TRUE(session->buttonsDown().empty());
  EXPECT_FALSE(session->pinchLocation());

  // At the cursor when it can be read; nothing held, nothing sent.
  sink->setCursor(InputPoint{3, 4});
  send(binButton(true, 0, 0, 0, 0, 0));
  sink->take();
  session->releaseAll();
  session->releaseAll();
  e = sink->take();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].location, (InputPoint{3, 4}));

  // A display change releases a held button at the last pointer location when the cursor cannot be read.
  session = makeSession(1);
  sink->setCursor(std::nullopt);
  json(R"({"type":"pointer","action":"down","button":0,"x":1,"y":0})");
  sink->take();
  session->setDisplay(2);
  e = sink->take();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].type, T::LeftMouseUp);
  EXPECT_EQ(e[0].location, (InputPoint{2020, 50}));
}

TEST_F(InputSessionTest, SetDisplay) {
  send(binKey(true, 0, false, "KeyA"));
  session->setDisplay(1);
  EXPECT_EQ(session->keysDown().size(), 1u);
  sink->take();
  session->setDisplay(2);
  auto e = sink->take();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].type, T::KeyUp);
  EXPECT_TRUE(session->keysDown().empty());
  EXPECT_EQ(session->display(), 2u);
  EXPECT_EQ(session->bounds(), (InputRect{-1280, 0, 1281, 801}));
  send(binMove(0, 0, 0, 0));
  EXPECT_EQ(sink->take()[0].location, (InputPoint{-1280, 0}));
  // The screen parameters change: the notice reaches every live session, which maps into its new bounds.
  auto other = makeSession(1);
  makeSession(1).reset();  // a session already gone is no longer told
  displays->bounds[1] = InputRect{0, 0, 101, 101};
  displays->bounds[2] = InputRect{0, 0, 11, 11};
  EXPECT_EQ(session->bounds(), (InputRect{-1280, 0, 1281, 801})) << "bounds are read when the notice comes";
  displays->screenParametersDidChange();
  send(binMove(0, 65535, 65535, 0));
  EXPECT_EQ(sink->take()[0].location, (InputPoint{10, 10}));
  EXPECT_EQ(other->bounds(), (InputRect{0, 0, 101, 101}));
}

TEST_F(InputSessionTest, SecureInputWithoutDaemonPostsHere) {
  asio::io_context ctx;
  TempDir dir;
  PlatformInputSession::Options o;
  o.sink = sink;
  o.displays = displays;
  o.clock = &clock;
  o.secureInput = [] { return true; };
  o.daemon = PrivilegedInputClient::create(ctx.get_executor(), clock, (dir / "missing.sock").string());
  session = PlatformInputSession::create(1, std::move(o));
  send(binKey(true, 0, false, "KeyA"));
  json(R"({"type":"key","code":"KeyB","action":"down"})");
  EXPECT_EQ(sink->take().size(), 2u);
  EXPECT_FALSE(session->forwardedToDaemon());
  EXPECT_FALSE(secureEventInputEnabled());
}

TEST_F(InputSessionTest, SessionIDsAreCanonicalUUIDs) {
  auto a = makeSession(1), b = makeSession(1);
  EXPECT_NE(a->sessionID(), b->sessionID());
  ASSERT_EQ(a->sessionID().size(), 36u);
  for (size_t i = 0; i < 36; ++i) {
    char c = a->sessionID()[i];
    if (i == 8 || i == 13 || i == 18 || i == 23)
      EXPECT_EQ(c, '-');
    else
      EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << a->sessionID();
  }
  EXPECT_EQ(a->sessionID()[14], '4');
}

}  // namespace
}  // namespace mk
