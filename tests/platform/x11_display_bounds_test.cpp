// Display bounds from the X server's RandR monitors, and input mapped into a monitor that does not start at
// the origin.
#include "platform/x11_display_bounds.h"

#include <gtest/gtest.h>

#include "input_test_messages.h"
#include "platform/input_session.h"
#include "sys/x11/x11_input_sink.h"
#include "sys/x11/x11_display.h"
#include "test_process.h"
#include "xvnc_server.h"

#include <X11/Xlib.h>

namespace mk {
namespace {

using namespace mk::test;

class X11DisplayBoundsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.error().empty()) << server.error();
    dpy = XOpenDisplay(server.name().c_str());
    ASSERT_TRUE(dpy);
  }
  void TearDown() override {
    if (dpy) XCloseDisplay(dpy);
  }
  // Runs xrandr on the test's server; gives whether it succeeded.
  bool xrandr(std::vector<std::string> args) {
    args.insert(args.begin(), {"xrandr", "-display", server.name()});
    return runCommand(args, "") == 0;
  }
  // Adds a monitor of the test's own, as a user does with xrandr.
  uint32_t setMonitor(const char* name, int x, int y, int w, int h) {
    const std::string geometry = std::to_string(w) + "/" + std::to_string(w / 4) + "x" + std::to_string(h) + "/" +
                                 std::to_string(h / 4) + "+" + std::to_string(x) + "+" + std::to_string(y);
    EXPECT_TRUE(xrandr({"--setmonitor", name, geometry, "none"})) << geometry;
    return static_cast<uint32_t>(XInternAtom(dpy, name, False));
  }

  XvncServer server{"1280x800"};
  Display* dpy = nullptr;
};

TEST_F(X11DisplayBoundsTest, MonitorsGiveTheirRectangles) {
  X11DisplayBounds bounds(server.name());
  x11::Displays displays(server.name());
  auto first = displays.monitors().at(0);
  const uint32_t right = setMonitor("MK-RIGHT", 800, 400, 480, 400);
  const struct {
    const char* name;
    uint32_t id;
    std::optional<InputRect> want;
  } cases[] = {
      {"the server's own monitor", first.id, InputRect{0, 0, 1280, 800}},
      {"a monitor away from the origin", right, InputRect{800, 400, 480, 400}},
      {"no such monitor", 0x7FFFFFF0u, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bounds.displayBounds(c.id), c.want);
  }
  // A changed monitor is seen on the next read.
  ASSERT_TRUE(xrandr({"--delmonitor", "MK-RIGHT"}));
  EXPECT_EQ(bounds.displayBounds(right), std::nullopt);
  setMonitor("MK-RIGHT", 640, 0, 640, 400);
  EXPECT_EQ(bounds.displayBounds(right), (InputRect{640, 0, 640, 400}));
}

TEST_F(X11DisplayBoundsTest, InputLandsInsideTheSessionsMonitor) {
  const uint32_t right = setMonitor("MK-RIGHT", 800, 400, 480, 400);
  auto sink = std::make_shared<X11InputSink>(server.name().c_str());
  PlatformInputSession::Options o;
  o.sink = sink;
  o.displays = std::make_shared<X11DisplayBounds>(server.name());
  auto session = PlatformInputSession::create(right, std::move(o));
  const struct {
    uint16_t x, y;
    int wantX, wantY;
  } cases[] = {{0, 0, 800, 400}, {65535, 65535, 1279, 799}, {32768, 32768, 1040, 600}};
  uint32_t seq = 1;
  for (const auto& c : cases) {
    session->receive(binMove(0, c.x, c.y, seq++));
    auto p = sink->cursorPosition();
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, (InputPoint{double(c.wantX), double(c.wantY)})) << c.x << "," << c.y;
  }
}

}  // namespace
}  // namespace mk
