/*
 * Exercises the gate for Direct connections: a configuration of switch, port and token, a token
 * check that returns a verdict, a cookie check against the same token, and failures counted per
 * client address. Time comes from a virtual clock, so the failure window moves just when a test
 * advances it. Configuring replaces the token and forgets the failures, so a test that builds up
 * failures must not configure again until it wants them gone.
 */
#include "http/direct_admission.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace mk;
using namespace std::chrono_literals;
using Verdict = DirectAdmission::Verdict;

namespace {

constexpr const char* kToken = "tok-3f9a";

struct DirectAdmissionTest : ::testing::Test {
  // The clock stands before admission because members are built in this order and admission is
  // constructed with it.
  VirtualClock clock;
  DirectAdmission admission{clock};
  DirectAdmissionTest() { admission.configure({true, 9000, kToken}); }

  // Fails `n` times from `client`, each refused.
  void fail(const std::string& client, int n) {
    // The limit is five failures and the fifth is still answered refused, so n must not exceed
    // what is left of it; a further call would return rateLimited and fail here. A failed ASSERT
    // leaves only this helper, not the calling test.
    for (int i = 0; i < n; ++i) ASSERT_EQ(admission.checkToken(client, "wrong"), Verdict::refused) << i;
  }
};

}  // namespace

TEST_F(DirectAdmissionTest, TokenChecks) {
  struct Case {
    const char* name;
    DirectNetworkConfig config;
    std::string presented;
    Verdict expected;
  } cases[] = {
      {"the token in force", {true, 9000, kToken}, kToken, Verdict::admitted},
      {"a wrong token", {true, 9000, kToken}, "tok-3f9b", Verdict::refused},
      {"a prefix of the token", {true, 9000, kToken}, "tok-3f9", Verdict::refused},
      {"the token and more", {true, 9000, kToken}, std::string(kToken) + "x", Verdict::refused},
      {"an empty token", {true, 9000, kToken}, "", Verdict::refused},
      {"the right token while switched off", {false, 9000, kToken}, kToken, Verdict::refused},
      {"nothing while no token exists", {true, 9000, ""}, "", Verdict::refused},
  };
  for (const auto& c : cases) {
    // Configuring before each check also clears the count, so wrong tokens from earlier rows don't
    // add up for the shared address. In the last row both tokens are empty and would compare
    // equal, so a missing token has to be refused in its own right.
    admission.configure(c.config);
    EXPECT_EQ(admission.checkToken("192.168.1.9", c.presented), c.expected) << c.name;
  }
}

TEST_F(DirectAdmissionTest, OpenOnlyWhenOnWithAToken) {
  EXPECT_TRUE(admission.isOpen());
  admission.configure({false, 9000, kToken});
  EXPECT_FALSE(admission.isOpen());
  // Being switched on is not enough; without a token the gate stays closed.
  admission.configure({true, 9000, ""});
  EXPECT_FALSE(admission.isOpen());
}

