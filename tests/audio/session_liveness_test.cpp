#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "media/session_liveness.h"
#include "sys/runtime.h"
#include "test_support.h"

using namespace std::chrono_literals;

namespace {

constexpr uint64_t kSecond = 1'000'000'000;

// A scripted session: engine state and counters as functions of the virtual time since start, and
// data-channel activity at given offsets.
struct Script {
  const char* what;
  bool engineConnected;           // engine reports DTLS-SRTP up from the start
  uint64_t reportsUntilNs;        // receiver reports keep arriving until this offset (0: never any)
  uint64_t feedbackUntilNs;       // NACKs keep arriving until this offset (0: never any)
  std::vector<uint64_t> touches;  // data-channel activity offsets
  bool sessionConnected;
  // Expected: ends (and then between minEnd and maxEnd after `lastActivity`), or runs the whole minute.
  bool ends;
  uint64_t lastActivityNs;
  uint64_t minAfterNs, maxAfterNs;
};

}  // namespace

TEST(SessionLiveness, VerdictsOnTheVirtualClock) {
  const Script scripts[] = {
      {"reports stop", true, 20 * kSecond, 0, {}, true, true, 20 * kSecond, 7'500'000'000, 8'500'000'000},
      {"reports stop, input continues", true, 20 * kSecond, 0, {25'300'000'000, 31'700'000'000}, true, true,
       31'700'000'000, 7'500'000'000, 8'500'000'000},
      {"feedback alone keeps it alive after reports", true, 5 * kSecond, 30 * kSecond, {}, true, true,
       30 * kSecond, 7'500'000'000, 8'500'000'000},
      {"never a receiver report", true, 0, 0, {}, true, false, 0, 0, 0},
      {"never a receiver report, only feedback that stops", true, 0, 4 * kSecond, {}, true, false, 0, 0, 0},
      {"never connected", false, 0, 0, {}, false, true, 0, 15 * kSecond, 15 * kSecond},
      {"engine down after the session had connected", false, 0, 0, {}, true, false, 0, 0, 0},
  };
  for (const auto& s : scripts) {
    asio::io_context ctx;
    mk::VirtualClock clock;
    mk::LivenessActivity activity;
    const uint64_t start = clock.nowNs();
    std::optional<uint64_t> endedAt;
    bool taskDone = false;
    size_t nextTouch = 0;
    auto read = [&]() -> std::optional<mk::LivenessSample> {
      const uint64_t t = clock.nowNs() - start;
      // A sample per second; a counter advances on every tick while its stream lasts.
      mk::LivenessSample sample;
      sample.engineConnected = s.engineConnected;
      sample.receiverReports = s.reportsUntilNs == 0 ? 0 : std::min(t, s.reportsUntilNs) / kSecond;
      sample.feedbackCount = s.feedbackUntilNs == 0 ? 0 : std::min(t, s.feedbackUntilNs) / kSecond;
      return sample;
    };
    asio::co_spawn(ctx,
                   mk::runLivenessMonitor(clock, activity, read, [&] { return s.sessionConnected; },
                                          [&] { endedAt = clock.nowNs() - start; }),
                   [&](std::exception_ptr) { taskDone = true; });
    // Data-channel activity arrives between ticks.
    mk::test::runVirtual(ctx, clock, [&] {
      while (nextTouch < s.touches.size() && clock.nowNs() - start + 500'000'000 >= s.touches[nextTouch]) {
        activity.touch(start + s.touches[nextTouch]);
        ++nextTouch;
      }
      return taskDone;
    }, 60s);
    if (s.ends) {
      ASSERT_TRUE(endedAt) << s.what;
      EXPECT_TRUE(taskDone) << s.what;
      EXPECT_GE(*endedAt - s.lastActivityNs, s.minAfterNs) << s.what;
      EXPECT_LE(*endedAt - s.lastActivityNs, s.maxAfterNs) << s.what;
    } else {
      EXPECT_FALSE(endedAt) << s.what << " ended at " << *endedAt;
    }
  }
}

TEST(SessionLiveness, GoneSessionOrCancellationEndsTheTaskWithoutAVerdict) {
  for (bool cancel : {false, true}) {
    asio::io_context ctx;
    mk::MainActor::install(ctx.get_executor());
    mk::VirtualClock clock;
    mk::LivenessActivity activity;
    bool gone = false, ended = false;
    auto task = mk::spawnTask(
        ctx.get_executor(),
        mk::runLivenessMonitor(
            clock, activity,
            [&]() -> std::optional<mk::LivenessSample> {
              if (gone) return std::nullopt;
              return mk::LivenessSample{true, 0, 0};
            },
            [] { return true; }, [&] { ended = true; }),
        "liveness");
    ctx.poll();
    clock.advance(3s);
    ctx.poll();
    EXPECT_FALSE(task.finished());
    if (cancel)
      task.cancel();
    else
      gone = true;
    mk::test::runVirtual(ctx, clock, [&] { return task.finished(); }, 5s);
    EXPECT_TRUE(task.finished()) << (cancel ? "cancelled" : "gone");
    EXPECT_FALSE(ended);
  }
}
