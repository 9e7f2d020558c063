/*
 * Runs the hub window driver on a virtual clock and counts what it asks of the fake host. The
 * host's read and discovery counters show when the driver's timers fire, so the checks sit just
 * before and just after an expected tick. A separate table covers the height calculation, which
 * needs neither clock nor host.
 */
#include <gtest/gtest.h>

#include "fake_hub_host.h"
#include "ui/hub_window_driver.h"

using namespace mk;
using namespace std::chrono_literals;

namespace {

struct HubWindowDriverTest : ::testing::Test, test::VirtualHub {
  test::TempDir dir;
  std::shared_ptr<HubViewModel> model;
  HubWindowDriverTest() {
    host->discoveryDelay = 100ms;
    model = HubViewModel::create(host, {}, sys::UserDefaults(dir / "defaults.json"));
  }
};

TEST_F(HubWindowDriverTest, TimersReloadEveryTwoAndRefreshPeersEveryEightSeconds) {
  HubWindowDriver driver(model);
  int reads = host->reads;
  driver.show(false, false);
  EXPECT_EQ(host->reads, reads + 1) << "showing reloads at once";
  EXPECT_EQ(host->discoveries, 0) << "a launch show starts no foreground refresh";
  advance(1900ms);
  EXPECT_EQ(host->reads, reads + 1);
  advance(200ms);
  EXPECT_EQ(host->reads, reads + 2);
  // The clock now stands at 7.9 s: the ticks at 4 s and 6 s bring the reads to four, and the
  // refresh due at 8 s is still to come.
  advance(5800ms);
  EXPECT_EQ(host->reads, reads + 4);
  EXPECT_EQ(host->discoveries, 0);
  advance(200ms);
  EXPECT_EQ(host->discoveries, 1) << "the 8-second background refresh";
  advance(8s);
  EXPECT_EQ(host->discoveries, 2);

  driver.willClose();
  int after = host->reads;
  advance(20s);
  EXPECT_EQ(host->reads, after) << "a closed window polls nothing";
  EXPECT_EQ(host->discoveries, 2);
  EXPECT_FALSE(driver.timersRunning());
}

TEST_F(HubWindowDriverTest, ShowingAgainRestartsTheTimersFromZero) {
  HubWindowDriver driver(model);
  driver.show(false, true);
  advance(1500ms);
  int reads = host->reads;
  driver.show(true, true);
  EXPECT_EQ(host->reads, reads + 1);
  // This step ends 3.4 s after the first show. Had the first timer survived, it would have fired
  // 0.5 s into the step and added a read.
  advance(1900ms);
  EXPECT_EQ(host->reads, reads + 1);
  advance(200ms);
  EXPECT_EQ(host->reads, reads + 2);
  EXPECT_EQ(host->discoveries, 1) << "a show the user asked for refreshes the devices";
}

TEST_F(HubWindowDriverTest, BecomingKeyAfterALaunchShowSkipsThePeerRefreshOnce) {
  HubWindowDriver driver(model);
  driver.show(false, false);
  int reads = host->reads;
  driver.becameKey();
  advance(500ms);
  EXPECT_EQ(host->reads, reads + 1);
  EXPECT_EQ(host->discoveries, 0);
  driver.becameKey();
  advance(500ms);
  EXPECT_EQ(host->discoveries, 1);
}

TEST_F(HubWindowDriverTest, DestroyedDriverStopsItsTimers) {
  {
    HubWindowDriver driver(model);
    driver.show(false, true);
  }
  // Nobody called willClose here, so the destructor alone must stop the timers. The 10 s would
  // otherwise cover five reloads.
  int reads = host->reads;
  advance(10s);
  EXPECT_EQ(host->reads, reads);
}

TEST(HubWindowHeight, FitsContentBetweenItsLimits) {
  struct Case {
    HubWindowFit fit;
    std::optional<double> target;
    const char* what;
  };
  // An empty target means the window keeps its height. The wanted height is rounded up before it
  // is compared: 480.2 becomes 481, which is dropped when the last target was 481 and returned
  // when it was 420.
  std::vector<Case> cases = {
      {{300, 1000, 500, false, 420}, 400, "short content gets the minimum"},
      {{900, 1000, 420, false, 420}, 620, "tall content is capped at 620"},
      {{900, 400, 500, false, 500}, 420, "a small screen still allows 420"},
      {{900, std::nullopt, 420, false, 420}, 620, "no screen: limit 712, cap 620"},
      {{450, 1000, 600, true, 600}, std::nullopt, "a resized window is not shrunk"},
      {{650, 1000, 500, true, 500}, 620, "a resized window still grows"},
      {{501, 1000, 500, false, 420}, std::nullopt, "within 2 points of the current height"},
      {{480.2, 1000, 420, false, 481}, std::nullopt, "within 1 point of the last target"},
      {{480.2, 1000, 420, false, 420}, 481, "the wanted height is rounded up"},
  };
  for (auto& c : cases) EXPECT_EQ(hubWindowTargetHeight(c.fit), c.target) << c.what;
}

}  // namespace
