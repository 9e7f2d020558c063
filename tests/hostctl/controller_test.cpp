/*
 * Drives a HostController on a virtual clock with in-memory screens and media, then checks what
 * those fakes recorded. The mode tests switch display 1 through the host, report that the sessions
 * have closed and move time forward, since the restore waits on a timer. The other two cover the
 * laptop-or-desktop decision and the forwarding of updater notices to sessions.
 */
#include "hostctl_fixture.h"

using namespace mk;
using namespace mk::test;
using nlohmann::json;

namespace {
struct ControllerTest : ControllerFixture {
  // A display the host switched from 1280 x 720 (mode 10) to 1024 x 768.
  void changeMode() {
    screens->addDisplay(1, "vnc-0", {mode(10, 1280, 720, 60), mode(11, 1024, 768, 60)}, 0, true);
    run(host->displays().setDisplayMode(1, 1024, 768, false));
    ASSERT_EQ(screens->find(1)->current, 11u);
  }
  // How often the original mode was put back.
  int restores() const {
    int n = 0;
    // Matches display 1 with mode 10, so the switch to mode 11 made by changeMode does not count.
    for (const auto& a : screens->applied) n += a == std::pair<uint32_t, uint32_t>{1, 10};
    return n;
  }
  // Moves virtual time to now plus d. The loop adds what runVirtual left over, and the closing
  // restart and poll run handlers that are ready by then; without restart, a context that had run
  // out of work would return from poll at once.
  void advance(std::chrono::milliseconds d) {
    uint64_t end = clock.nowNs() + static_cast<uint64_t>(std::chrono::nanoseconds(d).count());
    runVirtual(ctx, clock, [&] { return clock.nowNs() >= end; }, d);
    while (clock.nowNs() < end) clock.advance(Nanos(end - clock.nowNs()));
    ctx.restart();
    ctx.poll();
  }
};
}  // namespace

TEST_F(ControllerTest, RestoreRunsOnceThreeSecondsAfterTheLastReport) {
  makeHost();
  changeMode();
  media->onAllSessionsClosed();
  advance(std::chrono::milliseconds(1000));
  media->onAllSessionsClosed();
  // The second report starts the wait afresh: the clock now reaches 3999 ms, well past 3000 ms
  // from the first report but 1 ms short of it from the second.
  advance(std::chrono::milliseconds(2999));
  EXPECT_EQ(restores(), 0);
  advance(std::chrono::milliseconds(1));
  EXPECT_EQ(restores(), 1);
  EXPECT_EQ(screens->find(1)->current, 10u);
  EXPECT_FALSE(host->displays().settings().originalModes.value_or(DisplayModeMap{}).count("vnc-0"));
  advance(std::chrono::milliseconds(10000));
  EXPECT_EQ(restores(), 1);
}

TEST_F(ControllerTest, ReturningViewerPreventsTheRestore) {
  makeHost();
  changeMode();
  media->onAllSessionsClosed();
  advance(std::chrono::milliseconds(2000));
  // Nothing calls into the controller here, so the pending restore has to find the session through
  // the media service.
  media->sessions.push_back({"s1", false, {}});
  advance(std::chrono::milliseconds(10000));
  EXPECT_EQ(restores(), 0);
  EXPECT_EQ(screens->find(1)->current, 11u);
  EXPECT_FALSE(host->restoreTaskPending());
}

TEST_F(ControllerTest, DeviceTypeFromPowerSupplies) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> supplies;
    const char* want;
  } cases[] = {
      {{}, "desktop"},
      {{{"AC", "Mains"}}, "desktop"},
      {{{"AC", "Mains"}, {"BAT0", "Battery\n"}}, "laptop"},
      {{{"hidpp_battery_0", "Battery"}}, "laptop"},
  };
  for (const auto& c : cases) {
    TempDir root;
    for (auto& [name, type] : c.supplies) writeFile(root.path() / name / "type", type);
    EXPECT_EQ(deviceTypeFromPowerSupply(root.path()), c.want);
  }
  EXPECT_EQ(deviceTypeFromPowerSupply("/nonexistent/power"), "desktop");
}

TEST_F(ControllerTest, UpdateNoticeGoesToEverySession) {
  makeHost();
  media->sessions = {{"a", false, {}}, {"b", true, {}}};
  ASSERT_TRUE(updater.onStateChanged);
  updater.onStateChanged(json{{"current", "1"}, {"state", "idle"}});
  EXPECT_EQ(media->sent, (std::vector<std::string>{
                             R"(a:{"type":"host-update-state","update":{"current":"1","state":"idle"}})",
                             R"(b:{"type":"host-update-state","update":{"current":"1","state":"idle"}})"}));
  host.reset();
  updater.onStateChanged(json::object());  // the controller is gone: nothing happens
}
