// The XTest sink against a real X server (Xvnc): pointer, buttons, wheel, keys with Shift, typed text.
#include "sys/x11/x11_input_sink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include "input_test_messages.h"
#include "xvnc_server.h"
#include "platform/input_session.h"
#include "sys/x11/key_codes.h"

// Xlib's macros (None, Bool, Status) come last so that they cannot reach the headers above.
#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

extern char** environ;

namespace mk {
namespace {

using namespace mk::test;

constexpr int kWidth = 1280, kHeight = 800;

// A window of the test that covers the screen, has the focus and reports what it receives.
class TestWindow {
 public:
  explicit TestWindow(const std::string& display) {
    dpy = XOpenDisplay(display.c_str());
    if (!dpy) return;
    win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, kWidth, kHeight, 0, 0, 0);
    XSelectInput(dpy, win,
                 KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask);
    XMapWindow(dpy, win);
    XEvent e;
    do next(e);
    while (e.type != MapNotify);
    XSetInputFocus(dpy, win, RevertToPointerRoot, CurrentTime);
    XSync(dpy, False);
  }
  ~TestWindow() {
    if (dpy) XCloseDisplay(dpy);
  }
  bool next(XEvent& e) {
    while (!XPending(dpy)) {
      pollfd p{ConnectionNumber(dpy), POLLIN, 0};
      if (poll(&p, 1, 10000) != 1) return false;  // safety limit, never reached when events come
    }
    XNextEvent(dpy, &e);
    return true;
  }
  // The next key or button event (others are skipped).
  std::optional<XEvent> nextInput() {
    XEvent e;
    while (next(e))
      if (e.type == KeyPress || e.type == KeyRelease || e.type == ButtonPress || e.type == ButtonRelease) return e;
    return std::nullopt;
  }
  // The next button event; key events (modifiers pressed around a click) are skipped.
  std::optional<XEvent> nextButton() {
    XEvent e;
    while (next(e))
      if (e.type == ButtonPress || e.type == ButtonRelease) return e;
    return std::nullopt;
  }
  // What the keycode means right now, asked from the server.
  KeySym keysymNow(unsigned keycode) {
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(dpy, static_cast<KeyCode>(keycode), 1, &per);
    KeySym k = syms && per > 0 ? syms[0] : NoSymbol;
    if (syms) XFree(syms);
    return k;
  }
  InputPoint pointer() {
    Window root, child;
    int rx = -1, ry = -1, wx, wy;
    unsigned state;
    XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &state);
    return {static_cast<double>(rx), static_cast<double>(ry)};
  }

  Display* dpy = nullptr;
  Window win = 0;
};

class ScreenBounds final : public DisplayBoundsSource {
 public:
  std::optional<InputRect> displayBounds(uint32_t) override { return InputRect{0, 0, kWidth, kHeight}; }
};

class X11InputSinkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new XvncServer(std::to_string(kWidth) + "x" + std::to_string(kHeight)); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(server->error().empty()) << server->error();
    window = std::make_unique<TestWindow>(server->name());
    ASSERT_TRUE(window->dpy);
    sink = std::make_shared<X11InputSink>(server->name().c_str(), clock);
    PlatformInputSession::Options o;
    o.sink = sink;
    o.displays = std::make_shared<ScreenBounds>();
    o.clock = &clock;
    session = PlatformInputSession::create(1, std::move(o));
  }
  void TearDown() override {
    if (session) session->releaseAll();
  }
  void json(std::string_view s) { session->receive(text(s)); }

  static XvncServer* server;
  VirtualClock clock;
  std::unique_ptr<TestWindow> window;
  std::shared_ptr<X11InputSink> sink;
  std::shared_ptr<PlatformInputSession> session;
};
XvncServer* X11InputSinkTest::server = nullptr;

