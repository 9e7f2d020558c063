// The video pacer in virtual time against a scripted socket: bucket rate and depth, whole frames at low RTT,
// waits at high RTT, stale and blocked packets dropped, transport-wide numbers stamped as packets leave.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <deque>

#include "rtc/rtp_packetizer.h"
#include "rtc/video_pacer.h"

namespace mk::rtc {
namespace {

class ScriptedSocket final : public RtpTransport {
 public:
  int protectRtp(uint8_t*, size_t length, size_t capacity) override {
    return length + 10 <= capacity ? int(length + 10) : -1;
  }
  long sendDatagram(const uint8_t* data, size_t length) override {
    if (!errors.empty()) {
      const int e = errors.front();
      if (!stickyError) errors.pop_front();
      if (e) return -e;
    }
    sent.emplace_back(data, data + length);
    return long(length);
  }
  std::deque<int> errors;  // the next sends fail with these errno values (0: succeed)
  bool stickyError = false;
  std::vector<std::vector<uint8_t>> sent;
};

class CountingObserver final : public PacerPacketObserver {
 public:
  void onPacketSent(uint16_t seq, uint64_t, size_t, bool rtx) override {
    sequences.push_back(seq);
    EXPECT_FALSE(rtx);
  }
  std::vector<uint16_t> sequences;
};

struct Fixture {
  std::unique_ptr<VideoRing> ring = std::make_unique<VideoRing>();
  std::unique_ptr<RetransmissionHistory> history = std::make_unique<RetransmissionHistory>();
  RtpPacketizer packetizer;
  VideoPacer pacer;
  ScriptedSocket socket;
  CountingObserver observer;
  PacerRateState rate;
  uint16_t transportSequence = 1;
  uint64_t nowUs = 10'000'000;

