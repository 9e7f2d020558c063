// A bitrate-limit change inside the engine, in memory: the target it reports is what later feedback is
// measured against, so the same target is not reported twice.
#include <gtest/gtest.h>

#include <vector>

#include "rtc/engine.h"
#include "rtc/kitertc.h"
#include "twcc_builder.h"

namespace mk::rtc::test {
namespace {

TEST(EngineLimits, TheTargetReportedForNewLimitsIsTheLastReported) {
  std::vector<uint32_t> reports;
  kitertc_config config{};
  config.user = &reports;
  config.on_target_bitrate = [](void* user, uint32_t bps) { static_cast<std::vector<uint32_t>*>(user)->push_back(bps); };
  kitertc_engine* e = kitertc_create(&config);
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->rate.target_bps, 4'000'000u);

  ASSERT_EQ(kitertc_set_bitrate_limits(e, 0, 2'000'000), 0);
  engineApplyLimits(e);
  EXPECT_EQ(reports, std::vector<uint32_t>{2'000'000});
  EXPECT_EQ(e->rate.last_reported_bps, 2'000'000u);
  kitertc_stats stats;
  kitertc_get_stats(e, &stats);
  EXPECT_EQ(stats.target_bitrate_bps, 2'000'000u);

  // Feedback that leaves the target at the new maximum reports nothing new.
  const uint64_t now = 10'000'000;
  mk::rtc::rateOnPacketSent(&e->rate, 1, now - 30000, 1200, false);
  mk::rtc::rateOnPacketSent(&e->rate, 2, now - 20000, 1200, false);
  auto m = TwccBuilder(1).received(int64_t(now)).received(int64_t(now) + 10000).build();
  uint32_t target = 0;
  EXPECT_EQ(mk::rtc::rateOnFeedback(&e->rate, m.data(), m.size(), now, &target), 0);
  EXPECT_EQ(e->rate.target_bps, 2'000'000u);

  // Limits that leave the target where it is report nothing either.
  ASSERT_EQ(kitertc_set_bitrate_limits(e, 0, 3'000'000), 0);
  engineApplyLimits(e);
  EXPECT_EQ(reports.size(), 1u);
  kitertc_destroy(e);
}

}  // namespace
}  // namespace mk::rtc::test
