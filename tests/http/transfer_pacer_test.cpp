/*
 * Checks how a pacer turns reports of pressure into a limit in bytes per second and how that limit
 * spaces transfers. The tests start a session, report pressure, move a virtual clock and then look
 * at the limit, at the start times from delay() or at the sleeps made by pace(). The session has
 * to come first, since pressure without one has no effect. Time moves only when a test or its
 * helper advances the clock, so the expected values are exact to the nanosecond.
 */
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <vector>

#include "sys/transfer_pacer.h"
#include "test_support.h"

using namespace std::chrono_literals;

namespace {

// Milliseconds to the nanoseconds in which the clock counts.
constexpr uint64_t ms(uint64_t n) { return n * 1'000'000; }

// A virtual clock that also records every sleep asked of it.
class RecordingClock final : public mk::Clock {
 public:
  uint64_t nowNs() const override { return virt.nowNs(); }
  std::chrono::system_clock::time_point wallNow() const override { return virt.wallNow(); }
  // Notes the length before waiting, so that a sleep that is cancelled is recorded as well. The
  // waiting itself is left to the virtual clock.
  asio::awaitable<void> sleep(mk::Nanos d) override {
    sleeps.push_back(static_cast<uint64_t>(d.count()));
    co_await virt.sleep(d);
  }
  mk::VirtualClock virt;
  std::vector<uint64_t> sleeps;
};

// The order of the members matters: the pacer is given the clock by reference, so the clock must
// be built first and destroyed last.
struct PacerFixture : ::testing::Test {
  RecordingClock clock;
  mk::HTTPTransferPacer pacer{clock};
  asio::io_context ctx;
  uint64_t t0() const { return clock.nowNs(); }
  void advance(uint64_t ns) { clock.virt.advance(mk::Nanos(ns)); }
};

}  // namespace

TEST_F(PacerFixture, WithoutLiveSessionNothingIsPaced) {
  pacer.reportPressure();
  EXPECT_EQ(pacer.bytesPerSecond(), 0u);
  // A delay of 0 means the transfer may go now, here even for 2^40 bytes.
  for (int64_t n : {int64_t(1), int64_t(65536), int64_t(1) << 40}) EXPECT_EQ(pacer.delay(n), 0u);
}

TEST_F(PacerFixture, FirstPressureSpacesTransfersAtTwoMebibytesPerSecond) {
  pacer.sessionDidStart();
  pacer.reportPressure();
  EXPECT_EQ(pacer.bytesPerSecond(), 2097152u);
  const uint64_t now = t0();
  // 65536 bytes take 31.25 ms at the limit, less the 20 ms burst allowance.
  EXPECT_EQ(pacer.delay(65536), now + 11'250'000);
  // delay() returns a time on the clock, not a duration, and reserves the span it covers: 11.25 +
  // 31.25 = 42.5 ms. The third call adds another 31.25, which shows that the calls with 0 and -5
  // took nothing.
  EXPECT_EQ(pacer.delay(65536), now + 42'500'000);
  // Counts below one byte are never delayed and reserve nothing.
  EXPECT_EQ(pacer.delay(0), 0u);
  EXPECT_EQ(pacer.delay(-5), 0u);
  EXPECT_EQ(pacer.delay(65536), now + 73'750'000);
}

TEST_F(PacerFixture, CutsAreSpacedByHalfASecondAndStopAtTheFloor) {
  struct Step {
    uint64_t afterMs;  // since the previous report
    uint64_t limit;
  };
  // The half second runs from the last cut, not from the last report. The report at 100 ms is
  // ignored, the one at 600 ms halves the limit, 499 ms later is too early, and 101 ms more makes
  // 600 and halves it again. 524288 is the floor.
  const std::vector<Step> steps = {
      {0, 2097152}, {100, 2097152}, {500, 1048576}, {499, 1048576}, {101, 524288}, {600, 524288}, {600, 524288},
  };
  pacer.sessionDidStart();
  for (const auto& s : steps) {
    advance(ms(s.afterMs));
    pacer.reportPressure();
    EXPECT_EQ(pacer.bytesPerSecond(), s.limit) << "after " << s.afterMs << " ms";
  }
}

