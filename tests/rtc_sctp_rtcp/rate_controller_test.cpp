// The send-rate controller on a virtual clock: feedback parsing, the start values, the start boost, and
// scenarios over a simulated bottleneck (a queue of fixed capacity with seeded random loss) whose feedback
// comes from the transport-wide feedback builder.
#include "rtc/rate_controller.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "twcc_builder.h"

namespace mk::rtc::test {
namespace {

std::unique_ptr<mk::rtc::RateController> makeController(uint32_t minBps = 0, uint32_t maxBps = 0) {
  auto rc = std::make_unique<mk::rtc::RateController>();
  mk::rtc::rateInit(rc.get(), minBps, maxBps);
  return rc;
}

TEST(TwccFeedback, ParsesAndRejects) {
  mk::rtc::TwccFeedback fb;
  auto good = TwccBuilder(100).received(64000).lost().received(64000 + 250 * 300).received(64000 + 250 * 301).build();
  ASSERT_EQ(mk::rtc::parseTwcc(good.data(), good.size(), &fb), 0);
  EXPECT_EQ(fb.base_sequence, 100);
  EXPECT_EQ(fb.status_count, 4);
  EXPECT_EQ(fb.reference_time, 1u);
  const uint8_t symbols[] = {1, 0, 2, 1};
  const int32_t deltas[] = {0, 0, 75000, 250};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(fb.symbols[i], symbols[i]) << i;
    EXPECT_EQ(fb.delta_us[i], deltas[i]) << i;
  }
  auto with = [&](std::vector<uint8_t> m, size_t at, uint8_t v) {
    m[at] = v;
    return m;
  };
  // Run-length and one-bit vector chunks.
  std::vector<uint8_t> runs = {0x8F, 205, 0, 6, 0, 0, 0, 1, 0, 0, 0, 2, 0, 10, 0, 20, 0, 0, 0, 0,
                               0x20, 0x07,  // seven received with small deltas
                               0xBF, 0xFF,  // fourteen received (one-bit vector), one past the count
                               1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  runs.resize(24 + 20);
  const struct {
    const char* name;
    std::vector<uint8_t> message;
    int result;
  } cases[] = {
      {"run-length and one-bit vectors", runs, 0},
      {"status count 0", with(with(good, 14, 0), 15, 0), -1},
      {"status count 4097", with(with(good, 14, 0x10), 15, 0x01), -1},
      {"19 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 19), -1},
      {"not format 15", with(good, 0, 0x81), -1},
      {"not transport feedback", with(good, 1, 206), -1},
      {"padding longer than the message", with(with(good, 0, 0xAF), good.size() - 1, 200), -1},
      {"padding of zero", with(with(good, 0, 0xAF), good.size() - 1, 0), -1},
      {"run of length 0", with(with(runs, 20, 0x20), 21, 0x00), -1},
      {"deltas cut short", std::vector<uint8_t>(runs.begin(), runs.begin() + 30), -1},
      {"chunks cut short", std::vector<uint8_t>(runs.begin(), runs.begin() + 22), -1},
  };
  for (const auto& c : cases) EXPECT_EQ(mk::rtc::parseTwcc(c.message.data(), c.message.size(), &fb), c.result) << c.name;
  ASSERT_EQ(mk::rtc::parseTwcc(runs.data(), runs.size(), &fb), 0);
  EXPECT_EQ(fb.status_count, 20);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(fb.symbols[i], 1) << i;
  EXPECT_EQ(fb.delta_us[19], 20 * 250);
}

TEST(RateController, StartValuesAndLimits) {
  const struct {
    uint32_t minBps, maxBps, target, max;
  } cases[] = {
      {300000, 25000000, 4000000, 25000000}, {0, 2000000, 2000000, 2000000}, {0, 0, 4000000, 25000000},
      {5000000, 0, 5000000, 25000000},       {3000000, 1000000, 3000000, 3000000},
  };
  for (const auto& c : cases) {
    auto rc = makeController(c.minBps, c.maxBps);
    EXPECT_EQ(rc->target_bps, c.target) << c.minBps << "/" << c.maxBps;
    EXPECT_EQ(rc->estimate_bps, c.target);
    EXPECT_EQ(rc->max_bps, c.max);
    EXPECT_EQ(rc->loss_cap_bps, c.max);
  }
  auto rc = makeController();
  mk::rtc::rateSetLimits(rc.get(), 0, 1000000);
  EXPECT_EQ(rc->target_bps, 1000000u);
  EXPECT_EQ(rc->min_bps, 300000u);
  mk::rtc::rateSetLimits(rc.get(), 2000000, 0);
  EXPECT_EQ(rc->max_bps, 2000000u);
  EXPECT_EQ(rc->target_bps, 2000000u);
}

TEST(RateController, StartBoostOnShortRoundTrips) {
  const struct {
    double rtt;
    uint32_t maxBps;
    int result;
    uint32_t target;
  } cases[] = {
      {8, 50000000, 1, 18000000}, {8, 25000000, 1, 12000000}, {17, 25000000, 1, 10000000},
      {25, 25000000, 0, 4000000}, {8, 5000000, 1, 5000000},   {0, 25000000, 0, 4000000},
  };
  for (const auto& c : cases) {
    auto rc = makeController(0, c.maxBps);
    EXPECT_EQ(mk::rtc::rateOnRtt(rc.get(), c.rtt), c.result) << c.rtt << " ms, max " << c.maxBps;
    EXPECT_EQ(rc->target_bps, std::min(c.target, rc->max_bps));
  }
}

// A bottleneck link: a FIFO queue drained at `capacityBps` behind a fixed one-way delay, losing packets at
// random; the receiver reports every 50 ms what arrived (and what was lost) since its last report.
struct Scenario {
  struct Phase {
    uint64_t durationUs;
    double capacityBps;
    double loss;
  };
  std::vector<Phase> phases;
};

struct Outcome {
  uint32_t finalTarget = 0;
  uint32_t minTarget = UINT32_MAX;
  uint32_t maxTarget = 0;
  std::vector<uint32_t> targetAtPhaseEnd;
  bool sawOveruseOrDecrease = false;
  int reports = 0;
};

Outcome run(mk::rtc::RateController* rc, const Scenario& s, uint32_t seed) {
  std::mt19937 rng(seed);
  Outcome out;
  constexpr size_t kPacket = 1200;
  constexpr uint64_t kBaseDelay = 20000, kFeedbackEvery = 50000;
  uint64_t now = 10'000'000, nextSend = now, nextFeedback = now + kFeedbackEvery;
  double queueFreeAt = 0;  // µs when the bottleneck finishes its queue
  uint16_t seq = 1;
  struct InFlight {
    uint16_t seq;
    bool lost;
    double arrival;
  };
  std::vector<InFlight> pending;
  for (const auto& phase : s.phases) {
    const uint64_t end = now + phase.durationUs;
    while (now < end) {
      now = std::min(nextSend, nextFeedback);
      if (now == nextSend) {
        mk::rtc::rateOnPacketSent(rc, seq, now, kPacket, false);
        const bool lost = std::uniform_real_distribution<double>(0, 1)(rng) < phase.loss;
        const double start = std::max(queueFreeAt, double(now));
        queueFreeAt = start + kPacket * 8.0 * 1e6 / phase.capacityBps;
        pending.push_back({seq, lost, queueFreeAt + kBaseDelay});
        ++seq;
        nextSend = now + uint64_t(kPacket * 8.0 * 1e6 / std::max<uint32_t>(rc->target_bps, 100000));
      }
      if (now == nextFeedback) {
        nextFeedback += kFeedbackEvery;
        // Everything up to the last packet that has arrived is reported, losses included.
        size_t n = 0;
        for (size_t i = 0; i < pending.size(); ++i)
          if (!pending[i].lost && pending[i].arrival <= double(now)) n = i + 1;
        if (n == 0) continue;
        TwccBuilder b(pending[0].seq);
        for (size_t i = 0; i < n; ++i) {
          if (pending[i].lost) b.lost();
          else b.received(int64_t(pending[i].arrival));
        }
        pending.erase(pending.begin(), pending.begin() + long(n));
        const auto m = b.build();
        uint32_t target = 0;
        const int rcResult = mk::rtc::rateOnFeedback(rc, m.data(), m.size(), now + kBaseDelay, &target);
        EXPECT_GE(rcResult, 0);
        if (rcResult == 1) ++out.reports;
        out.minTarget = std::min(out.minTarget, rc->target_bps);
        out.maxTarget = std::max(out.maxTarget, rc->target_bps);
        if (mk::rtc::rateOveruseOrDecrease(rc)) out.sawOveruseOrDecrease = true;
      }
    }
    out.targetAtPhaseEnd.push_back(rc->target_bps);
  }
  out.finalTarget = rc->target_bps;
  return out;
}

TEST(RateController, Scenarios) {
  const uint64_t s = 1'000'000;
  const struct {
    const char* name;
    Scenario scenario;
    // Expectations on the target at the end of each phase: [low, high].
    std::vector<std::pair<uint32_t, uint32_t>> bounds;
    bool expectDecrease;
  } cases[] = {
      {"steady: ample capacity, no loss", {{{10 * s, 100e6, 0}}}, {{8000000, 25000000}}, false},
      {"over-use: a 2 Mbit/s bottleneck", {{{10 * s, 2e6, 0}}}, {{300000, 2400000}}, true},
      {"loss: 15% random loss", {{{10 * s, 100e6, 0.15}}}, {{300000, 3700000}}, true},
      {"recovery: the bottleneck opens",
       {{{8 * s, 2e6, 0}, {15 * s, 100e6, 0}}},
       {{300000, 2400000}, {5000000, 25000000}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rc = makeController();
    const Outcome o = run(rc.get(), c.scenario, 99);
    ASSERT_EQ(o.targetAtPhaseEnd.size(), c.bounds.size());
    for (size_t i = 0; i < c.bounds.size(); ++i) {
      EXPECT_GE(o.targetAtPhaseEnd[i], c.bounds[i].first) << "phase " << i;
      EXPECT_LE(o.targetAtPhaseEnd[i], c.bounds[i].second) << "phase " << i;
    }
    EXPECT_EQ(o.sawOveruseOrDecrease, c.expectDecrease);
    EXPECT_GT(o.reports, 0);
    EXPECT_GE(o.minTarget, rc->min_bps);
    EXPECT_LE(o.maxTarget, rc->max_bps);
  }
}

// Packets every 10 ms (groups of one); each arrives 1 ms later than the one before relative to its send time.
TEST(RateController, GrowingDelayDrivesOveruseToTheAcknowledgedRate) {
  // The ceiling keeps the estimate near the sending rate (well below it a gentler decrease applies).
  auto rc = makeController(0, 4500000);
  uint64_t now = 10'000'000;
  uint16_t seq = 1;
  const size_t size = 5000;  // 4 Mbit/s at one packet per 10 ms
  int64_t extra = 0;
  bool overuse = false;
  for (int round = 0; round < 200 && !overuse; ++round) {
    TwccBuilder b(seq);
    for (int i = 0; i < 5; ++i) {
      mk::rtc::rateOnPacketSent(rc.get(), seq++, now, size, false);
      b.received(int64_t(now) + 20000 + extra);
      if (round >= 20) extra += 1000;  // steady for 1 s, then the queue grows
      now += 10000;
    }
    const auto m = b.build();
    const double acked = rc->acked_rate;
    const uint32_t before = rc->estimate_bps;
    ASSERT_GE(mk::rtc::rateOnFeedback(rc.get(), m.data(), m.size(), now, nullptr), 0);
    if (rc->rate_state == mk::rtc::kRateDecrease) {
      overuse = true;
      // The acknowledged rate the decision used is the one after this feedback.
      EXPECT_NEAR(rc->estimate_bps, 0.8 * rc->acked_rate, 2.0);
      EXPECT_LT(rc->estimate_bps, 0.8 * before);
      EXPECT_GT(rc->acked_rate, 0.9 * acked);
    }
  }
  EXPECT_TRUE(overuse);
}

TEST(RateController, LossCapFollowsLossFraction) {
  auto rc = makeController();
  uint64_t now = 10'000'000;
  // Two feedback messages of 50: 12 lost of 100.
  uint16_t seq = 1;
  const uint32_t target = rc->target_bps;
  for (int message = 0; message < 2; ++message) {
    TwccBuilder b(seq);
    for (int i = 0; i < 50; ++i) {
      mk::rtc::rateOnPacketSent(rc.get(), seq++, now, 1200, false);
      if (i % 50 < 6) b.lost();
      else b.received(int64_t(now) + 20000);
      now += 1000;
    }
    const auto m = b.build();
    ASSERT_GE(mk::rtc::rateOnFeedback(rc.get(), m.data(), m.size(), now, nullptr), 0);
  }
  EXPECT_DOUBLE_EQ(rc->loss_rate, 0.12);
  EXPECT_NEAR(rc->loss_cap_bps, 0.94 * target, 1.0);
  EXPECT_LE(rc->target_bps, rc->loss_cap_bps);
  EXPECT_TRUE(rc->recently_decreased);
}

TEST(RateController, SmallChangesWithin200msAreNotReported) {
  auto rc = makeController();
  rc->last_reported_bps = rc->target_bps = 4000000;
  rc->reported = true;
  rc->last_report_us = 10'000'000;
  rc->estimate_bps = 4000000;
  // Feedback that makes the estimate grow a little: the decision happens, the report waits.
  uint64_t now = 10'050'000;
  mk::rtc::rateOnPacketSent(rc.get(), 1, now - 30000, 1200, false);
  mk::rtc::rateOnPacketSent(rc.get(), 2, now - 20000, 1200, false);
  rc->has_last_update = true;
  rc->last_update_us = now - 30000;
  auto m = TwccBuilder(1).received(int64_t(now)).received(int64_t(now) + 10000).build();
  uint32_t reported = 0;
  EXPECT_EQ(mk::rtc::rateOnFeedback(rc.get(), m.data(), m.size(), now, &reported), 0);
  EXPECT_GT(rc->target_bps, 4000000u);
  EXPECT_LT(rc->target_bps, 4200000u);
  // After 200 ms the same small difference is reported.
  now = 10'250'000;
  mk::rtc::rateOnPacketSent(rc.get(), 3, now - 10000, 1200, false);
  m = TwccBuilder(3).received(int64_t(now)).build();
  EXPECT_EQ(mk::rtc::rateOnFeedback(rc.get(), m.data(), m.size(), now, &reported), 1);
  EXPECT_EQ(reported, rc->target_bps);
}

}  // namespace
}  // namespace mk::rtc::test
