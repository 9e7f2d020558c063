// RandR displays on a real X server (a private Xvnc per test): what the display system reads, a mode switch
// as `xrandr -q` sees it, and the virtual monitor as `xrandr --listmonitors` sees it, with the framebuffer
// following both.
#include <gtest/gtest.h>

#include "sys/display_system.h"
#include "sys/process.h"
#include "sys/x11/x11_display.h"
#include "xvnc_server.h"

namespace {

using namespace mk;

class X11DisplaySystemTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!server_.error().empty()) GTEST_SKIP() << server_.error();
    system_ = makeX11DisplaySystem(server_.name());
  }

  std::string xrandr(std::vector<std::string> args) {
    args.insert(args.begin(), {"xrandr", "-display", server_.name()});
    ProcessResult r = runProcess({.argv = args, .timeout = std::chrono::seconds(20)});
    EXPECT_TRUE(r.succeeded()) << r.err;
    return r.out;
  }
  // The "current W x H" of `xrandr -q`.
  std::string screenLine() {
    const std::string q = xrandr({"-q"});
    const auto at = q.find("current ");
    return at == std::string::npos ? "" : q.substr(at + 8, q.find(',', at) - at - 8);
  }
  SystemScreen onlyScreen() {
    auto list = system_->screens();
    EXPECT_EQ(list.size(), 1u);
    return list.empty() ? SystemScreen{} : list.front();
  }
  std::optional<SystemDisplayMode> modeOfSize(uint32_t display, int w, int h) {
    for (const auto& m : system_->allModes(display))
      if (m.width == w && m.height == h) return m;
    return std::nullopt;
  }

  mk::test::XvncServer server_{"1280x720"};
  std::shared_ptr<DisplaySystem> system_;
};

TEST(RefreshRateTest, FromTheDotClockWithDoubleScanAndInterlace) {
  struct Case {
    unsigned long clock;
    unsigned h, v;
    bool doubleScan, interlace;
    double want;
  } cases[] = {
      {148'500'000, 2200, 1125, false, false, 60.0},
      {74'250'000, 1980, 750, false, false, 50.0},
      {74'250'000, 2200, 1125, false, true, 60.0},  // 1080i: 30 frames, 60 fields
      {40'000'000, 800, 500, true, false, 50.0},    // every line twice
      {25'175'000, 0, 525, false, false, 0.0},
  };
  for (const auto& c : cases)
    EXPECT_NEAR(x11::refreshRateFromTimings(c.clock, c.h, c.v, c.doubleScan, c.interlace), c.want, 1e-9)
        << c.clock << " " << c.h << "x" << c.v;
}

TEST_F(X11DisplaySystemTest, ScreensAndModesComeFromTheOutput) {
  // Modes added the way an administrator would, with their own timings.
  xrandr({"--newmode", "m50", "74.25", "1280", "1720", "1760", "1980", "720", "725", "730", "750"});
  xrandr({"--newmode", "m1080i", "74.25", "1920", "2008", "2052", "2200", "1080", "1084", "1094", "1125", "interlace"});
  xrandr({"--addmode", "VNC-0", "m50"});
  xrandr({"--addmode", "VNC-0", "m1080i"});

  const SystemScreen s = onlyScreen();
  EXPECT_EQ(s.name, "VNC-0");
  EXPECT_EQ(s.stableID, "vnc-0") << "the output's name in lower case";
  EXPECT_EQ(std::tie(s.x, s.y, s.width, s.height), std::make_tuple(0, 0, 1280, 720));

  auto current = system_->currentMode(s.id);
  ASSERT_TRUE(current);
  EXPECT_EQ(std::tie(current->width, current->height, current->pixelWidth, current->pixelHeight),
            std::make_tuple(1280, 720, 1280, 720));
  EXPECT_NEAR(current->refreshRate, 60.0, 0.01);

  const auto all = system_->allModes(s.id);
  ASSERT_GE(all.size(), 4u);
  EXPECT_EQ(all.front().id, current->id) << "the output's own order: its preferred mode first";
  int rates50 = 0, interlaced = 0;
  for (const auto& m : all) {
    EXPECT_EQ(m.pixelWidth, m.width) << "X has no logical points";
    if (m.width == 1280 && m.height == 720 && std::abs(m.refreshRate - 50) < 0.01) ++rates50;
    if (m.width == 1920 && m.height == 1080 && std::abs(m.refreshRate - 60) < 0.01) ++interlaced;
  }
  EXPECT_EQ(rates50, 1);
  EXPECT_GE(interlaced, 1);
  EXPECT_FALSE(system_->currentMode(12345));
  EXPECT_TRUE(system_->allModes(12345).empty());
}

