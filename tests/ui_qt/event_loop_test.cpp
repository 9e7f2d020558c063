// The main actor inside Qt's loop: posted handlers, timers and coroutines complete on the main thread, and
// neither a stream of posted handlers nor Qt's own events keep the other side from running.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <QTimer>

#include <chrono>
#include <thread>

#include "qt_display.h"

namespace {

using namespace std::chrono_literals;

TEST(QtMainActor, HandlersTimersAndCoroutinesRunOnTheMainThread) {
  std::string why;
  auto* loop = mk::test::qtLoop(&why);
  if (!loop) GTEST_SKIP() << why;
  const auto mainThread = std::this_thread::get_id();
  mk::Executor ex = loop->executor();

  std::thread::id postedOn, timerOn, coroutineOn;
  asio::post(ex, [&] { postedOn = std::this_thread::get_id(); });
  // A timer of the main actor waits in the loop's io_context; its completion comes back to Qt's thread.
  asio::steady_timer timer(ex, 10ms);
  timer.async_wait([&](std::error_code ec) {
    EXPECT_FALSE(ec);
    timerOn = std::this_thread::get_id();
  });
  bool coroutineDone = false;
  asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
    co_await t.async_wait(asio::use_awaitable);
    coroutineOn = std::this_thread::get_id();
    coroutineDone = true;
  }, asio::detached);

  ASSERT_TRUE(mk::test::runQtUntil([&] { return coroutineDone && timerOn != std::thread::id(); }));
  EXPECT_EQ(postedOn, mainThread);
  EXPECT_EQ(timerOn, mainThread);
  EXPECT_EQ(coroutineOn, mainThread);
}

TEST(QtMainActor, RepostingHandlersDoNotStarveQtAndRunQuits) {
  std::string why;
  auto* loop = mk::test::qtLoop(&why);
  if (!loop) GTEST_SKIP() << why;
  mk::Executor ex = loop->executor();

  // A handler that posts itself again for ever: Qt's timer must still fire in between.
  long rounds = 0;
  bool stop = false;
  std::function<void()> again = [&] {
    if (stop) return;
    ++rounds;
    asio::post(ex, again);
  };
  asio::post(ex, again);
  long roundsWhenTimerFired = -1;
  QTimer::singleShot(30, [&] {
    roundsWhenTimerFired = rounds;
    stop = true;
    loop->quit();
  });
  // The deadline only guards against a hang.
  QTimer::singleShot(20000, [&] { loop->quit(); });
  loop->run();
  EXPECT_GT(roundsWhenTimerFired, 0) << "the posted handlers never ran, or the timer never fired";
}

}  // namespace