TEST_F(DirectAdmissionTest, Cookies) {
  const std::string good = std::string("mk_direct=") + kToken;
  // The header is split at semicolons, spaces around a piece are dropped and the name must match
  // whole. The first mk_direct settles the result, so "mk_direct=old" followed by the right cookie
  // is refused.
  struct Case {
    const char* name;
    std::optional<std::string> header;
    bool accepted;
  } cases[] = {
      {"no Cookie header", std::nullopt, false},
      {"the cookie alone", good, true},
      {"among others, with spaces", "theme=dark;  " + good + " ; lang=en", true},
      {"a wrong value", "mk_direct=tok-3f9b", false},
      {"an empty value", "mk_direct=", false},
      {"another name with the token", std::string("mk_directx=") + kToken, false},
      {"the first mk_direct decides", "mk_direct=old; " + good, false},
      {"pieces without a value are skipped", "flag; " + good, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(admission.cookieAccepted(c.header ? &*c.header : nullptr), c.accepted) << c.name;

  // A rotated token retires the old cookie.
  admission.configure({true, 9000, "rotated"});
  EXPECT_FALSE(admission.cookieAccepted(&good));
  // With no token nothing is accepted, not even an empty cookie.
  admission.configure({false, 9000, ""});
  const std::string empty = "mk_direct=";
  EXPECT_FALSE(admission.cookieAccepted(&empty));
}

TEST_F(DirectAdmissionTest, CookieForIsWhatTheCheckAccepts) {
  // The Set-Cookie text is fed back as if it were a Cookie header. That works because the name and
  // value come first and the attributes are passed over as other pieces.
  const std::string header = DirectAdmission::cookieFor(kToken);
  EXPECT_EQ(header, std::string("mk_direct=") + kToken + "; HttpOnly; SameSite=Lax; Path=/");
  EXPECT_TRUE(admission.cookieAccepted(&header));
}

TEST_F(DirectAdmissionTest, FailureWindowOpensAndCloses) {
  const std::string client = "192.168.1.9";
  // Four failures leave one attempt, and the fifth closes the gate for this address.
  fail(client, DirectAdmission::kFailureLimit - 1);
  EXPECT_FALSE(admission.isRateLimited(client)) << "one attempt is still left";
  fail(client, 1);
  EXPECT_TRUE(admission.isRateLimited(client));
  EXPECT_EQ(admission.checkToken(client, kToken), Verdict::rateLimited) << "even the right token waits";
  EXPECT_FALSE(admission.isRateLimited("192.168.1.10")) << "other addresses are unaffected";

  // The window slides: each failure counts for 60 s from when it happened.
  clock.advance(59s);
  EXPECT_TRUE(admission.isRateLimited(client));
  clock.advance(1s);
  // A failure exactly 60 s old no longer counts; at 59 s it still did.
  EXPECT_FALSE(admission.isRateLimited(client));
  EXPECT_EQ(admission.checkToken(client, kToken), Verdict::admitted);
}

TEST_F(DirectAdmissionTest, OlderFailuresLeaveTheWindowOneByOne) {
  const std::string client = "192.168.1.9";
  fail(client, 2);
  clock.advance(30s);
  // Two failures at 0 s and three at 30 s make five. At 60 s the first two drop out and leave
  // three, so two more close the gate again.
  fail(client, 3);
  EXPECT_TRUE(admission.isRateLimited(client));
  clock.advance(30s);  // the first two are 60 s old now
  EXPECT_FALSE(admission.isRateLimited(client));
  fail(client, 2);
  EXPECT_TRUE(admission.isRateLimited(client));
}

TEST_F(DirectAdmissionTest, SuccessOrANewConfigurationForgetsFailures) {
  const std::string client = "192.168.1.9";
  fail(client, DirectAdmission::kFailureLimit - 1);
  EXPECT_EQ(admission.checkToken(client, kToken), Verdict::admitted);
  // Without the reset, four and four would pass the limit of five and the helper itself would
  // fail.
  fail(client, DirectAdmission::kFailureLimit - 1);
  EXPECT_FALSE(admission.isRateLimited(client)) << "the success cleared the earlier failures";

  fail(client, 1);
  ASSERT_TRUE(admission.isRateLimited(client));
  admission.configure({true, 9000, "rotated"});
  EXPECT_FALSE(admission.isRateLimited(client));
  EXPECT_EQ(admission.checkToken(client, "rotated"), Verdict::admitted);
}

TEST_F(DirectAdmissionTest, NoFailureIsCountedWhileSwitchedOff) {
  const std::string client = "192.168.1.9";
  admission.configure({false, 9000, kToken});
  // Ten wrong tokens are twice the limit, yet each is refused and none is recorded.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(admission.checkToken(client, "wrong"), Verdict::refused);
  EXPECT_FALSE(admission.isRateLimited(client));
}
