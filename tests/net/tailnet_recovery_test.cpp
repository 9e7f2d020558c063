// The recovery schedule on the virtual clock: delays, retries, joined syncs, generations and stopping.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "net/tailnet_recovery.h"
#include "test_support.h"

using namespace mk;
using namespace std::chrono_literals;

namespace {

struct RecoveryTest : ::testing::Test {
  asio::io_context ctx;
  VirtualClock clock;
  const uint64_t start = clock.nowNs();
  std::vector<double> attempts;  // seconds after the start at which a sync began
  std::function<bool(size_t)> outcome = [](size_t) { return false; };
  Nanos syncTakes = Nanos(0);
  std::shared_ptr<TailnetRecoveryController> rc;

  void SetUp() override {
    TailnetRecoveryController::Options o;
    o.sync = [this]() -> asio::awaitable<bool> {
      attempts.push_back(static_cast<double>(clock.nowNs() - start) / 1e9);
      size_t n = attempts.size();
      if (syncTakes.count() > 0) co_await clock.sleep(syncTakes);
      co_return outcome(n);
    };
    o.sleep = TailnetRecoveryController::defaultSleep(clock);
    o.executor = ctx.get_executor();
    rc = TailnetRecoveryController::create(std::move(o));
  }

  double now() const { return static_cast<double>(clock.nowNs() - start) / 1e9; }
  // Runs the schedule in virtual time up to `t` seconds after the start.
  void runUntil(double t) {
    test::runVirtual(ctx, clock, [] { return false; }, Nanos(static_cast<int64_t>((t - now()) * 1e9)));
    const auto left = static_cast<int64_t>((t - now()) * 1e9);
    if (left > 0) clock.advance(Nanos(left));
    ctx.restart();
    ctx.poll();
  }
  void at(double t, std::function<void()> f) {
    runUntil(t);
    f();
  }
  // A sync request from the owner, started now; its answer lands in `out`.
  void request(std::optional<bool>& out) {
    asio::co_spawn(ctx, rc->requestSync(false), [&out](std::exception_ptr, bool v) { out = v; });
  }
};

}  // namespace

TEST_F(RecoveryTest, FailingSyncsAfterAWakeFollowTheSchedule) {
  rc->handleWake();
  runUntil(200);
  // 2 s after the wake, then six retries 5 s apart, then every 30 s.
  EXPECT_EQ(attempts, (std::vector<double>{2, 7, 12, 17, 22, 27, 32, 62, 92, 122, 152, 182}));
  EXPECT_TRUE(rc->recoveryPending());
}

TEST_F(RecoveryTest, PausesAreMeasuredFromTheEndOfEachAttempt) {
  syncTakes = 1s;
  rc->handleWake();
  runUntil(30);
  EXPECT_EQ(attempts, (std::vector<double>{2, 8, 14, 20, 26}));
}

TEST_F(RecoveryTest, ASuccessEndsTheSchedule) {
  outcome = [](size_t n) { return n == 3; };
  rc->handleWake();
  runUntil(300);
  EXPECT_EQ(attempts, (std::vector<double>{2, 7, 12}));
  EXPECT_FALSE(rc->recoveryPending());
}

TEST_F(RecoveryTest, BurstsCollapseIntoOneScheduleAfterTheLastEvent) {
  outcome = [](size_t) { return true; };
  rc->handleWake();
  at(1, [&] { rc->handleWake(); });
  runUntil(60);
  EXPECT_EQ(attempts, (std::vector<double>{3}));

  attempts.clear();
  at(100, [&] { rc->handleNetworkChange(false); });
  at(100.5, [&] { rc->handleNetworkChange(false); });
  runUntil(200);
  EXPECT_EQ(attempts, (std::vector<double>{101.5}));
}

TEST_F(RecoveryTest, NetworkChangeWithAccessDoesNothing) {
  rc->handleNetworkChange(true);
  runUntil(100);
  EXPECT_TRUE(attempts.empty());
  EXPECT_FALSE(rc->recoveryPending());
}

TEST_F(RecoveryTest, AFailedOwnSyncStartsRetriesByItself) {
  std::optional<bool> answer;
  request(answer);
  runUntil(0);
  EXPECT_EQ(answer, false);
  EXPECT_EQ(attempts, (std::vector<double>{0}));
  runUntil(13);
  EXPECT_EQ(attempts, (std::vector<double>{0, 5, 10}));

  // A success of the owner's own sync ends those retries.
  outcome = [](size_t) { return true; };
  std::optional<bool> second;
  at(14, [&] { request(second); });
  runUntil(100);
  EXPECT_EQ(second, true);
  EXPECT_EQ(attempts, (std::vector<double>{0, 5, 10, 14}));
  EXPECT_FALSE(rc->recoveryPending());
}

TEST_F(RecoveryTest, ARequestWhileASyncRunsJoinsIt) {
  syncTakes = 3s;
  outcome = [](size_t) { return true; };
  std::optional<bool> a, b;
  request(a);
  at(1, [&] { request(b); });
  runUntil(10);
  EXPECT_EQ(a, true);
  EXPECT_EQ(b, true);
  EXPECT_EQ(attempts, (std::vector<double>{0}));

  // A schedule that starts while the owner's sync runs does not count that older sync as its own.
  attempts.clear();
  at(20, [&] { request(a); });
  at(21, [&] { rc->handleNetworkChange(false); });  // its attempt at 22 finds the sync of 20 still running
  runUntil(40);
  EXPECT_EQ(attempts, (std::vector<double>{20, 23}));
}

TEST_F(RecoveryTest, StopEndsEverything) {
  syncTakes = 3s;
  rc->handleWake();
  runUntil(3);  // the first attempt is running
  ASSERT_TRUE(rc->syncRunning());
  rc->stop();
  runUntil(100);
  EXPECT_EQ(attempts, (std::vector<double>{2}));
  EXPECT_FALSE(rc->syncRunning());
  EXPECT_FALSE(rc->recoveryPending());

  rc->handleWake();
  rc->handleNetworkChange(false);
  std::optional<bool> answer;
  request(answer);
  runUntil(200);
  EXPECT_EQ(answer, false);
  EXPECT_EQ(attempts.size(), 1u);
}

TEST_F(RecoveryTest, StopWhileWaitingForTheFirstDelay) {
  rc->handleWake();
  at(1, [&] { rc->stop(); });
  runUntil(100);
  EXPECT_TRUE(attempts.empty());
}