TEST_F(PacerFixture, RampsByHalfEverySecondAfterQuietTimeAndLiftsAtEightSeconds) {
  pacer.sessionDidStart();
  pacer.reportPressure();
  const uint64_t pressure = t0();
  struct Probe {
    uint64_t atMs;  // since the pressure report
    uint64_t limit;
  };
  // The limit grows by half at 2 s and at each full second after it: 2097152, 3145728, 4718592 and
  // so on. At 8 s it is lifted, which reads as 0.
  const std::vector<Probe> probes = {
      {1999, 2097152},  {2000, 3145728},  {2999, 3145728},  {3000, 4718592},   {4000, 7077888},
      {6000, 15925248}, {7000, 23887872}, {7999, 23887872}, {8000, 0},
  };
  for (const auto& p : probes) {
    // The probe times count from the pressure report, so the clock moves by the difference, such
    // as 1 ms from 1999 to 2000.
    advance(pressure + ms(p.atMs) - t0());
    // Asking for a delay is what applies the ramp steps that are due; reading the limit alone does
    // not.
    pacer.delay(1);
    EXPECT_EQ(pacer.bytesPerSecond(), p.limit) << "at " << p.atMs << " ms";
  }
  EXPECT_EQ(pacer.delay(1 << 20), 0u);
}

TEST_F(PacerFixture, RampStepsAreAppliedLazilyInOneGo) {
  pacer.sessionDidStart();
  pacer.reportPressure();
  advance(ms(5500));
  EXPECT_EQ(pacer.bytesPerSecond(), 2097152u);  // nobody asked yet
  pacer.delay(1);
  EXPECT_EQ(pacer.bytesPerSecond(), 10616832u);  // four steps: at 2, 3, 4 and 5 s
  advance(ms(500));
  pacer.delay(1);
  // The step due at 6 s comes on time, although the earlier ones were applied at 5.5 s: late
  // application does not shift the schedule.
  EXPECT_EQ(pacer.bytesPerSecond(), 15925248u);
}

TEST_F(PacerFixture, PressureDuringRampCutsAndRestartsQuietTime) {
  pacer.sessionDidStart();
  pacer.reportPressure();
  advance(ms(3000));
  pacer.delay(1);
  ASSERT_EQ(pacer.bytesPerSecond(), 4718592u);
  // A ramp step counts as a change of the limit: pressure right after it does not cut yet.
  pacer.reportPressure();
  EXPECT_EQ(pacer.bytesPerSecond(), 4718592u);
  advance(ms(500));
  pacer.reportPressure();
  // Half a second after the step at 3 s the cut is allowed again: 4718592 / 2 = 2359296.
  EXPECT_EQ(pacer.bytesPerSecond(), 2359296u);
  advance(ms(1999));
  pacer.delay(1);
  EXPECT_EQ(pacer.bytesPerSecond(), 2359296u);
  advance(ms(1));
  pacer.delay(1);
  // The two quiet seconds count from the cut, and the ramp goes on from the reduced limit: 2359296
  // * 1.5 = 3538944.
  EXPECT_EQ(pacer.bytesPerSecond(), 3538944u);
}

TEST_F(PacerFixture, IdleTransferGetsTwentyMillisecondsOfBurst) {
  pacer.sessionDidStart();
  pacer.reportPressure();
  advance(ms(1500));  // long after any earlier transfer, still within the quiet time
  // 41943 bytes are just under 20 ms at 2 MiB/s: admitted at once; the next byte must wait.
  EXPECT_EQ(pacer.delay(41943), 0u);
  // The 100 bytes bring the total to about 20.05 ms, just over the allowance, so the start time
  // lies slightly in the future.
  EXPECT_GT(pacer.delay(100), t0());
}

TEST_F(PacerFixture, EndingLastSessionLiftsPacingAndExtraEndsAreIgnored) {
  pacer.sessionDidStart();
  pacer.sessionDidStart();
  pacer.reportPressure();
  pacer.sessionDidEnd();
  EXPECT_EQ(pacer.bytesPerSecond(), 2097152u);
  pacer.sessionDidEnd();
  EXPECT_EQ(pacer.bytesPerSecond(), 0u);
  EXPECT_EQ(pacer.delay(1 << 20), 0u);
  pacer.sessionDidEnd();  // no session left: ignored
  // Had the extra end taken the count below zero, this start would bring it back to zero at most
  // and the pressure would be ignored.
  pacer.sessionDidStart();
  pacer.reportPressure();
  EXPECT_EQ(pacer.bytesPerSecond(), 2097152u);  // one session is live again
}

