// Who sets the engine's round-trip time, in virtual time and in memory: the engine's own ICE agent answered by
// a scripted browser, its events applied as the engine thread applies them, receiver-report RTTs beside them.
#include <gtest/gtest.h>

#include <vector>

#include "ice_harness.h"
#include "rtc/engine.h"
#include "rtc/kitertc.h"

namespace mk::rtc::test {
namespace {

constexpr uint64_t kSecond = 1'000'000;

struct EngineRtt : ::testing::Test {
  void SetUp() override {
    kitertc_config config{};
    config.user = this;
    config.on_target_bitrate = [](void* user, uint32_t bps) { static_cast<EngineRtt*>(user)->reports.push_back(bps); };
    e = kitertc_create(&config);
    ASSERT_NE(e, nullptr);
  }
  void TearDown() override { kitertc_destroy(e); }

  double statsRtt() const {
    kitertc_stats s;
    kitertc_get_stats(e, &s);
    return s.rtt_ms;
  }
  uint16_t playoutDelay() const {
    return e->video_sender->withPacketizer([](const RtpPacketizer& p) { return p.playoutDelay; });
  }
  // The browser answers the host's next round of checks (one address: one check) `rttMs` after it left, at
  // `sentUs`.
  void keepAlive(IceHarness& h, uint64_t sentUs, double rttMs, const SocketAddress& to) {
    e->ice.handleTimeout(sentUs);
    auto checks = h.sent();
    ASSERT_EQ(checks.size(), 1u);
    ASSERT_EQ(h.answer(sentUs + uint64_t(rttMs * kMs), checks[0], to), 0);
    engineApplyIceEvents(e);
  }

  kitertc_engine* e = nullptr;
  std::vector<uint32_t> reports;
};

TEST_F(EngineRtt, IceSetsTheRttOnlyWhileNoneIsKnown) {
  const SocketAddress a = addr("127.0.0.2", 5001);
  IceHarness h(e->ice, {a});
  keepAlive(h, kT0, 12, a);  // the first check round selects a
  EXPECT_DOUBLE_EQ(statsRtt(), 12);
  EXPECT_DOUBLE_EQ(e->pacer.rttMs(), 12);
  EXPECT_EQ(playoutDelay(), 2);

  // Every keep-alive measures again: the playout delay follows, the known RTT stays.
  uint64_t t = kT0;
  const struct {
    const char* what;
    double iceMs;
    double reportMs;  // a receiver report after the check; 0: none
    double knownMs;
    uint16_t playout;
  } steps[] = {
      {"a slower keep-alive", 30, 0, 12, 10},
      {"a receiver report takes over", 30, 50, 50, 10},
      {"a faster keep-alive after it", 8, 0, 50, 2},
      {"and another", 1, 0, 50, 0},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    t += IceAgent::kKeepaliveIntervalUs;
    keepAlive(h, t, s.iceMs, a);
    if (s.reportMs > 0) engineReportRtt(e, t + kSecond, s.reportMs);
    EXPECT_DOUBLE_EQ(statsRtt(), s.knownMs);
    EXPECT_DOUBLE_EQ(e->pacer.rttMs(), s.knownMs);
    EXPECT_EQ(playoutDelay(), s.playout);
  }
  EXPECT_TRUE(reports.empty()) << "no start boost before the session is connected";

  // Connected: a short ICE round trip before any feedback raises the start target, once.
  e->connected.store(1);
  keepAlive(h, t += IceAgent::kKeepaliveIntervalUs, 8, a);
  EXPECT_EQ(reports, std::vector<uint32_t>{12'000'000});
  keepAlive(h, t += IceAgent::kKeepaliveIntervalUs, 8, a);
  EXPECT_EQ(reports.size(), 1u);
  EXPECT_DOUBLE_EQ(statsRtt(), 50);
  e->connected.store(0);
}

TEST_F(EngineRtt, ANewAddressForgetsTheRttOnlyBeforeDtlsConnects) {
  for (bool dtlsConnected : {false, true}) {
    SCOPED_TRACE(dtlsConnected ? "after DTLS connected" : "before DTLS connected");
    TearDown();
    SetUp();
    const SocketAddress a = addr("127.0.0.2", 5001), b = addr("127.0.0.3", 5002);
    IceHarness h(e->ice, {a});
    keepAlive(h, kT0, 12, a);
    ASSERT_DOUBLE_EQ(statsRtt(), 12);
    e->ice.setConnected(dtlsConnected);

    // The browser nominates b. Before DTLS the agent moves at once; afterwards only once a check to b succeeds.
    ASSERT_GT(h.request(kT0 + 100 * kMs, b, true), 0);
    auto out = h.sent();
    engineApplyIceEvents(e);
    if (dtlsConnected) {
      ASSERT_EQ(out.size(), 2u) << "the response and a check to b";
      EXPECT_TRUE(e->ice.hasPending());
      ASSERT_EQ(h.answer(kT0 + 120 * kMs, out[1], b), 0);
      engineApplyIceEvents(e);
      EXPECT_TRUE(e->ice.selected() == b);
      EXPECT_DOUBLE_EQ(statsRtt(), 12) << "the switch keeps what is known";
      EXPECT_DOUBLE_EQ(e->pacer.rttMs(), 12);
      continue;
    }
    EXPECT_TRUE(e->ice.selected() == b);
    EXPECT_DOUBLE_EQ(statsRtt(), 0);
    EXPECT_DOUBLE_EQ(e->pacer.rttMs(), 0);
    // The first check on the new path is the new RTT.
    ASSERT_TRUE(e->ice.sendCheck(kT0 + 200 * kMs, b));
    auto check = h.sent();
    ASSERT_EQ(check.size(), 1u);
    ASSERT_EQ(h.answer(kT0 + 220 * kMs, check[0], b), 0);
    engineApplyIceEvents(e);
    EXPECT_DOUBLE_EQ(statsRtt(), 20);
    EXPECT_DOUBLE_EQ(e->pacer.rttMs(), 20);
  }
}

}  // namespace
}  // namespace mk::rtc::test
