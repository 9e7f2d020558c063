// STUN: RFC 5769 known answers, our own messages read back, and the malformed or unauthenticated messages
// that must get no response.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "rtc/crypto.h"
#include "rtc/ice.h"
#include "rtc/stun.h"
#include "rtc_test_util.h"

using mk::rtc::SocketAddress;
using mk::rtc::test::hex;
using mk::rtc::test::Msg;
using mk::rtc::test::toHex;

namespace {

const char* kRfcPassword = "VOkJxbRl1RmTxUk/WvJxBt";

const std::vector<uint8_t> kRfcRequest = hex(
    "000100582112a442b7e7a701bc34d686fa87dfae"
    "802200105354554e20746573742063" "6c69656e74"
    "002400046e0001ff"
    "80290008932ff9b151263b36"
    "000600096576746a3a6836765920202 0"
    "000800149aeaa70cbfd8cb56781ef2b5b2d3f249c1b571a2"
    "80280004e57a3bcf");

const std::vector<uint8_t> kRfcResponseV4 = hex(
    "0101003c2112a442b7e7a701bc34d686fa87dfae"
    "8022000b7465737420766563746f7220"
    "002000080001a147e112a643"
    "000800142b91f599fd9e90c38c7489f92af9ba53f06be7d7"
    "80280004c07d4c96");

const std::vector<uint8_t> kRfcResponseV6 = hex(
    "010100482112a442b7e7a701bc34d686fa87dfae"
    "8022000b7465737420766563746f7220"
    "002000140002a1470113a9faa5d3f179bc25f4b5bed2b9d9"
    "00080014a382954e4be67bf11784c97c8292c275bfe3ed41"
    "80280004c8fb0b4c");

SocketAddress addr(const char* text, uint16_t port, bool dualStack = false) {
  SocketAddress a;
  EXPECT_TRUE(SocketAddress::fromText(text, port, dualStack, &a)) << text;
  return a;
}

mk::rtc::StunChecks checksFor(const uint8_t* transactionId, const SocketAddress& to) {
  mk::rtc::StunChecks c{};
  std::memcpy(c.entries[5].transaction_id, transactionId, 12);
  c.entries[5].address = to.storage;
  c.entries[5].address_length = to.length;
  c.entries[5].sent_us = 1;
  c.fill = 1;
  return c;
}

int handleRequest(const std::vector<uint8_t>& m, const SocketAddress& from, uint8_t* response,
                  mk::rtc::StunResult* r, const char* localUfrag = "host", const char* localPwd = "hostpassword",
                  const char* remoteUfrag = "peer") {
  return mk::rtc::handleStun(m.data(), m.size(), from.sa(), from.length, localUfrag, localPwd, remoteUfrag,
                             "peerpassword", nullptr, response, r);
}

}  // namespace

TEST(StunRfc5769, SampleRequestIsAnsweredWithTheSampleMappedAddresses) {
  ASSERT_EQ(kRfcRequest.size(), 108u);
  struct Case {
    const char* source;
    const std::vector<uint8_t>& sample;
    size_t xmaLength;
  };
  const Case cases[] = {{"192.0.2.1", kRfcResponseV4, 12}, {"2001:db8:1234:5678:11:2233:4455:6677", kRfcResponseV6, 24}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const SocketAddress from = addr(c.source, 32853, /*dualStack=*/c.xmaLength == 24);
    uint8_t response[mk::rtc::kStunResponseCapacity];
    mk::rtc::StunResult r;
    int n = mk::rtc::handleStun(kRfcRequest.data(), kRfcRequest.size(), from.sa(), from.length, "evtj",
                                kRfcPassword, "h6vY", "", nullptr, response, &r);
    ASSERT_GT(n, 0);
    EXPECT_TRUE(r.authenticated_request);
    EXPECT_FALSE(r.use_candidate);
    // Same transaction ID as the request; the XOR-MAPPED-ADDRESS is byte for byte the sample's (which comes
    // after its 16-byte SOFTWARE attribute).
    EXPECT_EQ(toHex(response + 8, 12), "b7e7a701bc34d686fa87dfae");
    EXPECT_EQ(toHex(response + 20, c.xmaLength), toHex(c.sample.data() + 36, c.xmaLength));
    // Our response reads back as a valid response to that transaction.
    mk::rtc::StunChecks checks = checksFor(response + 8, from);
    mk::rtc::StunResult back;
    EXPECT_EQ(mk::rtc::handleStun(response, static_cast<size_t>(n), from.sa(), from.length, "x", "y", "z",
                                  kRfcPassword, &checks, nullptr, &back),
              0);
    EXPECT_TRUE(back.success_response);
    EXPECT_EQ(back.matched_index, 5);
  }
}

