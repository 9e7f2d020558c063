// The ICE agent against a scripted browser, in virtual time: check rounds, selection, nominated switches,
// consent and the tailnet-only rule.
#include <gtest/gtest.h>

#include <vector>

#include "ice_harness.h"

using mk::rtc::IceAgent;
using mk::rtc::IceEventType;
using mk::rtc::SocketAddress;
using namespace mk::rtc::test;

namespace {

// An agent of its own with the scripted browser; the agent is a base so that it exists before the harness.
struct OwnAgent {
  IceAgent own;
};
struct Harness : OwnAgent, IceHarness {
  explicit Harness(std::vector<SocketAddress> candidates = {}) : IceHarness(own, std::move(candidates)) {}
};

}  // namespace

TEST(IceAgent, ChecksEveryCandidateUntilConnectedThenKeepsTheSelectedAlive) {
  const SocketAddress a = addr("127.0.0.2", 5001), b = addr("127.0.0.3", 5002);
  Harness h({a, b});
  h.agent.handleTimeout(kT0);
  auto round1 = h.sent();
  ASSERT_EQ(round1.size(), 2u);
  EXPECT_TRUE(round1[0].to == a);
  EXPECT_TRUE(round1[1].to == b);
  h.agent.handleTimeout(kT0 + 49 * kMs);
  EXPECT_TRUE(h.sent().empty());
  h.agent.handleTimeout(kT0 + 50 * kMs);
  auto round2 = h.sent();
  ASSERT_EQ(round2.size(), 2u);

  // The second round's check to b comes back 12 ms later.
  EXPECT_EQ(h.answer(kT0 + 62 * kMs, round2[1], b), 0);
  auto ev = h.events();
  EXPECT_TRUE(Harness::has(ev, IceEventType::kSelected));
  EXPECT_TRUE(Harness::has(ev, IceEventType::kConnected));
  ASSERT_TRUE(Harness::has(ev, IceEventType::kRtt));
  for (const auto& e : ev) {
    if (e.type == IceEventType::kRtt) {
      EXPECT_DOUBLE_EQ(e.rttMs, 12.0);
    }
  }
  EXPECT_TRUE(h.agent.iceConnected());
  EXPECT_TRUE(h.agent.selected() == b);
  EXPECT_EQ(h.agent.nextTimeoutUs(), kT0 + 50 * kMs + IceAgent::kKeepaliveIntervalUs);

  // A late answer to the first round from a gives no switch: only b is selected.
  EXPECT_EQ(h.answer(kT0 + 70 * kMs, round1[0], a), 0);
  EXPECT_TRUE(h.agent.selected() == b);

  h.agent.handleTimeout(kT0 + 100 * kMs);
  EXPECT_TRUE(h.sent().empty());
  h.agent.handleTimeout(kT0 + 50 * kMs + IceAgent::kKeepaliveIntervalUs);
  auto keepalive = h.sent();
  ASSERT_EQ(keepalive.size(), 1u);
  EXPECT_TRUE(keepalive[0].to == b);
}

TEST(IceAgent, BrowserRequestsAreAnsweredAndTheFirstSelects) {
  const SocketAddress a = addr("127.0.0.2", 5001), b = addr("127.0.0.3", 5002);
  Harness h;
  ASSERT_GT(h.request(kT0, a, /*useCandidate=*/true), 0);
  auto out = h.sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].to == a);
  EXPECT_TRUE(h.agent.selected() == a);
  EXPECT_TRUE(h.agent.nominated());
  EXPECT_TRUE(Harness::has(h.events(), IceEventType::kConnected));

  // A plain check from another address is answered but moves nothing.
  ASSERT_GT(h.request(kT0 + kMs, b, false), 0);
  ASSERT_EQ(h.sent().size(), 1u);
  EXPECT_TRUE(h.agent.selected() == a);
  EXPECT_FALSE(h.agent.hasPending());
}

TEST(IceAgent, NominatedSwitchMovesOnlyAfterACheckSucceeds) {
  const SocketAddress a = addr("127.0.0.2", 5001), b = addr("127.0.0.3", 5002);
  Harness h;
  ASSERT_GT(h.request(kT0, a, true), 0);
  h.sent();
  h.events();

  ASSERT_GT(h.request(kT0 + 10 * kMs, b, true), 0);
  auto out = h.sent();
  ASSERT_EQ(out.size(), 2u);  // the response to b and our check to b
  EXPECT_TRUE(out[1].to == b);
  EXPECT_TRUE(h.agent.selected() == a);
  EXPECT_TRUE(h.agent.hasPending());
  EXPECT_TRUE(h.events().empty());

  // While the switch is pending both addresses are checked every 50 ms.
  h.agent.handleTimeout(kT0 + 20 * kMs);
  EXPECT_EQ(h.sent().size(), 2u);

  EXPECT_EQ(h.answer(kT0 + 30 * kMs, out[1], b), 0);
  EXPECT_TRUE(h.agent.selected() == b);
  EXPECT_FALSE(h.agent.hasPending());
  EXPECT_TRUE(Harness::has(h.events(), IceEventType::kSelected));
}

