// The display-sleep hold against a real X server: taken through the screen-saver extension and given back;
// DPMS off while held and its earlier state back afterwards where the server has DPMS (Xvnc and Xvfb do not, so
// there the hold must get by without it).
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>
#include <X11/extensions/scrnsaver.h>

#include "sys/power.h"
#include "xvnc_server.h"

namespace {

struct Observer {
  Display* dpy;
  explicit Observer(const std::string& name) : dpy(XOpenDisplay(name.c_str())) {}
  ~Observer() {
    if (dpy) XCloseDisplay(dpy);
  }
  bool dpmsEnabled() {
    CARD16 level = 0;
    BOOL enabled = False;
    DPMSInfo(dpy, &level, &enabled);
    return enabled;
  }
  // Asks the server to start the screen saver now and gives whether it did; stops it again.
  bool saverStartsOnDemand() {
    XForceScreenSaver(dpy, ScreenSaverActive);
    XSync(dpy, False);
    const bool on = saverState() == ScreenSaverOn;
    XForceScreenSaver(dpy, ScreenSaverReset);
    XSync(dpy, False);
    return on;
  }
  int saverState() {
    XScreenSaverInfo* info = XScreenSaverAllocInfo();
    XScreenSaverQueryInfo(dpy, DefaultRootWindow(dpy), info);
    const int state = info->state;
    XFree(info);
    return state;
  }
};

TEST(DisplaySleepControl, HoldsDpmsAndTheScreenSaverOffAndRestores) {
  mk::test::XvncServer server;
  Observer obs(server.name());
  ASSERT_TRUE(obs.dpy);
  int ev, err;
  const bool dpms = DPMSQueryExtension(obs.dpy, &ev, &err) && DPMSCapable(obs.dpy);
  ASSERT_TRUE(XScreenSaverQueryExtension(obs.dpy, &ev, &err));
  XSetScreenSaver(obs.dpy, 600, 600, DefaultBlanking, DefaultExposures);
  for (bool initiallyEnabled : {true, false}) {
    SCOPED_TRACE(initiallyEnabled ? "DPMS on before" : "DPMS off before");
    if (dpms) {
      if (initiallyEnabled) DPMSEnable(obs.dpy);
      else DPMSDisable(obs.dpy);
    }
    XSync(obs.dpy, False);
    if (dpms) {
      ASSERT_EQ(obs.dpmsEnabled(), initiallyEnabled);
    }
    EXPECT_TRUE(obs.saverStartsOnDemand());
    auto control = mk::makeX11DisplaySleepControl(server.name());
    ASSERT_TRUE(control->preventDisplaySleep("test"));
    EXPECT_TRUE(control->preventDisplaySleep("again")) << "a second hold is the same hold";
    if (dpms) {
      EXPECT_FALSE(obs.dpmsEnabled());
    }
    // (A suspension shows only in the idle timer never firing, which a test would have to wait for.)
    control->declareUserActivity();
    control->allowDisplaySleep();
    if (dpms) {
      EXPECT_EQ(obs.dpmsEnabled(), initiallyEnabled);
    }
    EXPECT_TRUE(obs.saverStartsOnDemand());
    control->allowDisplaySleep();  // nothing held: nothing changes
    if (dpms) {
      EXPECT_EQ(obs.dpmsEnabled(), initiallyEnabled);
    }
  }
}

TEST(DisplaySleepControl, NoServerHoldsNothing) {
  auto control = mk::makeX11DisplaySleepControl("/nonexistent/display:99");
  EXPECT_FALSE(control->preventDisplaySleep("test"));
  control->declareUserActivity();
  control->allowDisplaySleep();
}

}  // namespace