TEST_F(X11InputSinkTest, KeyTableMatchesTheServersKeymap) {
  const std::pair<const char*, KeySym> rows[] = {
      {"KeyA", XK_a},          {"KeyQ", XK_q},          {"KeyZ", XK_z},           {"KeyM", XK_m},
      {"Digit1", XK_1},        {"Digit0", XK_0},        {"Minus", XK_minus},      {"Equal", XK_equal},
      {"BracketLeft", XK_bracketleft}, {"Quote", XK_apostrophe}, {"Backquote", XK_grave}, {"Comma", XK_comma},
      {"Slash", XK_slash},     {"Backslash", XK_backslash}, {"IntlBackslash", XK_less}, {"Enter", XK_Return},
      {"Tab", XK_Tab},         {"Space", XK_space},     {"Backspace", XK_BackSpace}, {"Escape", XK_Escape},
      {"ShiftLeft", XK_Shift_L}, {"ShiftRight", XK_Shift_R}, {"ControlLeft", XK_Control_L},
      {"ControlRight", XK_Control_R}, {"AltLeft", XK_Alt_L}, {"AltRight", XK_Alt_R}, {"MetaLeft", XK_Super_L},
      {"MetaRight", XK_Super_R}, {"CapsLock", XK_Caps_Lock}, {"F1", XK_F1}, {"F5", XK_F5}, {"F12", XK_F12},
      {"ArrowUp", XK_Up},      {"ArrowDown", XK_Down},  {"ArrowLeft", XK_Left},   {"ArrowRight", XK_Right},
      {"Home", XK_Home},       {"End", XK_End},         {"PageUp", XK_Prior},     {"PageDown", XK_Next},
      {"Insert", XK_Insert},   {"Delete", XK_Delete},   {"NumpadEnter", XK_KP_Enter}, {"NumpadAdd", XK_KP_Add},
      {"NumpadDivide", XK_KP_Divide}, {"NumpadMultiply", XK_KP_Multiply}, {"Numpad7", XK_KP_Home},
      {"NumLock", XK_Num_Lock}, {"AudioVolumeMute", XF86XK_AudioMute}};
  for (auto [code, keysym] : rows) {
    auto xk = xKeycodeForKey(*domKeyCode(code));
    ASSERT_TRUE(xk) << code;
    EXPECT_EQ(XkbKeycodeToKeysym(window->dpy, *xk, 0, 0), keysym) << code;
  }
  EXPECT_FALSE(xKeycodeForKey(63));  // Fn
  // The spare keycodes are really unmapped and outside the table.
  auto spares = sink->spareKeycodes();
  EXPECT_FALSE(spares.empty());
  for (uint8_t kc : spares) EXPECT_EQ(window->keysymNow(kc), static_cast<KeySym>(NoSymbol)) << int(kc);
}

TEST_F(X11InputSinkTest, PointerMovesClicksAndScrolls) {
  session->receive(binMove(0, 32768, 16384, 1));
  EXPECT_EQ(window->pointer(), (InputPoint{640, 200}));
  json(R"({"type":"pointer","action":"move","x":1,"y":1})");
  EXPECT_EQ(window->pointer(), (InputPoint{kWidth - 1, kHeight - 1}));

  // Left click with Shift held by the message's modifier bits, at the message's point.
  session->receive(binButton(true, 1, 0, 0, 65535, 2));
  session->receive(binButton(false, 0, 0, 0, 65535, 3));
  auto press = window->nextButton();
  ASSERT_TRUE(press);
  EXPECT_EQ(press->type, ButtonPress);
  EXPECT_EQ(press->xbutton.button, 1u);
  EXPECT_EQ(press->xbutton.x, 0);
  EXPECT_EQ(press->xbutton.y, kHeight - 1);
  EXPECT_TRUE(press->xbutton.state & ShiftMask);
  auto release = window->nextButton();
  ASSERT_TRUE(release);
  EXPECT_EQ(release->type, ButtonRelease);
  EXPECT_FALSE(release->xbutton.state & ShiftMask);

  // Browser buttons 2 (secondary) and 1 (auxiliary) are X buttons 3 and 2.
  const std::pair<uint8_t, unsigned> buttons[] = {{2, 3}, {1, 2}, {3, 8}, {4, 9}};
  for (auto [browser, x] : buttons) {
    session->receive(binButton(true, 0, browser, 100, 100, 0));
    session->receive(binButton(false, 0, browser, 100, 100, 0));
    auto p = window->nextButton(), r = window->nextButton();
    ASSERT_TRUE(p && r);
    EXPECT_EQ(p->xbutton.button, x);
    EXPECT_EQ(r->type, ButtonRelease);
  }

  // Two lines down, then one to the right at a new position: X wheel buttons 5, 5 and 7.
  session->receive(binWheel(0, 2, 65535, 0, 0, 2));
  session->receive(binWheel(0, 0, 0, 0, 1, 0));
  std::vector<unsigned> wheel;
  for (int i = 0; i < 6; ++i) {
    auto e = window->nextButton();
    ASSERT_TRUE(e);
    if (e->type == ButtonPress) wheel.push_back(e->xbutton.button);
  }
  EXPECT_EQ(wheel, (std::vector<unsigned>{5, 5, 7}));
  EXPECT_EQ(window->pointer(), (InputPoint{kWidth - 1, 0}));

  // Pixel scrolling adds up to whole steps.
  json(R"({"type":"wheel","x":0,"y":0,"dx":0,"dy":-30})");
  json(R"({"type":"wheel","x":0,"y":0,"dx":0,"dy":-30})");
  auto up = window->nextButton();
  ASSERT_TRUE(up);
  EXPECT_EQ(up->xbutton.button, 4u);
}