TEST(IceAgent, UnnominatedSelectionFollowsTheFirstNomination) {
  const SocketAddress a = addr("127.0.0.2", 5001), b = addr("127.0.0.3", 5002);
  Harness h;
  ASSERT_GT(h.request(kT0, a, false), 0);
  EXPECT_FALSE(h.agent.nominated());
  ASSERT_GT(h.request(kT0 + kMs, b, true), 0);
  EXPECT_TRUE(h.agent.selected() == b);
  EXPECT_TRUE(h.agent.nominated());
  EXPECT_FALSE(h.agent.hasPending());
}

TEST(IceAgent, Forbidden403EndsTheSessionOnlyFromTheSelectedAddress) {
  const SocketAddress a = addr("127.0.0.2", 5001), b = addr("127.0.0.3", 5002);
  Harness h;
  ASSERT_GT(h.request(kT0, a, true), 0);
  ASSERT_GT(h.request(kT0 + kMs, b, true), 0);
  auto out = h.sent();
  ASSERT_EQ(out.size(), 3u);
  h.events();
  // 403 from the pending address cancels the switch.
  EXPECT_EQ(h.error(kT0 + 2 * kMs, out[2], b, 403), 0);
  EXPECT_FALSE(h.agent.hasPending());
  EXPECT_FALSE(Harness::has(h.events(), IceEventType::kDisconnect));
  // Another error code from the selected address changes nothing; 403 ends the session.
  h.agent.handleTimeout(kT0 + 3 * kMs);
  auto keepalive = h.sent();
  ASSERT_EQ(keepalive.size(), 1u);
  EXPECT_EQ(h.error(kT0 + 4 * kMs, keepalive[0], a, 487), 0);
  EXPECT_FALSE(Harness::has(h.events(), IceEventType::kDisconnect));
  h.agent.sendCheck(kT0 + 5 * kMs, a);
  auto check = h.sent();
  ASSERT_EQ(check.size(), 1u);
  EXPECT_EQ(h.error(kT0 + 6 * kMs, check[0], a, 403), 0);
  EXPECT_TRUE(Harness::has(h.events(), IceEventType::kDisconnect));
}

TEST(IceAgent, ConsentLapsesThirtySecondsAfterTheLastResponse) {
  const SocketAddress a = addr("127.0.0.2", 5001);
  Harness h({a});
  h.agent.handleTimeout(kT0);
  auto out = h.sent();
  EXPECT_EQ(h.answer(kT0 + kMs, out[0], a), 0);
  h.agent.setConnected(true);
  h.events();
  h.agent.handleTimeout(kT0 + kMs + IceAgent::kConsentTimeoutUs);
  EXPECT_FALSE(Harness::has(h.events(), IceEventType::kDisconnect));
  h.agent.handleTimeout(kT0 + kMs + IceAgent::kConsentTimeoutUs + 1);
  auto ev = h.events();
  int disconnects = 0;
  for (const auto& e : ev) disconnects += e.type == IceEventType::kDisconnect;
  EXPECT_EQ(disconnects, 1);
  h.agent.handleTimeout(kT0 + 2 * IceAgent::kConsentTimeoutUs);
  EXPECT_FALSE(Harness::has(h.events(), IceEventType::kDisconnect));
}

TEST(IceAgent, TailnetOnlyAnswersOnlyTailscaleAddresses) {
  Harness h;
  h.agent.setTailnetOnly(true);
  EXPECT_EQ(h.request(kT0, addr("192.168.1.10", 5000), true), 0);
  EXPECT_TRUE(h.sent().empty());
  EXPECT_TRUE(h.agent.selected().empty());
  EXPECT_GT(h.request(kT0, addr("100.100.1.1", 5000), true), 0);
  EXPECT_EQ(h.sent().size(), 1u);
  EXPECT_EQ(h.agent.select(addr("192.168.1.10", 5000)), -1);
  EXPECT_FALSE(h.agent.sendCheck(kT0, addr("192.168.1.10", 5000)));
}