TEST_F(X11DisplaySystemTest, ApplyingAModeChangesWhatXrandrReports) {
  const SystemScreen s = onlyScreen();
  auto target = modeOfSize(s.id, 1024, 768);
  ASSERT_TRUE(target);
  ASSERT_TRUE(system_->apply(s.id, *target).ok());
  EXPECT_EQ(screenLine(), "1024 x 768") << "the framebuffer follows the display";
  EXPECT_EQ(system_->currentMode(s.id)->id, target->id);
  EXPECT_EQ(onlyScreen().id, s.id) << "the display keeps its id across a mode change";

  auto larger = modeOfSize(s.id, 1920, 1200);
  ASSERT_TRUE(larger);
  ASSERT_TRUE(system_->apply(s.id, *larger).ok());
  EXPECT_EQ(screenLine(), "1920 x 1200");

  // A mode the output does not have is refused, and nothing changes.
  SystemDisplayMode bogus = *larger;
  bogus.id = 0x7FFFFF;
  EXPECT_FALSE(system_->apply(s.id, bogus).ok());
  EXPECT_EQ(screenLine(), "1920 x 1200");
  EXPECT_EQ(system_->apply(12345, *larger).stage, DisplayConfigResult::Stage::begin);
}

TEST_F(X11DisplaySystemTest, VirtualMonitorExtendsTheDesktopAndGoesAway) {
  const SystemScreen real = onlyScreen();
  auto monitor = system_->makeMonitor("Marrowkite Display");
  ASSERT_TRUE(monitor);
  EXPECT_FALSE(system_->makeMonitor("Marrowkite Display")) << "one monitor per name";
  ASSERT_TRUE(monitor->setSize(800, 600, false));
  EXPECT_EQ(system_->screens().size(), 1u) << "not on the desktop before it is placed";
  ASSERT_TRUE(system_->extendDesktop(*monitor, 1280, 0).ok());

  EXPECT_NE(xrandr({"--listmonitors"}).find("Marrowkite Display 800/520x600/325+1280+0"), std::string::npos)
      << xrandr({"--listmonitors"});
  EXPECT_EQ(screenLine(), "2080 x 720");
  auto list = system_->screens();
  ASSERT_EQ(list.size(), 2u);
  const SystemScreen* v = nullptr;
  for (const auto& s : list)
    if (s.id == monitor->displayID()) v = &s;
  ASSERT_TRUE(v);
  EXPECT_EQ(v->name, "Marrowkite Display");
  EXPECT_EQ(std::tie(v->x, v->y, v->width, v->height), std::make_tuple(1280, 0, 800, 600));
  auto vm = system_->currentMode(v->id);
  ASSERT_TRUE(vm);
  EXPECT_EQ(std::tie(vm->width, vm->height, vm->pixelWidth, vm->pixelHeight), std::make_tuple(800, 600, 800, 600));
  EXPECT_EQ(system_->allModes(v->id).size(), 1u);

  // Resized in place; with hiDPI each point has four pixels.
  ASSERT_TRUE(monitor->setSize(640, 400, true));
  EXPECT_NE(xrandr({"--listmonitors"}).find("Marrowkite Display 1280/520x800/325+1280+0"), std::string::npos);
  EXPECT_EQ(screenLine(), "2560 x 800");
  vm = system_->currentMode(monitor->displayID());
  EXPECT_EQ(std::tie(vm->width, vm->height, vm->pixelWidth, vm->pixelHeight), std::make_tuple(640, 400, 1280, 800));
  EXPECT_FALSE(monitor->setSize(4097, 10, true)) << "more than 8192 pixels per side";

  // A mode change of the real display keeps the virtual one inside the framebuffer.
  auto smaller = modeOfSize(real.id, 1024, 768);
  ASSERT_TRUE(smaller);
  ASSERT_TRUE(system_->apply(real.id, *smaller).ok());
  EXPECT_EQ(screenLine(), "2560 x 800");

  monitor.reset();
  EXPECT_EQ(xrandr({"--listmonitors"}).find("Marrowkite Display"), std::string::npos);
  EXPECT_EQ(screenLine(), "1024 x 768") << "the framebuffer shrinks back to the real display";
}

TEST_F(X11DisplaySystemTest, LeftoverMonitorOfAnEarlierProcessIsRemoved) {
  xrandr({"--fb", "2080x720"});
  xrandr({"--setmonitor", "Marrowkite Display", "800/520x600/325+1280+0", "none"});
  xrandr({"--setmonitor", "Someone Else", "200/50x200/50+1280+600", "none"});
  system_->removeLeftoverMonitors("Marrowkite Display");
  const std::string listed = xrandr({"--listmonitors"});
  EXPECT_EQ(listed.find("Marrowkite Display"), std::string::npos) << listed;
  EXPECT_NE(listed.find("Someone Else"), std::string::npos) << "other clients' monitors stay";
  EXPECT_EQ(screenLine(), "1480 x 800") << "still holds the other monitor";
}

}  // namespace