TEST(StunRfc5769, SampleResponsesVerifyAgainstTheirCheck) {
  for (const auto* sample : {&kRfcResponseV4, &kRfcResponseV6}) {
    const SocketAddress from = addr("127.0.0.1", 3478);
    mk::rtc::StunChecks checks = checksFor(sample->data() + 8, from);
    mk::rtc::StunResult r;
    EXPECT_EQ(mk::rtc::handleStun(sample->data(), sample->size(), from.sa(), from.length, "a", "b", "c",
                                  kRfcPassword, &checks, nullptr, &r),
              0);
    EXPECT_TRUE(r.success_response);
    EXPECT_EQ(r.matched_index, 5);
    // The same response from another address, or under another password, is not accepted.
    const SocketAddress other = addr("127.0.0.2", 3478);
    EXPECT_EQ(mk::rtc::handleStun(sample->data(), sample->size(), other.sa(), other.length, "a", "b", "c",
                                  kRfcPassword, &checks, nullptr, &r),
              -5);
    EXPECT_EQ(mk::rtc::handleStun(sample->data(), sample->size(), from.sa(), from.length, "a", "b", "c", "wrong",
                                  &checks, nullptr, &r),
              -3);
  }
}

TEST(Stun, RequestsThatGetNoResponse) {
  const SocketAddress from = addr("127.0.0.1", 5000);
  auto good = [] { return Msg(0x0001).text(0x0006, "host:peer"); };
  std::vector<uint8_t> truncated = good().integrity("hostpassword").fingerprint().b;
  truncated.resize(truncated.size() - 4);
  std::vector<uint8_t> badCookie = good().integrity("hostpassword").fingerprint().b;
  badCookie[4] ^= 1;
  std::vector<uint8_t> flippedCrc = good().integrity("hostpassword").fingerprint().b;
  flippedCrc.back() ^= 1;
  std::vector<uint8_t> attributePastEnd = Msg(0x0001).attr(0x0006, {'a', 'b', 'c', 'd'}).b;
  attributePastEnd[23] = 40;  // claims 40 bytes
  struct Case {
    const char* name;
    std::vector<uint8_t> message;
    int expected;
  };
  const Case cases[] = {
      {"reversed username", Msg(0x0001).text(0x0006, "peer:host").integrity("hostpassword").fingerprint().b, -2},
      {"fingerprint before integrity",
       Msg(0x0001).text(0x0006, "host:peer").fingerprint().integrity("hostpassword").b, -4},
      {"attribute after fingerprint",
       good().integrity("hostpassword").fingerprint().attr(0x0025, {}).b, -4},
      {"no fingerprint", good().integrity("hostpassword").b, -4},
      {"flipped fingerprint", flippedCrc, -4},
      {"wrong password", good().integrity("otherpassword").fingerprint().b, -3},
      {"no integrity", good().b, -3},
      {"fingerprint without integrity", good().fingerprint().b, -4},
      {"no username", Msg(0x0001).integrity("hostpassword").fingerprint().b, -3},
      {"integrity of the wrong size", good().attr(0x0008, std::vector<uint8_t>(16, 0)).fingerprint().b, -3},
      {"truncated", truncated, -1},
      {"bad magic cookie", badCookie, -1},
      {"attribute past the end", attributePastEnd, -1},
      {"shorter than a header", std::vector<uint8_t>(19, 0), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t response[mk::rtc::kStunResponseCapacity];
    mk::rtc::StunResult r;
    EXPECT_EQ(handleRequest(c.message, from, response, &r), c.expected);
    EXPECT_FALSE(r.authenticated_request);
  }
}

TEST(Stun, ResponseUsesTheRequestsIntegrityKindAndAddressFamily) {
  struct Case {
    const char* name;
    bool sha256;
    const char* source;
    bool dualStack;
    uint16_t integrityType;
    uint8_t family;
  };
  const Case cases[] = {
      {"sha1 ipv4", false, "127.0.0.1", false, 0x0008, 1},
      {"sha256 ipv4", true, "127.0.0.1", false, 0x001C, 1},
      {"ipv4 on the dual-stack socket", false, "127.0.0.1", true, 0x0008, 1},
      {"ipv6", true, "::1", true, 0x001C, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SocketAddress from = addr(c.source, 40000, c.dualStack);
    auto m = Msg(0x0001).text(0x0006, "host:peer").attr(0x0025, {}).integrity("hostpassword", c.sha256).fingerprint();
    uint8_t response[mk::rtc::kStunResponseCapacity];
    mk::rtc::StunResult r;
    int n = handleRequest(m.b, from, response, &r);
    ASSERT_GT(n, 0);
    EXPECT_TRUE(r.use_candidate);
    EXPECT_EQ(response[25], c.family);
    const size_t xma = c.family == 1 ? 12 : 24;
    EXPECT_EQ(response[20 + xma] << 8 | response[21 + xma], c.integrityType);
    // The browser's side verifies our response with our password.
    mk::rtc::StunChecks checks = checksFor(response + 8, from);
    mk::rtc::StunResult back;
    EXPECT_EQ(mk::rtc::handleStun(response, static_cast<size_t>(n), from.sa(), from.length, "x", "y", "z",
                                  "hostpassword", &checks, nullptr, &back),
              0);
    EXPECT_TRUE(back.success_response);
  }
}

TEST(Stun, ErrorResponsesCarryTheirCode) {
  const SocketAddress from = addr("127.0.0.1", 5000);
  struct Case {
    std::vector<uint8_t> value;
    int rc;
    int code;
  };
  const Case cases[] = {
      {{0, 0, 4, 3}, 0, 403},
      {{0, 0, 4, 87}, 0, 487},
      {{0, 0, 7, 0}, -1, 0},   // class 7 does not exist
      {{0, 0, 4, 100}, -1, 0}, // number out of range
      {{0, 0, 4}, -1, 0},      // too short
  };
  for (const Case& c : cases) {
    Msg m(0x0111);
    m.attr(0x0009, c.value).integrity("peerpassword").fingerprint();
    mk::rtc::StunChecks checks = checksFor(m.b.data() + 8, from);
    mk::rtc::StunResult r;
    EXPECT_EQ(mk::rtc::handleStun(m.b.data(), m.b.size(), from.sa(), from.length, "host", "hostpassword", "peer",
                                  "peerpassword", &checks, nullptr, &r),
              c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(r.error_code, c.code);
    }
  }
}

TEST(Stun, OurRequestIsWhatTheBrowserExpects) {
  const uint8_t tie[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const uint8_t id[12] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  uint8_t buf[640];
  int n = mk::rtc::buildStunRequest("peer", "host", "peerpassword", tie, id, buf, sizeof buf);
  ASSERT_GT(n, 0);
  // The browser (local "peer") authenticates it with its own password and answers.
  const SocketAddress from = addr("127.0.0.1", 9);
  uint8_t response[mk::rtc::kStunResponseCapacity];
  mk::rtc::StunResult r;
  EXPECT_GT(mk::rtc::handleStun(buf, static_cast<size_t>(n), from.sa(), from.length, "peer", "peerpassword", "host",
                                "", nullptr, response, &r),
            0);
  EXPECT_TRUE(r.authenticated_request);
  EXPECT_FALSE(r.use_candidate);  // the controlled side never nominates
  EXPECT_EQ(mk::rtc::buildStunRequest("peer", "host", "pw", tie, id, buf, 50), -1);
  EXPECT_EQ(mk::rtc::buildStunRequest(std::string(600, 'u').c_str(), "host", "pw", tie, id, buf, sizeof buf), -1);
}

TEST(Stun, TailnetAddresses) {
  struct Case {
    const char* address;
    bool dualStack;
    bool tailnet;
  };
  const Case cases[] = {
      {"100.64.0.1", false, true},      {"100.127.255.254", false, true}, {"100.128.0.1", false, false},
      {"100.63.255.255", false, false}, {"192.168.1.10", false, false},  {"100.100.1.1", true, true},
      {"fd7a:115c:a1e0::1", true, true}, {"fd7a:115c:a1e1::1", true, false}, {"::1", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(mk::rtc::isTailnetAddress(addr(c.address, 1, c.dualStack).sa()), c.tailnet);
  }
}