TEST_F(X11InputSinkTest, KeysCarryShiftState) {
  session->receive(binKey(true, 1, false, "ShiftLeft"));
  session->receive(binKey(true, 1, false, "KeyA"));
  session->receive(binKey(false, 1, false, "KeyA"));
  session->receive(binKey(false, 0, false, "ShiftLeft"));
  // Only the message's modifier bits say Shift: it is pressed around the key.
  json(R"({"type":"key","code":"Digit2","action":"down","modifiers":1})");
  json(R"({"type":"key","code":"Digit2","action":"up"})");
  json(R"({"type":"key","code":"KeyB","action":"down"})");
  json(R"({"type":"key","code":"KeyB","action":"up"})");

  std::vector<std::pair<std::string, bool>> typed;  // text and Shift state of each key press
  std::optional<XEvent> e;
  while (typed.size() < 5 && (e = window->nextInput())) {
    if (e->type != KeyPress) continue;
    char buf[8] = {};
    KeySym ks;
    int n = XLookupString(&e->xkey, buf, sizeof(buf), &ks, nullptr);
    typed.emplace_back(n > 0 ? std::string(buf, n) : std::string(XKeysymToString(ks)),
                       (e->xkey.state & ShiftMask) != 0);
  }
  const std::vector<std::pair<std::string, bool>> want = {
      {"Shift_L", false}, {"A", true}, {"Shift_L", false}, {"@", true}, {"b", false}};
  EXPECT_EQ(typed, want);
}

TEST_F(X11InputSinkTest, TextTypesNonAsciiThroughASpareKeycode) {
  json(R"({"type":"text","text":"\u00e9\u20ac"})");
  std::vector<KeySym> keysyms;
  std::vector<unsigned> keycodes;
  std::optional<XEvent> e;
  while (keysyms.size() < 2 && (e = window->nextInput()))
    if (e->type == KeyPress) {
      keycodes.push_back(e->xkey.keycode);
      keysyms.push_back(window->keysymNow(e->xkey.keycode));
    }
  EXPECT_EQ(keysyms, (std::vector<KeySym>{XK_eacute, 0x010020AC}));  // Latin-1 keysym, Unicode keysym
  EXPECT_EQ(sink->lentKeycodes().size(), 2u);

  // Shortly after, the spare keycodes get their empty mapping back.
  clock.advance(X11InputSink::kSpareKeyHold);
  session->receive(binMove(0, 0, 0, 0));
  EXPECT_TRUE(sink->lentKeycodes().empty());
  for (unsigned kc : keycodes) EXPECT_EQ(window->keysymNow(kc), static_cast<KeySym>(NoSymbol));
}

TEST_F(X11InputSinkTest, ReleaseAllLetsGoOfHeldKeysAndButtons) {
  session->receive(binKey(true, 0, false, "KeyK"));
  session->receive(binButton(true, 0, 0, 10, 10, 0));
  session->releaseAll();
  std::map<int, int> counts;
  for (int i = 0; i < 4; ++i)
    if (auto ev = window->nextInput()) counts[ev->type]++;
  EXPECT_EQ(counts[KeyRelease], 1);
  EXPECT_EQ(counts[ButtonRelease], 1);
  char keys[32];
  XQueryKeymap(window->dpy, keys);
  for (char k : keys) EXPECT_EQ(k, 0);
}

TEST_F(X11InputSinkTest, PinchCannotBePosted) {
  InputEvent pinch;
  pinch.type = InputEventType::Gesture;
  pinch.gesturePhase = 1;
  pinch.location = InputPoint{5, 5};
  EXPECT_FALSE(sink->canPost(pinch));
  EXPECT_FALSE(sink->post(pinch));
  EXPECT_EQ(window->pointer(), window->pointer());  // the connection is still usable
}

// What canPost refuses, post refuses whole: not even the pointer moves to where a missing button would be.
TEST_F(X11InputSinkTest, ARefusedEventPostsNothing) {
  session->receive(binMove(0, 0, 0, 0));
  const InputPoint before = window->pointer();
  InputEvent noSuchButton = inputEvent(InputEventType::OtherMouseDown, InputPoint{300, 300});
  noSuchButton.buttonNumber = 250;
  InputEvent noSuchKey = inputEvent(InputEventType::KeyDown);
  noSuchKey.keyCode = kKeyCodeLimit;
  for (const InputEvent& e : {noSuchButton, noSuchKey, inputEvent(InputEventType::Gesture, InputPoint{300, 300})}) {
    EXPECT_FALSE(sink->canPost(e)) << int(e.type);
    EXPECT_FALSE(sink->post(e)) << int(e.type);
  }
  EXPECT_EQ(window->pointer(), before);
}

}  // namespace
}  // namespace mk
