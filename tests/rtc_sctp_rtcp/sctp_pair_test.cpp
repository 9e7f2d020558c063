// Two of our associations against each other in memory: the client plays the browser (opens channels with
// DCEP, sends on its own streams), the server is the engine's side.
#include <gtest/gtest.h>

#include "sctp_test_util.h"

namespace mk::rtc::test {
namespace {

Bytes pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  std::mt19937 r(seed);
  for (auto& x : b) x = uint8_t(r());
  return b;
}

struct Pair {
  Endpoint client{true};
  Endpoint server{false};
  Link link;
  Pair(double loss, uint32_t seed) : link(client, server, loss, seed) {}
  bool connect() {
    mk::rtc::sctpStart(client.sctp, link.now());
    return link.runUntil([&] { return client.sctp->established() && server.sctp->established(); });
  }
  // The browser side opens a channel on `stream` and waits for the host's ACK.
  bool open(uint16_t stream, const std::string& label) {
    const Bytes open = dcepOpen(label);
    if (mk::rtc::sctpQueueMessage(client.sctp, stream, kPpidDcep, open.data(), open.size()) != 0) return false;
    const size_t before = server.opened.size();
    return link.runUntil([&] { return server.opened.size() > before && client.sctp->channelOpen(); });
  }
};

TEST(SctpPair, SetUpOverLossyLinks) {
  const struct {
    double loss;
    uint32_t seed;
  } cases[] = {{0.0, 1}, {0.3, 2}, {0.5, 3}};
  for (const auto& c : cases) {
    Pair p(c.loss, c.seed);
    ASSERT_TRUE(p.connect()) << "loss " << c.loss;
    EXPECT_EQ(p.client.sctp->state(), mk::rtc::kSctpEstablished);
    EXPECT_EQ(p.server.sctp->state(), mk::rtc::kSctpEstablished);
    EXPECT_EQ(p.client.sctp->peerTag(), p.server.sctp->localTag());
    EXPECT_EQ(p.server.sctp->peerTag(), p.client.sctp->localTag());
  }
}

// Messages both ways, in order and intact, whatever the link loses.
TEST(SctpPair, MessagesBothWaysInOrderOverLossyLinks) {
  const struct {
    const char* name;
    double loss;
    uint32_t seed;
  } links[] = {{"lossless", 0.0, 11}, {"5% loss", 0.05, 12}, {"20% loss", 0.2, 13}};
  for (const auto& l : links) {
    SCOPED_TRACE(l.name);
    Pair p(l.loss, l.seed);
    ASSERT_TRUE(p.connect());
    ASSERT_TRUE(p.open(0, "input"));
    EXPECT_EQ(p.server.opened, std::vector<std::string>{"input"});

    // Browser to host: text, binary, empty text, empty binary, and a 200,000-byte message between them.
    struct Out {
      uint32_t ppid;
      Bytes bytes;
    };
    const std::vector<Out> up = {{kPpidString, bytesOf("hello")},
                                 {kPpidBinary, pattern(3000, 1)},
                                 {kPpidStringEmpty, {}},
                                 {kPpidBinary, pattern(200000, 2)},
                                 {kPpidBinaryEmpty, {}},
                                 {kPpidString, bytesOf("{\"after\":true}")}};
    for (const auto& m : up)
      ASSERT_EQ(mk::rtc::sctpQueueMessage(p.client.sctp, 0, m.ppid, m.bytes.data(), m.bytes.size()), 0);
    // Host to browser through the outgoing channel.
    const std::vector<Bytes> down = {bytesOf("one"), {}, pattern(200000, 3), bytesOf("last")};
    for (const auto& m : down) ASSERT_EQ(mk::rtc::sctpSendMessage(p.server.sctp, m.data(), m.size()), 0);

    ASSERT_TRUE(p.link.runUntil(
        [&] { return p.server.messages.size() == up.size() && p.client.messages.size() == down.size(); }, 120000))
        << "server got " << p.server.messages.size() << ", client got " << p.client.messages.size();
    for (size_t i = 0; i < up.size(); ++i) EXPECT_EQ(p.server.messages[i].bytes, up[i].bytes) << "up " << i;
    for (size_t i = 0; i < down.size(); ++i) EXPECT_EQ(p.client.messages[i].bytes, down[i]) << "down " << i;
    if (l.loss > 0) {
      EXPECT_GT(p.link.dropped(), 0u);
      EXPECT_GT(p.client.sctp->retransmissions() + p.server.sctp->retransmissions(), 0u);
    }
    // Everything sent was acknowledged in the end.
    ASSERT_TRUE(p.link.runUntil([&] {
      return p.client.sctp->allAcknowledged() && p.server.sctp->allAcknowledged();
    }));
    EXPECT_EQ(p.client.sctp->bytesInFlight(), 0u);
    EXPECT_EQ(p.server.sctp->bytesInFlight(), 0u);
  }
}

TEST(SctpPair, OutgoingChannelRule) {
  const struct {
    const char* name;
    std::vector<std::pair<uint16_t, std::string>> opens;
    int sendBeforeLast;   // mk::rtc::sctpSendMessage before the last open
    uint16_t finalStream; // where host messages go in the end
  } cases[] = {
      {"mouse then input", {{0, "mouse"}, {2, "input"}}, -2, 2},
      {"control then input", {{0, "control"}, {2, "input"}}, 0, 2},
      {"input then other", {{0, "input"}, {2, "other"}}, 0, 0},
      {"no label then mouse", {{4, ""}, {2, "mouse"}}, 0, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p(0, 7);
    ASSERT_TRUE(p.connect());
    for (size_t i = 0; i < c.opens.size(); ++i) {
      if (i + 1 == c.opens.size()) {
        const Bytes m = bytesOf("before");
        EXPECT_EQ(mk::rtc::sctpSendMessage(p.server.sctp, m.data(), m.size()), c.sendBeforeLast);
      }
      const Bytes open = dcepOpen(c.opens[i].second);
      ASSERT_EQ(mk::rtc::sctpQueueMessage(p.client.sctp, c.opens[i].first, kPpidDcep, open.data(), open.size()), 0);
      ASSERT_TRUE(p.link.runUntil([&] { return p.server.opened.size() == i + 1; }));
    }
    EXPECT_EQ(p.server.opened.back(), c.opens.back().second);
    EXPECT_EQ(p.server.sctp->outgoingStream(), c.finalStream);
    p.client.sent.clear();
    const Bytes m = bytesOf("to the channel");
    ASSERT_EQ(mk::rtc::sctpSendMessage(p.server.sctp, m.data(), m.size()), 0);
    mk::rtc::sctpTimers(p.server.sctp, p.link.now());
    bool seen = false;
    for (const auto& pk : p.server.takeSent())
      for (const auto& ch : pk.chunks)
        if (ch.type == 0 && be32(ch.value.data() + 8) == kPpidString) {
          EXPECT_EQ(be16(ch.value.data() + 4), c.finalStream);
          seen = true;
        }
    EXPECT_TRUE(seen);
  }
}

TEST(SctpPair, SendMessageLimits) {
  Pair p(0, 9);
  ASSERT_TRUE(p.connect());
  ASSERT_TRUE(p.open(0, "input"));
  const Bytes big(300000, 'x');
  EXPECT_EQ(mk::rtc::sctpSendMessage(p.server.sctp, big.data(), big.size()), -1);
  EXPECT_EQ(mk::rtc::sctpSendMessage(p.server.sctp, nullptr, 3), -1);
  EXPECT_EQ(mk::rtc::sctpSendMessage(p.server.sctp, nullptr, 0), 0);  // an empty message
  // 32 messages wait until the engine thread runs; the 33rd is refused.
  const Bytes m = bytesOf("m");
  for (int i = 1; i < kSctpQueueMessages; ++i) ASSERT_EQ(mk::rtc::sctpSendMessage(p.server.sctp, m.data(), 1), 0);
  EXPECT_EQ(mk::rtc::sctpSendMessage(p.server.sctp, m.data(), 1), -3);
  // Bytes: two 262,144-byte messages fill the buffer exactly; a third byte does not fit.
  Pair q(0, 10);
  ASSERT_TRUE(q.connect());
  ASSERT_TRUE(q.open(0, "input"));
  const Bytes full(kSctpMaxMessage, 'y');
  EXPECT_EQ(mk::rtc::sctpSendMessage(q.server.sctp, full.data(), full.size()), 0);
  EXPECT_EQ(mk::rtc::sctpSendMessage(q.server.sctp, full.data(), full.size()), 0);
  EXPECT_EQ(mk::rtc::sctpSendMessage(q.server.sctp, m.data(), 1), -3);
  // Once moved and delivered the space is free again, and the wrapped bytes arrive intact.
  ASSERT_TRUE(q.link.runUntil([&] { return q.client.messages.size() == 2; }));
  const Bytes tail = pattern(100000, 5);
  EXPECT_EQ(mk::rtc::sctpSendMessage(q.server.sctp, tail.data(), tail.size()), 0);
  ASSERT_TRUE(q.link.runUntil([&] { return q.client.messages.size() == 3; }));
  EXPECT_EQ(q.client.messages[0].bytes, full);
  EXPECT_EQ(q.client.messages[2].bytes, tail);
}

TEST(SctpPair, ShutdownAndAbortCloseTheChannels) {
  for (uint8_t type : {uint8_t(6), uint8_t(7)}) {
    Pair p(0, 21);
    ASSERT_TRUE(p.connect());
    ASSERT_TRUE(p.open(0, "input"));
    p.server.sent.clear();
    const Bytes pk = PacketBuilder(p.server.sctp->localTag()).chunk(type, 0, type == 7 ? Bytes{0, 0, 0, 0} : Bytes{}).build();
    EXPECT_EQ(p.server.input(pk, p.link.now()), 0);
    EXPECT_EQ(p.server.sctp->state(), mk::rtc::kSctpClosed);
    EXPECT_EQ(p.server.sctp->established(), 0u);
    EXPECT_EQ(p.server.sctp->channelOpen(), 0u);
    const auto out = p.server.takeSent();
    if (type == 7) {
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].chunks.at(0).type, 8);  // SHUTDOWN-ACK
    } else {
      EXPECT_TRUE(out.empty());  // ABORT is never answered
    }
  }
}

