// RTP packetisation: header extensions, the size budget, STAP-A/FU-A and AP/FU, NAL iteration, RTX, the
// rings, audio sending, and round trips of real libx264/libx265 output through a receiver into libavcodec.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "rtc/audio_sender.h"
#include "rtc/ring.h"
#include "rtc/rtp_packetizer.h"
#include "rtc/rtp_video_sender.h"
#include "rtp_depacketizer.h"
#include "test_codecs.h"

namespace mk::rtc {
namespace {

using Bytes = std::vector<uint8_t>;

struct Packet {
  Bytes bytes;
  uint8_t headerLength;
  uint8_t twccOffset;
};

// Stands in for the send ring: reserve() lends one zeroed scratch buffer and commit() copies the
// used part into `packets`. Because the buffer is reused, a packet has to be committed before the
// next reserve().
class VectorSink final : public RtpSlotSink {
 public:
  explicit VectorSink(size_t capacity = VideoRing::kSlotCapacity, size_t slots = SIZE_MAX)
      : capacity_(capacity), slots_(slots) {}
  uint8_t* reserve(size_t& capacity) override {
    // Reaching the slot limit looks like a full ring to the packetizer.
    if (packets.size() >= slots_) return nullptr;
    capacity = capacity_;
    buf_.assign(capacity_, 0);
    return buf_.data();
  }
  bool commit(size_t length, uint8_t headerLength, uint8_t twccOffset) override {
    packets.push_back({Bytes(buf_.begin(), buf_.begin() + long(length)), headerLength, twccOffset});
    return true;
  }
  std::vector<Packet> packets;

