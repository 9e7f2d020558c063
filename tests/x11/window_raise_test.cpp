#include <gtest/gtest.h>
// After gtest: X11 defines None and friends as macros.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <string>

#include "sys/desktop_apps.h"
#include "test_support.h"
#include "xvnc_server.h"

namespace {

Window makeWindow(Display* d, const std::string& title, const char* cls, bool map) {
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 10, 10, 200, 100, 0, 0, 0);
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
  XClassHint hint;
  std::string name = "app", klass = cls;
  hint.res_name = name.data();
  hint.res_class = klass.data();
  XSetClassHint(d, w, &hint);
  if (map) XMapWindow(d, w);
  XSync(d, False);
  return w;
}

bool viewable(Display* d, Window w) {
  XWindowAttributes a;
  return XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
}

// A hidden (unmapped, as an iconified window is) browser window of the peer's page comes back with the focus;
// other windows are left alone.
TEST(WindowRaise, TheMatchingWindowIsShownAndFocused) {
  mk::test::XvncServer server("640x480");
  ASSERT_FALSE(server.name().empty()) << server.error();
  mk::test::ScopedEnv env("DISPLAY", server.name().c_str());
  Display* d = XOpenDisplay(server.name().c_str());
  ASSERT_NE(d, nullptr);
  Window other = makeWindow(d, "Office Mac · Marrowkite", "Firefox-esr", true);
  Window page = makeWindow(d, "Office Mac · Marrowkite", "Chromium", false);
  ASSERT_FALSE(viewable(d, page));

  mk::sys::XdgDesktopApps apps;
  std::vector<std::pair<std::string, std::string>> seen;
  bool raised = apps.raiseWindow([&](const std::string& title, const std::string& cls) {
    seen.emplace_back(title, cls);
    return false;
  });
  EXPECT_FALSE(raised);
  EXPECT_FALSE(viewable(d, page)) << "nothing matched, nothing changed";

  raised = apps.raiseWindow([&](const std::string& title, const std::string& cls) {
    return cls == "chromium" && title == "Office Mac · Marrowkite";
  });
  EXPECT_TRUE(raised);
  XSync(d, False);
  EXPECT_TRUE(viewable(d, page));
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  EXPECT_EQ(focus, page);
  EXPECT_TRUE(viewable(d, other));
  EXPECT_FALSE(apps.raiseWindow([](const std::string&, const std::string& cls) { return cls == "brave-browser"; }));
  bool sawClass = false;
  for (auto& [t, c] : seen) sawClass |= c == "firefox-esr";
  EXPECT_TRUE(sawClass) << "classes are given in lower case";
  XCloseDisplay(d);
}

TEST(WindowRaise, NoDisplayRaisesNothing) {
  mk::test::ScopedEnv env("DISPLAY", nullptr);
  mk::sys::XdgDesktopApps apps;
  EXPECT_FALSE(apps.raiseWindow([](const std::string&, const std::string&) { return true; }));
}

}  // namespace
