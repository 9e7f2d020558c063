#include <asio/io_context.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "sys/clock.h"
#include "sys/runtime.h"
#include "sys/timeout.h"
#include "test_support.h"

using namespace std::chrono_literals;
using mk::test::runVirtual;

TEST(VirtualClock, SleepersWakeInDeadlineOrderOnlyWhenTimeReachesThem) {
  asio::io_context ctx;
  mk::VirtualClock clock;
  std::vector<int> order;
  auto sleeper = [&](int id, mk::Nanos d) -> asio::awaitable<void> {
    co_await clock.sleep(d);
    order.push_back(id);
  };
  asio::co_spawn(ctx, sleeper(3, 300ms), asio::detached);
  asio::co_spawn(ctx, sleeper(1, 100ms), asio::detached);
  asio::co_spawn(ctx, sleeper(2, 200ms), asio::detached);
  ctx.poll();
  EXPECT_EQ(clock.sleeperCount(), 3u);
  clock.advance(99ms);
  ctx.poll();
  EXPECT_TRUE(order.empty());
  clock.advance(1ms);
  ctx.poll();
  EXPECT_EQ(order, std::vector<int>({1}));
  clock.advance(500ms);
  ctx.poll();
  EXPECT_EQ(order, std::vector<int>({1, 2, 3}));
  EXPECT_EQ(clock.sleeperCount(), 0u);
}

TEST(VirtualClock, ZeroSleepCompletesWithoutAdvancing) {
  asio::io_context ctx;
  mk::VirtualClock clock;
  bool done = false;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    co_await clock.sleep(0ns);
    done = true;
  }, asio::detached);
  ctx.poll();
  EXPECT_TRUE(done);
}

TEST(VirtualClock, WallTimeFollowsMonotonicTime) {
  mk::VirtualClock clock;
  auto w0 = clock.wallNow();
  clock.advance(2500ms);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(clock.wallNow() - w0).count(), 2500);
}

TEST(Task, CancelInterruptsASleepAndTheTaskEnds) {
  asio::io_context ctx;
  mk::VirtualClock clock;
  bool aborted = false;
  // A coroutine lambda's captures live in the closure, so the closure must outlive the task.
  auto body = [&]() -> asio::awaitable<void> {
    try {
      co_await clock.sleep(10s);
    } catch (const asio::system_error& e) {
      aborted = e.code() == asio::error::operation_aborted;
      throw;
    }
  };
  auto task = mk::spawnTask(ctx.get_executor(), body());
  ctx.poll();
  EXPECT_FALSE(task.finished());
  task.cancel();
  ctx.poll();
  EXPECT_TRUE(aborted);
  EXPECT_TRUE(task.finished());
  EXPECT_EQ(clock.sleeperCount(), 0u);
}

TEST(Timeout, OperationFinishingFirstWins) {
  asio::io_context ctx;
  mk::VirtualClock clock;
  std::optional<std::optional<int>> got;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    auto op = [&]() -> asio::awaitable<int> {
      co_await clock.sleep(1s);
      co_return 7;
    };
    auto awaited = op();
    got = co_await mk::withTimeout<int>(clock, 2s, std::move(awaited));
  }, asio::detached);
  ASSERT_TRUE(runVirtual(ctx, clock, [&] { return got.has_value(); }));
  EXPECT_EQ(*got, std::optional<int>(7));
  EXPECT_EQ(clock.sleeperCount(), 0u);  // the losing sleep was cancelled
}

TEST(Timeout, TimeOutFirstGivesNothing) {
  asio::io_context ctx;
  mk::VirtualClock clock;
  std::optional<std::optional<int>> got;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    auto op = [&]() -> asio::awaitable<int> {
      co_await clock.sleep(5s);
      co_return 7;
    };
    auto awaited = op();
    got = co_await mk::withTimeout<int>(clock, 2s, std::move(awaited));
  }, asio::detached);
  ASSERT_TRUE(runVirtual(ctx, clock, [&] { return got.has_value(); }));
  EXPECT_EQ(*got, std::nullopt);
  EXPECT_EQ(clock.nowNs() - mk::VirtualClock().nowNs(), 2'000'000'000u);
}

// A callback answered late, twice, or from another thread still resumes the waiter exactly once.
TEST(Timeout, CallbackResumesExactlyOnce) {
  struct Case {
    const char* name;
    bool answerBeforeTimeout;
    int answers;
  };
  for (const Case& c : {Case{"answered", true, 1}, Case{"answered twice", true, 2},
                        Case{"late answer", false, 1}, Case{"never answered", false, 0}}) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    mk::VirtualClock clock;
    std::function<void(int)> resume;
    int resumed = 0;
    std::optional<int> value;
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
      std::function<void(std::function<void(int)>)> start = [&](std::function<void(int)> r) { resume = r; };
      value = co_await mk::awaitCallback<int>(clock, 200ms, std::move(start));
      ++resumed;
    }, asio::detached);
    ctx.poll();
    ASSERT_TRUE(resume);
    if (c.answerBeforeTimeout) {
      for (int i = 0; i < c.answers; ++i) {
        std::thread([&, i] { resume(40 + i); }).join();
      }
    }
    runVirtual(ctx, clock, [&] { return resumed > 0; });
    if (!c.answerBeforeTimeout)
      for (int i = 0; i < c.answers; ++i) resume(99);
    ctx.restart();
    ctx.poll();
    EXPECT_EQ(resumed, 1);
    if (c.answerBeforeTimeout)
      EXPECT_EQ(value, std::optional<int>(40));
    else
      EXPECT_EQ(value, std::nullopt);
  }
}

TEST(SerialQueue, RunsJobsOneAtATimeInOrder) {
  auto q = mk::makeSerialQueue("test");
  std::vector<int> seen;
  std::atomic<int> active{0};
  std::atomic<bool> overlap{false};
  std::promise<void> done;
  for (int i = 0; i < 200; ++i) {
    asio::post(q, [&, i] {
      if (active.fetch_add(1) != 0) overlap = true;
      seen.push_back(i);
      active.fetch_sub(1);
      if (i == 199) done.set_value();
    });
  }
  done.get_future().wait();
  EXPECT_FALSE(overlap);
  ASSERT_EQ(seen.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[i], i);
}