  Fixture() { packetizer.configureVideo(0x1234, 102, 0, 4, 1200); }
  // Queues one frame of `packets` packets of `payload` bytes each.
  void queueFrame(int packets, uint32_t timestamp, size_t payload = 1100) {
    for (int i = 0; i < packets; ++i) {
      VideoSlot* s = ring->reserve();
      ASSERT_NE(s, nullptr);
      const size_t h = 12 + packetizer.writeHeader(s->bytes, i == packets - 1, packetizer.sequence++, timestamp);
      memset(s->bytes + h, 0x77, payload);
      ASSERT_TRUE(ring->commit(uint16_t(h + payload), uint8_t(h), packetizer.twccOffset(), nowUs / 1000));
    }
  }
  VideoPacer::Outcome drain(bool canSend = true) {
    return pacer.drain(nowUs, canSend, true, rate, *ring, *history, transportSequence, socket, &observer);
  }
};

TEST(VideoPacer, RateAndDepth) {
  struct Case {
    const char* name;
    uint32_t target;
    bool overuse, recentlyDecreased;
    double rtt, rateBps, depth;
  };
  const Case cases[] = {
      {"normal_high_rtt", 4'000'000, false, false, 30, 10'000'000, 12288},
      {"normal_low_rtt", 4'000'000, false, false, 5, 10'000'000, 262144},
      {"unknown_target", 0, false, false, 5, 10'000'000, 262144},
      {"small_target_floor", 200'000, false, false, 30, 2'500'000, 12288},
      {"overuse", 500'000, true, false, 30, 1'000'000, 8192},
      {"overuse_large", 20'000'000, true, false, 30, 25'000'000, 46875},
      {"recent_decrease", 2'000'000, false, true, 5, 3'500'000, 17500},
      {"recent_decrease_high_rtt", 2'000'000, false, true, 30, 3'500'000, 12288},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VideoPacer p;
    p.setRttMs(c.rtt);
    PacerRateState r;
    r.targetBps = c.target;
    r.overuseOrDecrease = c.overuse;
    r.recentlyDecreased = c.recentlyDecreased;
    const auto rf = p.refill(1'000'000, r);
    EXPECT_DOUBLE_EQ(rf.rateBps, c.rateBps);
    EXPECT_DOUBLE_EQ(rf.depthBytes, c.depth);
    EXPECT_DOUBLE_EQ(p.budget(), c.depth);  // the first refill fills the bucket
  }
}

TEST(VideoPacer, LowRttSendsAWholeFrameAtOnceAndStampsTransportNumbers) {
  Fixture f;
  f.pacer.setRttMs(5);
  f.queueFrame(40, 3000);
  const auto o = f.drain();
  EXPECT_EQ(o.result, VideoPacer::kIdle);
  EXPECT_EQ(o.packetsSent, 40u);
  EXPECT_EQ(f.ring->queued(), 0u);
  ASSERT_EQ(f.observer.sequences.size(), 40u);
  for (size_t i = 0; i < 40; ++i) {
    EXPECT_EQ(f.observer.sequences[i], 1 + i);
    const auto& pkt = f.socket.sent[i];
    EXPECT_EQ((pkt[17] << 8) | pkt[18], int(1 + i));  // stamped at the transport-wide offset
    // The history holds the unprotected packet with the stamp.
    const uint16_t seq = uint16_t((pkt[2] << 8) | pkt[3]);
    const HistoryEntry* e = f.history->find(seq);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->firstSentMs, f.nowUs / 1000);
    EXPECT_EQ(e->headerLength, 20);
    EXPECT_EQ(e->payloadLength, 1100);
  }
  EXPECT_EQ(f.transportSequence, 41);
}

TEST(VideoPacer, FrameStartedWithBudgetFinishesOnlyWhenBurstingIsAllowed) {
  struct Case {
    const char* name;
    double rtt;
    double queueingDelayMs;
    bool finishes;
  };
  for (const Case c : {Case{"burst", 5, 0, true}, Case{"high_rtt", 30, 0, false}, Case{"queueing", 5, 20, false}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.rate.queueingDelayMs = c.queueingDelayMs;
    f.pacer.setRttMs(c.rtt);
    f.drain();  // fills the bucket
    // Empty the bucket almost fully, then queue a frame larger than what is left.
    f.pacer.spend(f.pacer.budget() - 2000, 1e9);
    f.queueFrame(10, 6000);
    const auto o = f.drain();
    if (c.finishes) {
      EXPECT_EQ(o.result, VideoPacer::kIdle);
      EXPECT_EQ(o.packetsSent, 10u);
    } else {
      EXPECT_EQ(o.result, VideoPacer::kWaitForBudget);
      EXPECT_EQ(o.packetsSent, 2u);
      EXPECT_GE(f.pacer.requestedWaitUs(), 50u);
      EXPECT_LE(f.pacer.requestedWaitUs(), 15000u);
      // Time refills the bucket and the rest leaves, never more than the bucket allows per round.
      uint32_t total = o.packetsSent;
      for (int round = 0; round < 100 && total < 10; ++round) {
        f.nowUs += f.pacer.requestedWaitUs() ? f.pacer.requestedWaitUs() : 1000;
        total += f.drain().packetsSent;
      }
      EXPECT_EQ(total, 10u);
    }
  }
}

TEST(VideoPacer, StalePacketsAreDiscardedWithAKeyframeRequest) {
  struct Case {
    const char* name;
    uint64_t waitedUs;
    bool dropped;
  };
  // In over-use the bucket refills slowly (1 Mbit/s) and packets may wait 120 ms at most.
  for (const Case c : {Case{"waited_200ms", 200'000, true}, Case{"waited_100ms", 100'000, false}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.rate.overuseOrDecrease = true;
    f.rate.targetBps = 500'000;
    f.pacer.setRttMs(30);
    f.drain();
    f.queueFrame(5, 9000);
    f.nowUs += c.waitedUs;
    f.pacer.spend(1e9, 8192);  // the bucket at its most negative
    const auto o = f.drain();
    EXPECT_EQ(o.dropped, c.dropped ? 5u : 0u);
    EXPECT_EQ(o.keyframeRequest, c.dropped);
    EXPECT_EQ(f.ring->queued(), c.dropped ? 0u : 5u);
    EXPECT_TRUE(f.socket.sent.empty());
    if (c.dropped) {
      EXPECT_DOUBLE_EQ(f.pacer.budget(), 8192);  // the bucket starts full again
    }
  }
}

TEST(VideoPacer, SocketErrors) {
  struct Case {
    const char* name;
    std::deque<int> errors;
    bool sticky;
    uint64_t blockedForUs;  // time that passes while blocked before the second drain
    int firstResult;
    uint32_t sentAfter, droppedAfter;
    bool keyframe;
  };
  const Case cases[] = {
      {"interrupted_retries", {EINTR, EINTR}, false, 0, VideoPacer::kIdle, 3, 0, false},
      {"would_block_then_drains", {EAGAIN}, false, 10'000, VideoPacer::kWouldBlock, 3, 0, false},
      {"no_buffer_space", {ENOBUFS}, false, 10'000, VideoPacer::kNoBufferSpace, 3, 0, false},
      {"other_error_drops_one", {EHOSTUNREACH}, false, 0, VideoPacer::kIdle, 2, 1, false},
      {"blocked_160ms_drops_old", {EAGAIN}, true, 160'000, VideoPacer::kWouldBlock, 0, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.pacer.setRttMs(5);
    f.socket.errors = c.errors;
    f.socket.stickyError = c.sticky;
    f.queueFrame(3, 3000);
    auto o = f.drain();
    EXPECT_EQ(o.result, c.firstResult);
    uint32_t sent = o.packetsSent, dropped = o.dropped;
    bool keyframe = o.keyframeRequest;
    if (c.firstResult != VideoPacer::kIdle) {
      f.nowUs += c.blockedForUs;
      o = f.drain();
      sent += o.packetsSent;
      dropped += o.dropped;
      keyframe = keyframe || o.keyframeRequest;
    }
    EXPECT_EQ(sent, c.sentAfter);
    EXPECT_EQ(dropped, c.droppedAfter);
    EXPECT_EQ(keyframe, c.keyframe);
    // A packet kept across a blocked send is stamped and stored once, not again on the retry.
    EXPECT_EQ(f.transportSequence, 1 + c.sentAfter + (c.name == std::string("other_error_drops_one") ? 1 : 0) +
                                       (c.sticky ? 1 : 0));
  }
}

TEST(VideoPacer, NotConnectedDiscardsEverything) {
  Fixture f;
  f.queueFrame(4, 3000);
  const auto o = f.drain(false);
  EXPECT_EQ(o.result, VideoPacer::kIdle);
  EXPECT_EQ(f.ring->queued(), 0u);
  EXPECT_TRUE(f.socket.sent.empty());
}

}  // namespace
}  // namespace mk::rtc
