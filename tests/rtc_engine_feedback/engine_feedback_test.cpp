// The engine thread with the test as the browser over loopback: libsrtp2 reads the engine's SRTP and SRTCP
// and protects the test's RTCP; an in-memory DTLS client carries a client-role SCTP association. Shows
// sender reports, NACKs answered with RTX, PLI and unanswerable NACKs turned into keyframe requests,
// receiver reports counted, the loss hook, data-channel messages both ways through the engine, and the
// engine's end of the session.
// Real-socket smoke tests: they wait on their own socket, never for a fixed time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include "feedback_peer.h"
#include "twcc_builder.h"

namespace mk::rtc {
namespace {

using namespace test;

// Where an RTP packet's extension block and its payload begin: past the fixed header and the CSRCs, and then
// past the extension block when the header says it has one.
size_t extensionOffset(const std::vector<uint8_t>& p) { return 12 + 4 * size_t(p[0] & 0x0F); }
size_t payloadOffset(const std::vector<uint8_t>& p) {
  const size_t at = extensionOffset(p);
  return (p[0] & 0x10) ? at + 4 + 4 * size_t(rd16(p.data() + at + 2)) : at;
}

// Receives the frame's packets (by sequence number) and the first sender report.
struct Capture {
  std::vector<std::vector<uint8_t>> media, rtx, senderReports;
};
void capture(Peer& p, Capture& c, size_t mediaWanted, size_t rtxWanted, bool wantReport, uint32_t rtx) {
  Received r;
  while ((c.media.size() < mediaWanted || c.rtx.size() < rtxWanted || (wantReport && c.senderReports.empty())) &&
         p.next(r, 2000)) {
    if (r.rtcp) {
      if (r.bytes[1] == 200) c.senderReports.push_back(r.bytes);
    } else if (rd32(r.bytes.data() + 8) == rtx) {
      c.rtx.push_back(r.bytes);
    } else {
      c.media.push_back(r.bytes);
    }
  }
}

TEST(EngineFeedback, SenderReportThenNackAnsweredWithRtx) {
  Peer p(false);
  ASSERT_TRUE(p.connect());
  const uint32_t video = videoSsrc(p.answer), rtx = rtxSsrc(p.answer);
  const int packets = sendVideo(p.engine, accessUnit(5), 9000);
  ASSERT_GE(packets, 5);
  Capture c;
  capture(p, c, size_t(packets), 0, true, rtx);
  ASSERT_EQ(c.media.size(), size_t(packets));
  ASSERT_FALSE(c.senderReports.empty());
  const auto& sr = c.senderReports[0];
  ASSERT_GE(sr.size(), 28u);
  EXPECT_EQ(rd32(sr.data() + 4), video);
  // The frame's timestamp carried forward on the 90 kHz clock to when the report left (well within 500 ms).
  EXPECT_GE(rd32(sr.data() + 16), 9000u);
  EXPECT_LE(rd32(sr.data() + 16), 9000u + 45000u);
  EXPECT_EQ(rd32(sr.data() + 20), uint32_t(packets));

  // The browser lost the second packet and reports it with a receiver report in front.
  const auto& lost = c.media[1];
  const uint16_t seq = rd16(lost.data() + 2);
  auto compound = receiverReport(video);
  const auto n = nack(video, seq, 0);
  compound.insert(compound.end(), n.begin(), n.end());
  p.sendRtcp(compound);
  capture(p, c, 0, 1, false, rtx);
  ASSERT_EQ(c.rtx.size(), 1u);
  const auto& r = c.rtx[0];
  EXPECT_EQ(r[1] & 0x7F, 103);
  const size_t header = payloadOffset(lost);
  ASSERT_EQ(r.size(), lost.size() + 2);
  EXPECT_EQ(rd16(r.data() + header), seq);  // the original sequence number leads the payload
  EXPECT_TRUE(std::equal(lost.begin() + long(header), lost.end(), r.begin() + long(header) + 2));
  ASSERT_TRUE(p.statsUntil([](const kitertc_stats& st) { return st.retransmitted_packets_sent == 1; }));
  const auto st = p.stats();
  EXPECT_EQ(st.nack_count, 1u);
  EXPECT_EQ(st.receiver_reports_received, 1u);
  EXPECT_EQ(st.packets_sent, uint64_t(packets) + 1);
  EXPECT_EQ(p.keyframes.load(), 0);
}

// The transport-wide sequence number of a packet from the engine (one-byte extensions; the offer's id 3).
std::optional<uint16_t> transportSequenceOf(const std::vector<uint8_t>& p) {
  if (p.size() < 16 || !(p[0] & 0x10)) return std::nullopt;
  const size_t at = extensionOffset(p);
  if (p.size() < at + 4 || rd16(p.data() + at) != 0xBEDE) return std::nullopt;
  const size_t end = std::min(p.size(), payloadOffset(p));
  for (size_t i = at + 4; i < end;) {
    if (p[i] == 0) {
      ++i;
      continue;
    }
    const int id = p[i] >> 4, length = (p[i] & 0x0F) + 1;
    if (id == 3 && length == 2 && i + 3 <= end) return rd16(p.data() + i + 1);
    i += 1 + size_t(length);
  }
  return std::nullopt;
}

// What the browser's transport feedback reports lost goes again at once, without waiting for its next NACK:
// a retransmission that was lost, and a packet whose NACK was lost; but not a packet that a later
// transmission already repaired, and not twice for one report.
TEST(EngineFeedback, TransmissionsTheFeedbackReportsLostAreSentAgainWithoutANack) {
  Peer p(false);
  ASSERT_TRUE(p.connect());
  const uint32_t video = videoSsrc(p.answer), rtx = rtxSsrc(p.answer);
  const int packets = sendVideo(p.engine, accessUnit(4), 3000);
  ASSERT_EQ(packets, 4);
  Capture c;
  capture(p, c, 4, 0, false, rtx);
  ASSERT_EQ(c.media.size(), 4u);
  std::vector<uint16_t> media, transport;
  for (const auto& m : c.media) {
    media.push_back(rd16(m.data() + 2));
    auto t = transportSequenceOf(m);
    ASSERT_TRUE(t);
    transport.push_back(*t);
  }
  // The second packet was lost and NACKed: its retransmission carries the next transport-wide number.
  p.sendRtcp(nack(video, media[1], 0));
  capture(p, c, 0, 1, false, rtx);
  ASSERT_EQ(c.rtx.size(), 1u);
  const auto first = transportSequenceOf(c.rtx[0]);
  ASSERT_TRUE(first);
  ASSERT_EQ(*first, uint16_t(transport[3] + 1));

  // The feedback: the first and third arrived; the second (already repaired), the fourth (its NACK lost) and
  // the retransmission did not.
  const int64_t t0 = int64_t(nowMs()) * 1000;
  auto report = [&](std::initializer_list<bool> arrived) {
    TwccBuilder b(transport[0]);
    int64_t at = t0;
    for (bool got : arrived) got ? b.received(at += 1000) : b.lost();
    return b.build();
  };
  const auto lostOnce = report({true, false, true, false, false});
  p.sendRtcp(lostOnce);
  capture(p, c, 0, 3, false, rtx);
  ASSERT_EQ(c.rtx.size(), 3u) << "one for the lost retransmission, one for the packet nobody asked for";
  std::vector<uint16_t> repaired;
  for (size_t i = 1; i < c.rtx.size(); ++i) repaired.push_back(rd16(c.rtx[i].data() + payloadOffset(c.rtx[i])));
  std::sort(repaired.begin(), repaired.end());
  EXPECT_EQ(repaired, (std::vector<uint16_t>{media[1], media[3]}));

  // The same report again, or a NACK for what was just repaired, sends nothing more.
  p.sendRtcp(lostOnce);
  p.sendRtcp(nack(video, media[3], 0));
  ASSERT_TRUE(p.statsUntil([](const kitertc_stats& st) { return st.nack_count == 2; }));
  Received r;
  while (p.next(r, 200))
    if (!r.rtcp && rd32(r.bytes.data() + 8) == rtx) ADD_FAILURE() << "another retransmission";
  EXPECT_EQ(p.stats().retransmitted_packets_sent, 3u);
  EXPECT_EQ(p.keyframes.load(), 0);
}

// Feedback that can only be answered with a new keyframe.
struct KeyframeCase {
  const char* name;
  bool pli;
  uint16_t nackOffset;  // a NACK for the first sequence number plus this (never sent)
};

TEST(EngineFeedback, PliAndNacksForPacketsNotHeldAskForAKeyframe) {
  const KeyframeCase cases[] = {{"pli", true, 0}, {"nack never sent", false, 5000}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Peer p(false);
    ASSERT_TRUE(p.connect());
    const uint32_t video = videoSsrc(p.answer), rtx = rtxSsrc(p.answer);
    const int packets = sendVideo(p.engine, accessUnit(2), 3000);
    Capture c;
    capture(p, c, size_t(packets), 0, false, rtx);
    ASSERT_EQ(c.media.size(), size_t(packets));
    const uint16_t first = rd16(c.media[0].data() + 2);
    p.sendRtcp(k.pli ? pli(video) : nack(video, uint16_t(first + k.nackOffset), 0));
    ASSERT_TRUE(p.statsUntil([&](const kitertc_stats& st) { return (k.pli ? st.pli_count : st.nack_count) == 1; }));
    // The keyframe request comes right after the counters, on the same round.
    const uint64_t giveUp = nowMs() + 2000;
    while (p.keyframes.load() == 0 && nowMs() < giveUp) p.socket.receive(5);
    EXPECT_EQ(p.keyframes.load(), 1);
    EXPECT_EQ(p.stats().retransmitted_packets_sent, 0u);
  }
}

TEST(EngineFeedback, LossHookDropsEveryNthVideoPacket) {
  Peer p(false);
  ASSERT_TRUE(p.connect());
  engineSetTestVideoDrop(p.engine, 3);
  const int packets = sendVideo(p.engine, accessUnit(9), 3000);
  ASSERT_GE(packets, 9);
  Capture c;
  capture(p, c, size_t(packets - packets / 3), 0, false, rtxSsrc(p.answer));
  ASSERT_EQ(c.media.size(), size_t(packets - packets / 3));
  ASSERT_TRUE(p.statsUntil([&](const kitertc_stats& st) { return st.packets_sent == uint64_t(packets); }));
  // The engine counts the lost packets as sent; the 3rd, 6th, 9th... never arrived.
  const uint16_t first = rd16(c.media[0].data() + 2);
  for (size_t i = 0; i < c.media.size(); ++i) {
    const uint16_t k = uint16_t(rd16(c.media[i].data() + 2) - first);
    EXPECT_NE((k + 1) % 3, 0) << "packet " << k;
  }
}

TEST(EngineFeedback, DataChannelMessagesBothWays) {
  Peer p(true);
  ASSERT_TRUE(p.connect());
  const uint8_t early[] = {'x'};
  EXPECT_EQ(kitertc_send_data(p.engine, early, 1), -2);  // no channel open yet
  p.startSctp();
  ASSERT_TRUE(p.pumpUntil([&] { return p.stats().sctp_established == 1; }, 5000));
  EXPECT_EQ(kitertc_send_data(p.engine, early, 1), -2);
  // DATA_CHANNEL_OPEN for "input" on stream 0, then a message on it.
  std::vector<uint8_t> open = {3, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 'i', 'n', 'p', 'u', 't'};
  ASSERT_EQ(mk::rtc::sctpQueueMessage(p.sctp, 0, kPpidDcep, open.data(), open.size()), 0);
  const std::string hello = "hello engine";
  ASSERT_EQ(mk::rtc::sctpQueueMessage(p.sctp, 0, kPpidString,
                                       reinterpret_cast<const uint8_t*>(hello.data()), hello.size()),
            0);
  ASSERT_TRUE(p.pumpUntil(
      [&] {
        std::lock_guard<std::mutex> g(p.mutex);
        return p.messages.size() == 1;
      },
      5000));
  {
    std::lock_guard<std::mutex> g(p.mutex);
    EXPECT_EQ(p.opened, std::vector<std::string>{"input"});
    EXPECT_EQ(p.messages[0], hello);
  }
  EXPECT_EQ(p.stats().data_channel_open, 1u);
  const std::string reply(3000, 'r');  // three DATA chunks
  EXPECT_EQ(kitertc_send_data(p.engine, reinterpret_cast<const uint8_t*>(reply.data()), reply.size()), 0);
  EXPECT_EQ(kitertc_send_data(p.engine, nullptr, 0), 0);
  ASSERT_TRUE(p.pumpUntil([&] { return p.sctpMessages.size() == 2; }, 5000));
  EXPECT_EQ(p.sctpMessages[0], reply);
  EXPECT_EQ(p.sctpMessages[1], "");
}

// What the host hands over just before it ends the session still reaches the browser; then the association
// and DTLS close. A browser that answers gets the SHUTDOWN exchange, one that has gone quiet an ABORT after
// a short wait, and destroy returns in both cases.
TEST(EngineFeedback, DestroySendsWhatIsQueuedThenClosesTheAssociationAndDtls) {
  const struct {
    const char* name;
    bool answering;
  } cases[] = {{"answering browser", true}, {"browser gone quiet", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer p(true);
    ASSERT_TRUE(p.connect());
    ASSERT_TRUE(p.openInputChannel());

    const std::string last = "direction-switched";
    ASSERT_EQ(kitertc_send_data(p.engine, reinterpret_cast<const uint8_t*>(last.data()), last.size()), 0);
    kitertc_engine* engine = std::exchange(p.engine, nullptr);
    std::atomic<bool> destroyed{false};
    const auto began = std::chrono::steady_clock::now();
    std::thread closer([&] {
      kitertc_destroy(engine);
      destroyed = true;
    });
    if (c.answering) p.pumpUntil([&] { return destroyed.load(); }, 5000);
    closer.join();
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_LT(took, std::chrono::seconds(2)) << "teardown is bounded";
    // Whatever is still on its way arrives now.
    p.pumpUntil([&] { return p.closeNotified && p.sctp->closed(); }, 2000);

    ASSERT_FALSE(p.sctpMessages.empty());
    EXPECT_EQ(p.sctpMessages.back(), last);
    EXPECT_TRUE(p.sctp->closed());
    EXPECT_TRUE(p.closeNotified);
    const auto& types = p.sctpChunkTypes;
    auto seen = [&](uint8_t t) { return std::find(types.begin(), types.end(), t) != types.end(); };
    if (c.answering) {
      EXPECT_TRUE(seen(7) && seen(14)) << "SHUTDOWN, then SHUTDOWN-COMPLETE for the peer's SHUTDOWN-ACK";
      EXPECT_FALSE(seen(6));
    } else {
      EXPECT_TRUE(seen(6)) << "ABORT";
    }
  }
}

}  // namespace
}  // namespace mk::rtc