 private:
  size_t capacity_, slots_;
  Bytes buf_;
};

// Trusts the header length given to commit(), so a wrong value there shows up as a wrong payload
// in the tests.
Bytes payloadOf(const Packet& p) { return Bytes(p.bytes.begin() + p.headerLength, p.bytes.end()); }
bool marker(const Packet& p) { return p.bytes[1] & 0x80; }
uint16_t seqOf(const Packet& p) { return uint16_t((p.bytes[2] << 8) | p.bytes[3]); }

// The bytes vary with their position, so fragments that are swapped, shifted or repeated change
// the rebuilt unit. With the default fill, byte 1 is 0x5C and byte 2 is 0x63. The length must be
// at least 1.
Bytes nalOf(uint8_t header, size_t length, uint8_t fill = 0x55) {
  Bytes n(length, fill);
  n[0] = header;
  for (size_t i = 1; i < length; ++i) n[i] = uint8_t(i * 7 + fill);
  return n;
}
Bytes lengthPrefixed(std::initializer_list<Bytes> nals) {
  Bytes out;
  for (const Bytes& n : nals) {
    const uint32_t l = uint32_t(n.size());
    // Big-endian four-byte length: 3000 becomes 00 00 0B B8.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(l >> shift));
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

TEST(RtpHeader, ExtensionLayouts) {
  struct Case {
    int playoutId, twccId;
    size_t extLength;
    uint8_t twccOffset;
  };
  // The extension block has a 4-byte header, 4 bytes for playout delay and 3 for the
  // transport-wide number, padded to a multiple of 4. Both together need 4 + 4 + 3 = 11, so 12,
  // and the number sits at 12 + 4 + 4 + 1 = 21. Ids 15 and -1 must produce no extension at all.
  for (const Case c : {Case{0, 0, 0, 0}, Case{3, 0, 8, 0}, Case{0, 5, 8, 17}, Case{3, 5, 12, 21},
                       Case{15, 0, 0, 0}, Case{0, -1, 0, 0}}) {
    SCOPED_TRACE(testing::Message() << c.playoutId << "/" << c.twccId);
    RtpPacketizer p;
    p.configureVideo(0x11223344, 102, c.playoutId, c.twccId, 1200);
    p.playoutDelay = 10;
    EXPECT_EQ(p.extensionLength(), c.extLength);
    EXPECT_EQ(p.twccOffset(), c.twccOffset);
    uint8_t b[64];
    // A nonzero background makes bytes that writeHeader() leaves unwritten visible, above all the
    // padding checked at the end.
    memset(b, 0xEE, sizeof b);
    EXPECT_EQ(p.writeHeader(b, true, 0xABCD, 0x01020304), c.extLength);
    EXPECT_EQ(b[0], c.extLength ? 0x90 : 0x80);
    EXPECT_EQ(b[1], 0x80 | 102);
    EXPECT_EQ(b[2], 0xAB);
    EXPECT_EQ(b[3], 0xCD);
    EXPECT_EQ(b[7], 0x04);
    EXPECT_EQ(b[11], 0x44);
    if (!c.extLength) continue;
    EXPECT_EQ(b[12], 0xBE);
    EXPECT_EQ(b[13], 0xDE);
    // Counts 32-bit words without the extension header: 12 bytes give 2.
    EXPECT_EQ(b[15], (c.extLength - 4) / 4);
    if (c.playoutId == 3) {
      // A one-byte element header holds the id and the data length minus one, so three data bytes
      // are written as 2.
      EXPECT_EQ(b[16], (3 << 4) | 2);
      EXPECT_EQ(b[17], 0);
      EXPECT_EQ(b[18], 0);
      EXPECT_EQ(b[19], 10);  // 100 ms maximum, 0 minimum
    }
    if (c.twccOffset) {
      EXPECT_EQ(b[c.twccOffset - 1], (5 << 4) | 1);
      EXPECT_EQ(b[c.twccOffset], 0);
      EXPECT_EQ(b[c.twccOffset + 1], 0);
    }
    // With both elements, data ends at 16 + 4 + 3 = 23, which leaves byte 23 as the only padding
    // byte.
    for (size_t i = 16 + (c.playoutId == 3 ? 4 : 0) + (c.twccOffset ? 3 : 0); i < 12 + c.extLength; ++i) EXPECT_EQ(b[i], 0) << i;
  }
}

// The budget is the MTU less 20, never above 1180. An MTU of 277 is the smallest one followed here
// (257); 276 and below, including 0, fall back to 1180.
TEST(RtpHeader, SizeBudgetFollowsMtu) {
  const std::pair<uint16_t, uint16_t> cases[] = {{0, 1180},   {1200, 1180}, {1500, 1180}, {1199, 1179}, {300, 280},
                                                 {277, 257},  {276, 1180},  {41, 1180},   {40, 1180}};
  for (auto [mtu, budget] : cases) {
    RtpPacketizer p;
    p.configureVideo(1, 96, 0, 0, mtu);
    EXPECT_EQ(p.budget, budget) << mtu;
  }
}

// The budget of 1180 also has to hold the 12 extension bytes and 2 fragment bytes, which leaves
// 1166 per full packet. The 2999 bytes after the NAL header split into 1166, 1166 and 667.
TEST(RtpH264, LargeNalUnitBecomesFuAFragments) {
  RtpPacketizer p;
  p.configureVideo(7, 102, 3, 5, 1200);
  const Bytes nal = nalOf(0x65, 3000);
  const Bytes au = lengthPrefixed({nal});
  VectorSink sink;
  ASSERT_EQ(packetizeH264(p, au.data(), au.size(), true, 9000, false, {}, sink), 3);
  // The NAL header byte is not sent as such; a receiver rebuilds it from the top bits of the first
  // payload byte and the type in the second, here 0x60 | 5 = 0x65.
  Bytes rebuilt{uint8_t((nal[0] & 0xE0) | 5)};
  for (size_t i = 0; i < sink.packets.size(); ++i) {
    const Packet& pk = sink.packets[i];
    const Bytes pl = payloadOf(pk);
    EXPECT_EQ(pk.headerLength, 24);
    EXPECT_EQ(pk.twccOffset, 21);
    EXPECT_EQ(pl[0], (0x65 & 0xE0) | 28);
    EXPECT_EQ(pl[1] & 0x1F, 5);
    EXPECT_EQ(bool(pl[1] & 0x80), i == 0);
    EXPECT_EQ(bool(pl[1] & 0x40), i == 2);
    EXPECT_EQ(marker(pk), i == 2);
    // After configureVideo() the first packet has sequence number 1.
    EXPECT_EQ(seqOf(pk), 1 + i);
    if (i < 2) {
      EXPECT_EQ(pl.size() - 2, 1166u);
    }
    rebuilt.insert(rebuilt.end(), pl.begin() + 2, pl.end());
  }
  EXPECT_EQ(rebuilt, nal);
  EXPECT_EQ(p.packetCount, 3u);
  // Counts payload bytes including the two fragment bytes of each packet, but no RTP header or
  // extension: 2999 + 6 = 3005.
  EXPECT_EQ(p.octetCount, 3000u - 1 + 3 * 2);
  EXPECT_EQ(p.lastRtpTimestamp, 9000u);
}

TEST(RtpH264, KeyframeStartsWithStapAOfTheParameterSets) {
  RtpPacketizer p;
  p.configureVideo(7, 102, 0, 0, 1200);
  const Bytes sps = nalOf(0x67, 20), pps = nalOf(0x48, 4), idr = nalOf(0x65, 500);
  const Bytes au = lengthPrefixed({idr});
  VectorSink sink;
  // Parameter sets go in as VPS, SPS, PPS; H.264 has no VPS, so the first span stays empty.
  ASSERT_EQ(packetizeH264(p, au.data(), au.size(), true, 0, true, {{}, sps, pps}, sink), 2);
  const Bytes stap = payloadOf(sink.packets[0]);
  // One STAP-A header byte, then a two-byte length before each set: 1 + 2 + 20 + 2 + 4 = 29.
  ASSERT_EQ(stap.size(), 29u);
  // The SPS header 0x67 carries NRI bits 0x60 and the PPS header 0x48 carries 0x40.
  EXPECT_EQ(stap[0], 0x60 | 24);  // the larger NRI of the two
  EXPECT_EQ(stap[1], 0);
  EXPECT_EQ(stap[2], 20);
  EXPECT_EQ(Bytes(stap.begin() + 3, stap.begin() + 23), sps);
  EXPECT_EQ(stap[24], 4);
  EXPECT_EQ(Bytes(stap.begin() + 25, stap.end()), pps);
  EXPECT_FALSE(marker(sink.packets[0]));
  EXPECT_EQ(payloadOf(sink.packets[1]), idr);
  EXPECT_TRUE(marker(sink.packets[1]));
  // Not a keyframe: no parameter sets in front.
  VectorSink delta;
  EXPECT_EQ(packetizeH264(p, au.data(), au.size(), true, 0, false, {{}, sps, pps}, delta), 1);
}

TEST(RtpHevc, ParameterSetsAggregateUnlessOneIsTooShort) {
  struct Case {
    const char* name;
    size_t vpsLength;
    int packets;
    int firstType;
  };
  // A one-byte VPS is shorter than the two-byte HEVC NAL header, so it cannot take part in an
  // aggregate. The three sets then go out singly, and with the picture that makes four packets,
  // the first of type 0x40 >> 1 = 32.
  for (const Case c : {Case{"aggregated", 24, 2, 48}, Case{"one_byte_vps", 1, 4, 32}}) {
    SCOPED_TRACE(c.name);
    RtpPacketizer p;
    p.configureVideo(9, 98, 0, 2, 1200);
    const Bytes vps = c.vpsLength > 1 ? Bytes{0x40, 0x01, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17,
                                              18, 19, 20, 21, 22}
                                      : Bytes{0x40};
    const Bytes sps = {0x42, 0x01, 9, 9, 9, 9}, pps = {0x44, 0x03, 7, 7};
    const Bytes idr = {0x26, 0x01, 1, 2, 3, 4, 5, 6};
    const Bytes au = lengthPrefixed({idr});
    VectorSink sink;
    ASSERT_EQ(packetizeHevc(p, au.data(), au.size(), true, 0, true, {vps, sps, pps}, sink), c.packets);
    const Bytes first = payloadOf(sink.packets[0]);
    EXPECT_EQ((first[0] >> 1) & 0x3F, c.firstType);
    if (c.firstType == 48) {
      EXPECT_EQ(first[1], 1);  // smallest TID (1) of the three
      // Two bytes of payload header plus a two-byte length for each of the three sets make the 8
      // extra bytes: 24 + 6 + 4 + 8 = 42.
      EXPECT_EQ(first.size(), vps.size() + sps.size() + pps.size() + 8);
    }
    EXPECT_EQ(payloadOf(sink.packets.back()), idr);
    EXPECT_TRUE(marker(sink.packets.back()));
  }
}

TEST(RtpHevc, LargeNalUnitBecomesFragmentationUnits) {
  RtpPacketizer p;
  p.configureVideo(9, 98, 0, 0, 1200);
  const Bytes nal = [] {
    Bytes n = nalOf(0x02, 2500);
    // Overwrites the fill pattern, because byte 1 belongs to the HEVC header and must hold a valid
    // layer and temporal id.
    n[1] = 0x01;
    return n;
  }();
  const Bytes au = lengthPrefixed({nal});
  VectorSink sink;
  // Without extensions each packet spends 3 of its 1180 bytes on payload and fragment headers. The
  // 2498 bytes after the NAL header split into 1177, 1177 and 144.
  ASSERT_EQ(packetizeHevc(p, au.data(), au.size(), true, 0, false, {}, sink), 3);
  Bytes rebuilt = {nal[0], nal[1]};
  for (size_t i = 0; i < 3; ++i) {
    const Bytes pl = payloadOf(sink.packets[i]);
    EXPECT_EQ(pl[0], (0x02 & 0x81) | (49 << 1));
    EXPECT_EQ(pl[1], 0x01);
    EXPECT_EQ(pl[2] & 0x3F, 1);
    EXPECT_EQ(bool(pl[2] & 0x80), i == 0);
    EXPECT_EQ(bool(pl[2] & 0x40), i == 2);
    if (i < 2) {
      EXPECT_EQ(pl.size(), 1180u);
    }
    rebuilt.insert(rebuilt.end(), pl.begin() + 3, pl.end());
  }
  EXPECT_EQ(rebuilt, nal);
}

TEST(RtpPacketize, NalIteration) {
  struct Case {
    const char* name;
    Bytes au;
    bool lengthPrefixed;
    std::vector<Bytes> nals;
  };
  // Zeros before a start code or at the end do not belong to a unit. In the prefixed form, a zero
  // length or one reaching past the end stops the iteration, so the 0x42 unit behind the zero
  // length is never seen, while units found earlier still count.
  const Case cases[] = {
      {"annexb_3_and_4_byte_codes", {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3, 0, 0, 0, 1, 0x65, 4, 5}, false,
       {{0x67, 1, 2}, {0x68, 3}, {0x65, 4, 5}}},
      {"annexb_trailing_zeros", {0, 0, 1, 0x65, 9, 0, 0}, false, {{0x65, 9}}},
      {"annexb_no_start_code", {0x65, 1, 2, 3}, false, {}},
      {"prefixed", {0, 0, 0, 2, 0x41, 1, 0, 0, 0, 1, 0x41}, true, {{0x41, 1}, {0x41}}},
      {"prefixed_zero_length_ends", {0, 0, 0, 1, 0x41, 0, 0, 0, 0, 0, 0, 0, 1, 0x42}, true, {{0x41}}},
      {"prefixed_length_past_end_ends", {0, 0, 0, 1, 0x41, 0, 0, 0, 9, 1, 2}, true, {{0x41}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NalIterator it(c.au.data(), c.au.size(), c.lengthPrefixed);
    std::vector<Bytes> got;
    for (std::span<const uint8_t> n; it.next(n);) got.emplace_back(n.begin(), n.end());
    EXPECT_EQ(got, c.nals);
    // The packetizer is left unconfigured, so its defaults must carry these small units one per
    // packet. Data without any unit gives 0, not the error value -1.
    RtpPacketizer p;
    VectorSink sink;
    EXPECT_EQ(packetizeH264(p, c.au.data(), c.au.size(), c.lengthPrefixed, 0, false, {}, sink),
              int(c.nals.size()));
  }
}

TEST(RtpPacketize, FailuresAreReported) {
  RtpPacketizer p;
  p.configureVideo(1, 96, 0, 0, 1200);
  const Bytes au = lengthPrefixed({nalOf(0x65, 5000)});
  // The unit needs more than two packets, so the third reserve() fails. The two already committed
  // stay in the sink, since a failed call takes nothing back.
  VectorSink noSlots(VideoRing::kSlotCapacity, 2);
  EXPECT_EQ(packetizeH264(p, au.data(), au.size(), true, 0, false, {}, noSlots), -1);
  EXPECT_EQ(noSlots.packets.size(), 2u);
  // A 100-byte slot cannot hold a full packet even though the budget allows one.
  VectorSink tiny(100);
  EXPECT_EQ(packetizeH264(p, au.data(), au.size(), true, 0, false, {}, tiny), -1);
  EXPECT_EQ(packetizeH264(p, nullptr, 10, true, 0, false, {}, tiny), -1);
}

TEST(RtpRtx, BuildsRetransmissionOfAStoredPacket) {
  RtpPacketizer p;
  p.configureVideo(0x01020304, 102, 3, 5, 1200);
  uint8_t stored[64] = {};
  // writeHeader() returns only the extension length, so the 12 fixed bytes are added here: 12 + 12
  // = 24.
  const size_t header = 12 + p.writeHeader(stored, true, 0x1234, 777);
  stored[21] = 0x00;
  stored[22] = 0x09;  // first transport-wide number
  for (size_t i = 0; i < 10; ++i) stored[header + i] = uint8_t(0xA0 + i);
  uint8_t out[1468];
  // The copy gets its own payload type, SSRC, sequence number and transport-wide number at offset
  // 21, while the original sequence number goes in front of the payload.
  const int n = buildRtx(stored, header, 10, 103, 0xCAFEBABE, 0x0042, 21, 0x0777, out, sizeof out);
  // Two bytes of original sequence number plus the 10 payload bytes.
  ASSERT_EQ(n, int(header + 12));
  EXPECT_EQ(out[1], 0x80 | 103);  // marker kept
  EXPECT_EQ(out[2], 0x00);
  EXPECT_EQ(out[3], 0x42);
  EXPECT_EQ(out[8], 0xCA);
  EXPECT_EQ(out[11], 0xBE);
  EXPECT_EQ(out[21], 0x07);
  EXPECT_EQ(out[22], 0x77);
  EXPECT_EQ(out[header], 0x12);  // original sequence number
  EXPECT_EQ(out[header + 1], 0x34);
  EXPECT_EQ(0, memcmp(out + header + 2, stored + header, 10));
  // One byte less than the header + 12 needed must be refused.
  EXPECT_EQ(buildRtx(stored, header, 10, 103, 1, 1, 21, 1, out, header + 11), -1);
}

void countWake(void* user) { ++*static_cast<int*>(user); }

TEST(RtpVideoSender, FullRingFailsTheFrameAndCountsTheDrop) {
  auto ring = std::make_unique<VideoRing>();
  int wakes = 0;
  RtpVideoSender sender(*ring, countWake, &wakes);
  sender.configure(1, 96, 0, 0, 1200);
  // One unit more than the 1024 packets the ring holds, each small enough for a packet of its own.
  std::vector<Bytes> nals(1025, Bytes{0x41, 1, 2, 3});
  Bytes au;
  for (auto& n : nals) {
    auto one = lengthPrefixed({n});
    au.insert(au.end(), one.begin(), one.end());
  }
  VideoFrameView f;
  f.data = au.data();
  f.length = au.size();
  f.lengthPrefixed = true;
  const auto r = sender.send(f, 42);
  EXPECT_EQ(r.packets, -1);
  EXPECT_TRUE(r.ringFull);
  // Packets committed before the ring filled stay queued, though the frame as a whole is reported
  // as failed and counted as one drop.
  EXPECT_EQ(r.committed, 1024);
  EXPECT_EQ(ring->fullDrops(), 1u);
  EXPECT_EQ(ring->queued(), 1024u);
  EXPECT_EQ(wakes, 1 + 1024 / 32);  // after the first packet and every 32nd
  EXPECT_EQ(ring->head()->queuedMs, 42u);
  // Once drained, the ring takes frames again.
  ring->discardAll();
  // The first 8 bytes are exactly one unit: a 4-byte length and 4 bytes of data.
  f.length = 8;
  EXPECT_EQ(sender.send(f, 43).packets, 1);
}

// Keeps each datagram after a mock protection step that only makes it longer. failNext makes a
// single send fail and then clears itself, so the sends after it succeed.
class RecordingTransport final : public RtpTransport {
 public:
  int protectRtp(uint8_t* packet, size_t length, size_t capacity) override {
    if (length + 10 > capacity) return -1;
    memset(packet + length, 0xAA, 10);  // stands in for the authentication tag
    return int(length + 10);
  }
  long sendDatagram(const uint8_t* data, size_t length) override {
    if (failNext) {
      failNext = false;
      return -EAGAIN;
    }
    sent.emplace_back(data, data + length);
    return long(length);
  }
  std::vector<Bytes> sent;
  bool failNext = false;
};

TEST(AudioSender, QueuesSendsAndMarksOnlyTheFirstPacket) {
  auto audio = std::make_unique<AudioSender>();
  audio->configure(0x0A0B0C0D, 111);
  RecordingTransport t;
  const Bytes frame(100, 0x33);
  // The buffer holds only 100 bytes, so an oversized length must be refused before any byte is
  // read. Bad arguments give -1, while a full queue gives -2 further down.
  EXPECT_EQ(audio->enqueue(frame.data(), 481, 0), -1);
  EXPECT_EQ(audio->enqueue(frame.data(), 0, 0), -1);
  EXPECT_EQ(audio->enqueue(nullptr, 10, 0), -1);
  // Fills all 64 places, so the next enqueue finds none free.
  for (int i = 0; i < 64; ++i) ASSERT_EQ(audio->enqueue(frame.data(), frame.size(), uint32_t(i * 960)), 0);
  EXPECT_EQ(audio->enqueue(frame.data(), frame.size(), 0), -2);
  // Not connected: everything queued is discarded.
  EXPECT_EQ(audio->drain(1, false, 111, t).packets, 0u);
  EXPECT_TRUE(t.sent.empty());
  audio->enqueue(frame.data(), frame.size(), 960);
  audio->enqueue(frame.data(), frame.size(), 1920);
  audio->enqueue(frame.data(), frame.size(), 2880);
  t.failNext = true;  // the first send fails: the frame is not counted, the ring still moves on
  const auto d = audio->drain(5, true, 111, t);
  EXPECT_EQ(d.packets, 2u);
  // Counts protected datagrams: 12 header, 100 payload and 10 tag bytes each, so 244 in all.
  EXPECT_EQ(d.bytes, 2u * (12 + 100 + 10));
  ASSERT_EQ(t.sent.size(), 2u);
  test::RtpView v;
  ASSERT_TRUE(test::parseRtp(t.sent[0], v));
  // The failed packet did not use up the marker; it moves to the first packet really sent, the one
  // with timestamp 1920.
  EXPECT_TRUE(v.marker);
  EXPECT_EQ(v.payloadType, 111);
  EXPECT_EQ(v.timestamp, 1920u);
  EXPECT_EQ(v.ssrc, 0x0A0B0C0Du);
  ASSERT_TRUE(test::parseRtp(t.sent[1], v));
  EXPECT_FALSE(v.marker);
  EXPECT_EQ(audio->packetizer().packetCount, 2u);
  // Payload only, unlike d.bytes: two frames of 100 bytes.
  EXPECT_EQ(audio->packetizer().octetCount, 200u);
  // The frame whose send failed is gone and is not tried again.
  EXPECT_EQ(audio->drain(6, true, 111, t).packets, 0u);
}

struct CodecCase {
  const char* name;
  bool hevc;
  bool lengthPrefixed;
  uint16_t mtu;
};

class CodecRoundTrip : public ::testing::TestWithParam<CodecCase> {};

// Sends encoder output through the packetizer, the strict receiver and a decoder, then compares
// the picture with the source colours. The packetizer and receiver live across all frames, so
// sequence numbers must also run on from one access unit to the next; only the sink is new for
// each frame.
TEST_P(CodecRoundTrip, PacketisedAccessUnitsDecodeCleanly) {
  const CodecCase& c = GetParam();
  auto enc = c.hevc ? test::makeX265(c.lengthPrefixed) : test::makeX264(c.lengthPrefixed);
  RtpPacketizer p;
  p.configureVideo(0x4B495445, c.hevc ? 98 : 102, 3, 5, c.mtu);
  test::RtpDepacketizer rx(c.hevc);
  test::Decoder dec(c.hevc);
  const int frames = 60;
  int keyframes = 0, units = 0, stapOrAp = 0, fragments = 0;
  for (int i = 0; i < frames; ++i) {
    const test::EncodedFrame f = enc->encode(i);
    if (f.data.empty()) continue;
    keyframes += f.keyframe;
    VectorSink sink;
    const int n = c.hevc ? packetizeHevc(p, f.data.data(), f.data.size(), c.lengthPrefixed, f.rtpTimestamp,
                                         f.keyframe, {enc->vps, enc->sps, enc->pps}, sink)
                         : packetizeH264(p, f.data.data(), f.data.size(), c.lengthPrefixed, f.rtpTimestamp,
                                         f.keyframe, {{}, enc->sps, enc->pps}, sink);
    ASSERT_GT(n, 0) << "frame " << i;
    for (const Packet& pk : sink.packets) {
      // The budget covers everything after the 12 fixed header bytes, extensions included.
      ASSERT_LE(pk.bytes.size(), size_t(12) + p.budget);
      const Bytes pl = payloadOf(pk);
      const int type = c.hevc ? (pl[0] >> 1) & 0x3F : pl[0] & 0x1F;
      stapOrAp += type == (c.hevc ? 48 : 24);
      fragments += type == (c.hevc ? 49 : 28);
      ASSERT_TRUE(rx.push(pk.bytes)) << rx.error();
    }
    for (auto& au : rx.takeAccessUnits()) {
      ++units;
      ASSERT_TRUE(dec.decode(au)) << "access unit " << units;
    }
  }
  // Brings out pictures the decoder still holds back, so the frame count below is complete.
  ASSERT_TRUE(dec.flush());
  EXPECT_EQ(units, frames);
  EXPECT_EQ(dec.frames(), frames);
  EXPECT_EQ(dec.errors(), 0);
  // The second keyframe makes the parameter sets go out again in mid-stream.
  EXPECT_EQ(keyframes, 2);
  // These two make sure the clips really exercised aggregation and fragmentation; otherwise a
  // clean decode would prove little.
  EXPECT_GT(stapOrAp, 0);
  EXPECT_GT(fragments, 0);
  ASSERT_EQ(dec.width(), 640);
  ASSERT_EQ(dec.height(), 360);
  // The centres of the four quadrants, at 640 / 4 = 160 and 360 / 3 = 120 or 270, well away from
  // the colour edges. Lossy coding shifts the values, hence the tolerance of 8.
  const int points[4][2] = {{160, 120}, {480, 120}, {160, 270}, {480, 270}};
  for (int q = 0; q < 4; ++q) {
    const test::Yuv s = dec.sample(points[q][0], points[q][1]);
    EXPECT_NEAR(s.y, test::kQuadrants[q].y, 8) << q;
    EXPECT_NEAR(s.u, test::kQuadrants[q].u, 8) << q;
    EXPECT_NEAR(s.v, test::kQuadrants[q].v, 8) << q;
  }
}

// Each codec runs with both input framings, one of them at an MTU of 300, where the budget falls
// to 280 and far more units must be fragmented.
INSTANTIATE_TEST_SUITE_P(Codecs, CodecRoundTrip,
                         ::testing::Values(CodecCase{"h264_length_prefixed", false, true, 1200},
                                           CodecCase{"h264_annexb_small_mtu", false, false, 300},
                                           CodecCase{"hevc_annexb", true, false, 1200},
                                           CodecCase{"hevc_length_prefixed_small_mtu", true, true, 300}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mk::rtc