TEST_F(PacerFixture, AbsurdByteCountIsSpacedByAQuarterSecond) {
  pacer.sessionDidStart();
  pacer.reportPressure();
  const uint64_t now = t0();
  // This count times 10^9 just exceeds 2^64, so its duration cannot be computed in 64 bits. A
  // fixed 250 ms is reserved instead, which puts the start at now + 230 ms, and the next one 250
  // ms later.
  EXPECT_EQ(pacer.delay(18446744074), now - ms(20) + ms(250));
  EXPECT_EQ(pacer.delay(INT64_MAX), now - ms(20) + ms(500));
}

TEST_F(PacerFixture, PaceSleepsInSlicesOfAtMostAQuarterSecond) {
  pacer.sessionDidStart();
  pacer.reportPressure();
  const uint64_t start = t0();
  bool done = false;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    co_await pacer.pace(2097152);  // one second at the limit, less the burst allowance
    done = true;
  }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  ASSERT_TRUE(mk::test::runVirtual(ctx, clock.virt, [&] { return done; }));
  EXPECT_EQ(t0() - start, ms(980));
  // Three full slices and the rest: 3 * 250 + 230 = 980 ms.
  EXPECT_EQ(clock.sleeps, (std::vector<uint64_t>{ms(250), ms(250), ms(250), ms(230)}));
}

TEST_F(PacerFixture, PaceReturnsAtOnceWhenNotPacedOrBelowOneMillisecond) {
  bool done = false;
  auto run = [&](int64_t n) {
    done = false;
    asio::co_spawn(ctx, [&, n]() -> asio::awaitable<void> {
      co_await pacer.pace(n);
      done = true;
    }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
    // A context that has run out of work stays stopped until restart(). poll() then runs what is
    // ready without blocking, so `done` shows whether pace() finished without waiting for the
    // clock.
    ctx.restart();
    ctx.poll();
  };
  run(1 << 20);
  EXPECT_TRUE(done);
  pacer.sessionDidStart();
  pacer.reportPressure();
  // The 2000 bytes beyond the allowance take 2000 / 2097152 s, under the one millisecond from
  // which pace() sleeps.
  run(41943 + 2000);  // about 0.95 ms past the allowance
  EXPECT_TRUE(done);
  EXPECT_TRUE(clock.sleeps.empty());
}

TEST_F(PacerFixture, EndOfLastSessionFreesWaitingTransferWithinAQuarterSecond) {
  pacer.sessionDidStart();
  pacer.reportPressure();
  bool done = false;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    co_await pacer.pace(int64_t(20) << 20);  // ten seconds at the limit
    done = true;
  }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  ctx.poll();
  // Past the first slice of 250 ms, so the session ends in the middle of a later one.
  advance(ms(300));
  ctx.poll();
  ASSERT_FALSE(done);
  const uint64_t ended = t0();
  pacer.sessionDidEnd();
  ASSERT_TRUE(mk::test::runVirtual(ctx, clock.virt, [&] { return done; }));
  // An upper bound, because the slice in progress may still run to its end.
  EXPECT_LE(t0() - ended, ms(250));
}

TEST_F(PacerFixture, CancelledPaceThrowsAtOnce) {
  pacer.sessionDidStart();
  pacer.reportPressure();
  asio::cancellation_signal cancel;
  std::exception_ptr error;
  bool finished = false;
  // The signal reaches the coroutine through the slot bound to its completion handler, which also
  // stores the exception for the checks below.
  asio::co_spawn(ctx, pacer.pace(int64_t(20) << 20),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                   finished = true;
                   error = e;
                 }));
  ctx.poll();
  ASSERT_FALSE(finished);
  const uint64_t before = t0();
  cancel.emit(asio::cancellation_type::all);
  ctx.restart();
  ctx.poll();
  ASSERT_TRUE(finished);
  // The clock has not moved, so the cancellation ended the wait and not the end of a slice.
  EXPECT_EQ(t0(), before);
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const asio::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
}

TEST(TransferPacerShared, IsOneInstance) {
  EXPECT_EQ(&mk::HTTPTransferPacer::shared(), &mk::HTTPTransferPacer::shared());
}
