#include "hostctl_fixture.h"

using namespace mk;
using namespace mk::test;
using nlohmann::json;

namespace {
struct ControllerTest : ControllerFixture {
  int restores = 0;
  uint64_t restoredAt = 0;
  void hookRestore() {
    host->restoreSavedModes = [this] {
      ++restores;
      restoredAt = clock.nowNs();
    };
  }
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
  hookRestore();
  uint64_t t0 = clock.nowNs();
  media->onAllSessionsClosed();
  advance(std::chrono::milliseconds(1000));
  media->onAllSessionsClosed();
  advance(std::chrono::milliseconds(2999));
  EXPECT_EQ(restores, 0);
  advance(std::chrono::milliseconds(10000));
  EXPECT_EQ(restores, 1);
  EXPECT_EQ(restoredAt - t0, 4'000'000'000ULL);
}

TEST_F(ControllerTest, ReturningViewerPreventsTheRestore) {
  makeHost();
  hookRestore();
  media->onAllSessionsClosed();
  advance(std::chrono::milliseconds(2000));
  media->sessions.push_back({"s1", false, {}});
  advance(std::chrono::milliseconds(10000));
  EXPECT_EQ(restores, 0);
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
