// An offer declares user activity before anything else: on a real X server even an offer the router refuses
// resets the screen saver's idle timer.
#include <gtest/gtest.h>

#include <chrono>

#include "host_on_display.h"
#include "test_process.h"
#include "xvnc_server.h"

// Last: Xlib defines names (Status, Bool) that the host's headers use.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

using namespace std::chrono_literals;

namespace mk::test {
namespace {

struct IdleClock {
  Display* dpy;
  XScreenSaverInfo* info = XScreenSaverAllocInfo();
  explicit IdleClock(const std::string& name) : dpy(XOpenDisplay(name.c_str())) {}
  ~IdleClock() {
    XFree(info);
    if (dpy) XCloseDisplay(dpy);
  }
  // Milliseconds since the server last saw input (or a screen-saver reset).
  unsigned long idleMs() {
    XScreenSaverQueryInfo(dpy, DefaultRootWindow(dpy), info);
    return info->idle;
  }
};

TEST(OfferUserActivity, ARefusedOfferResetsTheScreenSaver) {
  XvncServer x;
  ASSERT_FALSE(x.name().empty()) << x.error();
  ScopedEnv display("DISPLAY", x.name().c_str());
  IdleClock idle(x.name());
  ASSERT_TRUE(idle.dpy);
  int event, error;
  ASSERT_TRUE(XScreenSaverQueryExtension(idle.dpy, &event, &error));

  HostOnDisplay h;
  const struct {
    const char* what;
    const char* body;
    int status;
  } offers[] = {
      {"not JSON", "not json", 400},
      {"an unknown display", R"({"sdp": "v=0", "displayID": "nowhere", "fps": 30, "audio": false})", 404},
  };
  for (const auto& o : offers) {
    SCOPED_TRACE(o.what);
    // The idle time grows in real time; the server sees no input meanwhile.
    ASSERT_TRUE(waitUntil([&] { return idle.idleMs() > 1000; }, 20s)) << "idle " << idle.idleMs() << " ms";
    auto r = h.call("POST", "/api/offer", o.body);
    EXPECT_EQ(r.status, o.status) << r.body;
    EXPECT_LT(idle.idleMs(), 500u) << "the offer's user activity restarted the idle timer";
  }
}

}  // namespace
}  // namespace mk::test
