// Wake from sleep as a growth of the suspended time (virtual clock, given source), and the network path as
// the kernel reports it inside a network namespace of this test's own.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <asio/io_context.hpp>

#include <atomic>
#include <cstring>
#include <mutex>

#include "sys/net/path_monitor.h"
#include "sys/wake_monitor.h"
#include "ip_command.h"
#include "test_support.h"

using namespace mk;
using namespace std::chrono_literals;

TEST(WakeMonitor, ReportsEachGrowthOfTheSuspendedTime) {
  asio::io_context ctx;
  VirtualClock clock;
  Nanos suspended = 3s;  // time spent asleep before the monitor started does not count
  sys::WakeMonitor::Options o;
  o.clock = &clock;
  o.suspendedTime = [&] { return suspended; };
  sys::WakeMonitor monitor(o);
  int wakes = 0;
  monitor.start(ctx.get_executor(), [&] { ++wakes; });
  auto step = [&](Nanos d) { test::runVirtual(ctx, clock, [] { return false; }, d); };

  step(10s);
  EXPECT_EQ(wakes, 0);
  suspended += 500ms;  // below the threshold: clock noise
  step(2s);
  EXPECT_EQ(wakes, 0);
  suspended += 40min;
  step(2s);
  EXPECT_EQ(wakes, 1);
  step(10s);
  EXPECT_EQ(wakes, 1) << "one report per sleep";
  suspended += 5s;
  step(2s);
  EXPECT_EQ(wakes, 2);
  monitor.stop();
  suspended += 5s;
  step(10s);
  EXPECT_EQ(wakes, 2);
  EXPECT_FALSE(monitor.running());
}

TEST(WakeMonitor, TheRealSourceIsTheBootClockBeyondTheMonotonicOne) {
  Nanos a = sys::suspendedTimeSinceBoot();
  Nanos b = sys::suspendedTimeSinceBoot();
  EXPECT_GE(a.count(), 0);
  EXPECT_LT(std::chrono::abs(b - a), 1ms) << "no sleep between two looks";
}

TEST(NetworkPathMonitor, FirstReportAndChangesInsideANamespace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
  ASSERT_EQ(unshare(CLONE_NEWNET), 0) << strerror(errno);
  test::TempDir dir;
  auto ip = [&](std::vector<std::string> args) { test::ip(std::move(args), (dir / "ip.log").string()); };
  ip({"link", "set", "lo", "up"});
  // Loopback alone is no path.
  EXPECT_EQ(sys::currentNetworkPathStatus(), sys::NetworkPathStatus::unsatisfied);

  std::mutex mutex;
  std::vector<sys::NetworkPathStatus> reports;
  auto last = [&]() -> std::optional<sys::NetworkPathStatus> {
    std::lock_guard lock(mutex);
    if (reports.empty()) return std::nullopt;
    return reports.back();
  };
  sys::NetworkPathMonitor monitor;
  monitor.start([&](sys::NetworkPathStatus s) {
    std::lock_guard lock(mutex);
    reports.push_back(s);
  });
  ASSERT_TRUE(test::waitUntil([&] { return last().has_value(); }, 10s));
  EXPECT_EQ(*last(), sys::NetworkPathStatus::unsatisfied) << "the first report comes at once";

  ip({"link", "add", "eth5", "type", "veth", "peer", "name", "eth6"});
  ip({"addr", "add", "10.88.0.1/24", "dev", "eth5"});
  ip({"link", "set", "eth6", "up"});
  ip({"link", "set", "eth5", "up"});
  EXPECT_TRUE(test::waitUntil([&] { return last() == sys::NetworkPathStatus::satisfied; }, 10s));

  ip({"link", "set", "eth5", "down"});
  EXPECT_TRUE(test::waitUntil([&] { return last() == sys::NetworkPathStatus::unsatisfied; }, 10s));

  monitor.cancel();
  const size_t count = [&] {
    std::lock_guard lock(mutex);
    return reports.size();
  }();
  ip({"link", "set", "eth5", "up"});
  EXPECT_TRUE(test::waitUntil([] { return sys::currentNetworkPathStatus() == sys::NetworkPathStatus::satisfied; }, 10s));
  std::lock_guard lock(mutex);
  EXPECT_EQ(reports.size(), count) << "nothing after cancel";
}
