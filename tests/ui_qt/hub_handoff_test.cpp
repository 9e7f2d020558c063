// The built host with its desktop interface on a private Xvfb: the hub window "Marrowkite" opens at launch,
// the log says once that there is no tray for the status menu, and after the user closed the hub a second
// plain start hands over to the running host, which brings the hub forward again.
#include <gtest/gtest.h>

#include <memory>

#include "private_host.h"
#include "sys/process.h"
#include "wait_until.h"
#include "xvnc_server.h"

// Last: Xlib's macros (None, Status, ...) would break the headers above.
#include <X11/Xlib.h>

namespace {

// The host's windows come and go while the test looks at them: a window gone between the tree query and the
// property read is an X error that must not end the test (Xlib's default handler exits).
int ignoreXError(::Display*, XErrorEvent*) { return 0; }

struct XSession {
  explicit XSession(const std::string& name) : dpy(XOpenDisplay(name.c_str())) { XSetErrorHandler(ignoreXError); }
  ~XSession() {
    if (dpy) XCloseDisplay(dpy);
  }
  // The top-level windows named "Marrowkite" that are on screen.
  std::vector<Window> viewableHubs() {
    std::vector<Window> out;
    Window root = DefaultRootWindow(dpy), parent, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy, root, &root, &parent, &children, &n)) return out;
    for (unsigned i = 0; i < n; ++i) {
      char* name = nullptr;
      XWindowAttributes a;
      if (XFetchName(dpy, children[i], &name) && name && std::string(name) == "Marrowkite" &&
          XGetWindowAttributes(dpy, children[i], &a) && a.map_state == IsViewable)
        out.push_back(children[i]);
      if (name) XFree(name);
    }
    if (children) XFree(children);
    return out;
  }
  // What a window manager sends when the user clicks the close button.
  void askToClose(Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, w, False, NoEventMask, &ev);
    XFlush(dpy);
  }
  ::Display* dpy;
};

// The private host's environment, plus an Xvfb of its own that the host draws on and the test looks at.
struct HubHandOff : mk::test::PrivateHostTest {
  void SetUp() override {
    PrivateHostTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    x.emplace("1280x900");
    if (x->name().empty()) {
      why = x->error();
      return;
    }
    display.emplace("DISPLAY", x->name().c_str());
    logs.emplace("MARROWKITE_TEST", "1");
    platform.emplace("QT_QPA_PLATFORM", "xcb");
    session.emplace(x->name());
    if (session->dpy) d = &*session;
    else why = "cannot open " + x->name();
  }
  void TearDown() override {
    PrivateHostTest::TearDown();
    session.reset();
  }

  std::optional<mk::test::XvfbServer> x;
  std::optional<mk::test::ScopedEnv> display, logs, platform;
  std::optional<XSession> session;
  XSession* d = nullptr;
  std::string why;
};

TEST_F(HubHandOff, ASecondStartBringsTheClosedHubForward) {
  if (!d) GTEST_SKIP() << why;

  host = startHost({});
  ASSERT_TRUE(mk::test::waitUntil([&] { return !d->viewableHubs().empty(); })) << log();
  ASSERT_TRUE(mk::test::waitUntil([&] { return log().find("running as pid") != std::string::npos; })) << log();
  const std::string text = log();
  const std::string noTray = "the status menu cannot be shown";
  ASSERT_NE(text.find(noTray), std::string::npos) << text;
  EXPECT_EQ(text.find(noTray, text.find(noTray) + 1), std::string::npos) << "said more than once:\n" << text;

  // The user closes the hub: it goes away, the host keeps running.
  d->askToClose(d->viewableHubs().front());
  ASSERT_TRUE(mk::test::waitUntil([&] { return d->viewableHubs().empty(); })) << log();
  EXPECT_TRUE(host.running());

  // A second plain start hands over and exits with the running host's answer; the hub is back.
  auto second = mk::runProcess({.argv = {MK_BUNDLE_EXECUTABLE}, .timeout = std::chrono::seconds(30)});
  EXPECT_EQ(second.exitStatus, 0) << second.err;
  EXPECT_TRUE(mk::test::waitUntil([&] { return log().find("re-open requested") != std::string::npos; })) << log();
  EXPECT_TRUE(mk::test::waitUntil([&] { return !d->viewableHubs().empty(); })) << log();

  // SIGTERM ends the Qt loop cleanly.
  host.kill(SIGTERM);
  EXPECT_EQ(host.wait(), 0) << log();
}

TEST_F(HubHandOff, ALoginStartOpensNoWindowUntilARestartAsksForIt) {
  if (!d) GTEST_SKIP() << why;

  // As the autostart entry starts it: the status menu is made (here: the log says there is no tray), no window.
  host = startHost({"--login-item"});
  ASSERT_TRUE(mk::test::waitUntil([&] { return log().find("the status menu cannot be shown") != std::string::npos; }))
      << log();
  ASSERT_TRUE(mk::test::waitUntil([&] { return log().find("running as pid") != std::string::npos; })) << log();
  EXPECT_TRUE(d->viewableHubs().empty());

  auto second = mk::runProcess({.argv = {MK_BUNDLE_EXECUTABLE}, .timeout = std::chrono::seconds(30)});
  EXPECT_EQ(second.exitStatus, 0) << second.err;
  EXPECT_TRUE(mk::test::waitUntil([&] { return !d->viewableHubs().empty(); })) << log();
}

// `marrowkite start` on a desktop launches the host the way a desktop start does, only without its window: the
// hub's machinery is up, and a second plain start shows the window.
TEST_F(HubHandOff, TheStartCommandLaunchesAHostWhoseHubASecondStartShows) {
  if (!d) GTEST_SKIP() << why;

  auto start = mk::runProcess({.argv = {MK_BUNDLE_EXECUTABLE, "start"}, .timeout = std::chrono::seconds(60)});
  const pid_t pid = mk::test::runningHost(dir / "run");
  struct Ender {
    pid_t pid;
    ~Ender() {
      if (pid > 0) kill(pid, SIGKILL);
    }
  } ender{pid};
  ASSERT_EQ(start.exitStatus, 0) << start.out << start.err;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(d->viewableHubs().empty()) << "no window at launch";

  auto second = mk::runProcess({.argv = {MK_BUNDLE_EXECUTABLE}, .timeout = std::chrono::seconds(30)});
  EXPECT_EQ(second.exitStatus, 0) << second.err;
  EXPECT_EQ(second.err, "");
  EXPECT_TRUE(mk::test::waitUntil([&] { return !d->viewableHubs().empty(); }));
}

}  // namespace