// The host's goodbye: messages handed over just before the shutdown all arrive, in order, before both sides
// are closed, whatever the link loses.
TEST(SctpPair, ShutdownDeliversWhatWasSentBeforeOverLossyLinks) {
  const struct {
    double loss;
    uint32_t seed;
  } cases[] = {{0.0, 31}, {0.1, 32}, {0.3, 33}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.loss);
    Pair p(c.loss, c.seed);
    ASSERT_TRUE(p.connect());
    ASSERT_TRUE(p.open(0, "input"));
    const std::vector<Bytes> last = {pattern(5000, 7), bytesOf("direction-switched")};
    for (const auto& m : last) ASSERT_EQ(mk::rtc::sctpSendMessage(p.server.sctp, m.data(), m.size()), 0);
    mk::rtc::sctpShutdown(p.server.sctp, p.link.now());
    ASSERT_TRUE(p.link.runUntil([&] { return p.server.sctp->closed() && p.client.sctp->closed(); }))
        << "server state " << int(p.server.sctp->state()) << ", client state " << int(p.client.sctp->state());
    ASSERT_EQ(p.client.messages.size(), last.size());
    for (size_t i = 0; i < last.size(); ++i) EXPECT_EQ(p.client.messages[i].bytes, last[i]) << i;
  }
}

}  // namespace
}  // namespace mk::rtc::test
