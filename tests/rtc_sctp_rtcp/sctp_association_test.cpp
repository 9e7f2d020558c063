// The passive association driven by hand-made packets: result codes, the state cookie, delivery order, SACK
// contents, fast retransmission, the retransmission timer, and our own shutdown and abort.
#include <gtest/gtest.h>

#include "sctp_test_util.h"

namespace mk::rtc::test {
namespace {

// The peer's verification tag, given to the host in the INIT. Packets the host sends to this peer
// must carry it, as initAckCookie() and the abort test check.
constexpr uint32_t kPeerTag = 0x11223344;
constexpr uint32_t kPeerTsn = 1000;  // the peer's initial TSN: its first DATA carries it

// A decoded SACK. Gap blocks stay as on the wire: offsets from cumAck, both ends included, so
// cumAck 1001 with the block {2, 2} means that TSN 1003 has arrived.
struct SackInfo {
  uint32_t cumAck = 0;
  std::vector<std::pair<uint16_t, uint16_t>> gaps;
  std::vector<uint32_t> duplicates;
};

// Offsets are into the chunk value, after the 4-byte chunk header: cumulative TSN at 0, receive
// window at 4, the two counts at 8 and 10, then 4 bytes per gap block and 4 per duplicate. The
// counts are used as read, so the chunk must be a complete SACK.
SackInfo parseSack(const Chunk& c) {
  SackInfo s;
  s.cumAck = be32(c.value.data());
  const uint16_t g = be16(c.value.data() + 8), d = be16(c.value.data() + 10);
  for (int i = 0; i < g; ++i)
    s.gaps.emplace_back(be16(c.value.data() + 12 + 4 * i), be16(c.value.data() + 14 + 4 * i));
  for (int i = 0; i < d; ++i) s.duplicates.push_back(be32(c.value.data() + 12 + 4 * g + 4 * i));
  return s;
}

// Chunks of one type among everything sent since the last call.
std::vector<Chunk> chunksOf(Endpoint& e, uint8_t type) {
  // takeSent() empties the endpoint's record, so chunks of other types sent in the same burst are
  // dropped here too. A test that needs two types from one burst has to call takeSent() itself.
  std::vector<Chunk> out;
  for (auto& p : e.takeSent())
    for (auto& c : p.chunks)
      if (c.type == type) out.push_back(c);
  return out;
}

// Tests call establish(), then openChannel(), and only then exchange data. The helpers stamp
// packets with `now`, while sctpTimers() gets its time from the test directly.
class SctpServer : public ::testing::Test {
 protected:
  Endpoint host{false};
  // Virtual milliseconds. It moves only when a test assigns it, so a test that has run the timers
  // ahead must set it before calling data() or sack() again.
  uint64_t now = 5'000'000;

  // Plays the first half of the handshake: an INIT under tag 0, answered by an INIT-ACK whose
  // State Cookie is returned without its parameter header.
  Bytes initAckCookie() {
    EXPECT_EQ(host.input(PacketBuilder(0).chunk(1, 0, initValue(kPeerTag, kPeerTsn)).build(), now), 0);
    const auto out = host.takeSent();
    EXPECT_EQ(out.size(), 1u);
    // EXPECT_EQ does not stop the function, and ASSERT_EQ cannot be used where a value is
    // returned, so this return keeps out[0] from being read in an empty vector.
    if (out.empty()) return {};
    EXPECT_EQ(out[0].tag, kPeerTag);
    const Chunk& ack = out[0].chunks.at(0);
    EXPECT_EQ(ack.type, 2);
    // 76 = 4 bytes of chunk header + 16 of fixed INIT-ACK fields + 52 for the cookie parameter + 4
    // for the Forward-TSN parameter.
    EXPECT_EQ(ack.value.size() + 4, 76u);
    EXPECT_EQ(be32(ack.value.data()), host.sctp->localTag());
    EXPECT_EQ(be16(ack.value.data() + 16), 7);  // the State Cookie parameter
    EXPECT_EQ(be16(ack.value.data() + 18), 52);
    EXPECT_EQ(be16(ack.value.data() + 68), 0xC000);  // Forward-TSN supported
    // The cookie parameter starts at 16 and its own header takes 4 bytes, so the cookie is bytes
    // 20 to 67: 52 - 4 = 48 bytes.
    return Bytes(ack.value.begin() + 20, ack.value.begin() + 68);
  }
  // The arrival time is a separate argument so that a test can present the same cookie at
  // different ages.
  int cookieEcho(const Bytes& cookie, uint64_t at) {
    return host.input(PacketBuilder(host.sctp->localTag()).chunk(10, 0, cookie).build(), at);
  }
  // A failed ASSERT here leaves only this helper; the calling test runs on. Counting the
  // COOKIE-ACK also empties host.sent, so tests start with a clean record.
  void establish() {
    const Bytes cookie = initAckCookie();
    ASSERT_EQ(cookieEcho(cookie, now), 0);
    ASSERT_EQ(host.sctp->state(), mk::rtc::kSctpEstablished);
    ASSERT_EQ(chunksOf(host, 11).size(), 1u);  // COOKIE-ACK
  }
  // In `flags`, 0x02 marks the first fragment and 0x01 the last: 0x03 is a whole message and 0x00
  // a middle fragment. The TSN counts chunks over all streams, the SSN counts messages within one
  // stream.
  int data(uint32_t tsn, const Bytes& payload, uint16_t ssn, uint8_t flags = 0x03, uint32_t ppid = kPpidString,
           uint16_t stream = 0) {
    return host.input(PacketBuilder(host.sctp->localTag()).data(tsn, stream, ssn, ppid, payload, flags).build(), now);
  }
  // Uses up the peer's TSN 1000 and SSN 0 on stream 0, so later data starts at kPeerTsn + 1 with
  // SSN 1. The host's DCEP ACK takes its first TSN, which is why tests acknowledge
  // localInitialTsn() before they count chunks in flight.
  void openChannel() {
    data(kPeerTsn, dcepOpen("input"), 0, 0x03, kPpidDcep);
    ASSERT_EQ(host.sctp->channelOpen(), 1u);
    host.sent.clear();
  }
  // Gap blocks are offsets from cumAck: with cumAck = first, {2, 4} reports first+2 to first+4 as
  // received and first+1 as missing. The default window is large enough not to limit tests that
  // are about something else.
  int sack(uint32_t cumAck, std::vector<std::pair<uint16_t, uint16_t>> gaps = {}, uint32_t rwnd = 262144) {
    Bytes v;
    put32(v, cumAck);
    put32(v, rwnd);
    put16(v, uint16_t(gaps.size()));
    put16(v, 0);
    for (auto [a, b] : gaps) {
      put16(v, a);
      put16(v, b);
    }
    return host.input(PacketBuilder(host.sctp->localTag()).chunk(3, 0, v).build(), now);
  }
  struct SentData {
    uint32_t tsn;
    uint16_t stream, ssn;
    uint8_t flags;
    size_t length;
  };
  std::vector<SentData> sentData() {
    std::vector<SentData> out;
    // The DATA fields before the payload take 12 bytes: TSN 4, stream 2, SSN 2, PPID 4. The rest
    // of the value is the payload length.
    for (auto& c : chunksOf(host, 0))
      out.push_back({be32(c.value.data()), be16(c.value.data() + 4), be16(c.value.data() + 6), c.flags,
                     c.value.size() - 12});
    return out;
  }
};

TEST_F(SctpServer, InputResultCodes) {
  establish();
  const uint32_t tag = host.sctp->localTag();
  Bytes badCrc = PacketBuilder(tag).chunk(4, 0, Bytes(8, 1)).build();
  badCrc[8] ^= 1;
  // The checksum is stored least-significant byte first: the same value the other way round is refused.
  Bytes swapped = PacketBuilder(tag).chunk(4, 0, Bytes(8, 1)).build();
  std::swap(swapped[8], swapped[11]);
  std::swap(swapped[9], swapped[10]);
  // A chunk's length field includes its 4-byte header, so 3 is below the smallest possible value.
  // The second packet claims 12 bytes where only 8 are left.
  Bytes shortChunk = PacketBuilder(tag).build();
  shortChunk.insert(shortChunk.end(), {4, 0, 0, 3});
  Bytes pastEnd = PacketBuilder(tag).build();
  pastEnd.insert(pastEnd.end(), {4, 0, 0, 12, 0, 0, 0, 0});
  // Recomputes the checksum over the edited packet with the checksum field zeroed, as CRC32c
  // requires. Without this both length cases would end in kSctpChecksum and never reach the length
  // check.
  auto refix = [](Bytes p) {
    std::memset(p.data() + 8, 0, 4);
    const uint32_t crc = crc32c(p.data(), p.size());
    for (int i = 0; i < 4; ++i) p[8 + i] = uint8_t(crc >> (8 * i));
    return p;
  };
  // The short cases are one byte under the limit: the INIT value has 15 of its 16 fixed bytes, and
  // the cookie 47 of its 48.
  const struct {
    const char* name;
    Bytes packet;
    int result;
  } cases[] = {
      {"15 bytes", Bytes(15, 0), mk::rtc::kSctpShort},
      {"checksum flipped", badCrc, mk::rtc::kSctpChecksum},
      {"checksum byte order", swapped, mk::rtc::kSctpChecksum},
      {"chunk length 3", refix(shortChunk), mk::rtc::kSctpChunkLength},
      {"chunk past the packet", refix(pastEnd), mk::rtc::kSctpChunkLength},
      {"wrong verification tag", PacketBuilder(tag ^ 1).chunk(4, 0, Bytes(8, 1)).build(), mk::rtc::kSctpRefused},
      {"INIT under a nonzero tag", PacketBuilder(tag).chunk(1, 0, initValue(5, 5)).build(), mk::rtc::kSctpRefused},
      {"INIT of 19 bytes", PacketBuilder(0).chunk(1, 0, Bytes(15, 1)).build(), mk::rtc::kSctpRefused},
      {"INIT with initiate tag 0", PacketBuilder(0).chunk(1, 0, initValue(0, 5)).build(), mk::rtc::kSctpRefused},
      {"COOKIE-ECHO of 47 bytes", PacketBuilder(tag).chunk(10, 0, Bytes(47, 0)).build(), mk::rtc::kSctpRefused},
      {"heartbeat", PacketBuilder(tag).chunk(4, 0, Bytes(8, 1)).build(), mk::rtc::kSctpOk},
  };
  // The cases share one association, so a bad packet must leave it usable for the next. The
  // heartbeat has to stay last: host.sent is cleared at the start of each round, and its answer is
  // counted after the loop.
  for (const auto& c : cases) {
    host.sent.clear();
    EXPECT_EQ(host.input(c.packet, now), c.result) << c.name;
    if (c.result != mk::rtc::kSctpOk) {
      EXPECT_TRUE(host.sent.empty()) << c.name << ": an invalid packet is never answered";
      EXPECT_EQ(host.sctp->state(), mk::rtc::kSctpEstablished) << c.name;
    }
  }
  // The heartbeat came back with its parameter.
  EXPECT_EQ(host.sent.size(), 1u);
}

TEST_F(SctpServer, StateCookieChecks) {
  const Bytes cookie = initAckCookie();
  ASSERT_EQ(cookie.size(), 48u);
  EXPECT_EQ(std::string(cookie.begin(), cookie.begin() + 4), "KRC1");
  Bytes flipped = cookie;
  flipped[40] ^= 0x01;  // inside the HMAC
  Bytes otherTag = cookie;
  otherTag[5] ^= 0x01;
  const struct {
    const char* name;
    Bytes cookie;
    uint64_t at;
    int result;
  } cases[] = {
      {"flipped HMAC bit", flipped, now, mk::rtc::kSctpRefused},
      {"another local tag", otherTag, now, mk::rtc::kSctpRefused},
      {"replayed 61 s later", cookie, now + 61000, mk::rtc::kSctpRefused},
      {"from the future", cookie, now - 1, mk::rtc::kSctpRefused},
  };
  // None of the refusals may use up the cookie or change the state, because the same cookie has to
  // succeed right after this loop.
  for (const auto& c : cases) {
    EXPECT_EQ(cookieEcho(c.cookie, c.at), c.result) << c.name;
    EXPECT_EQ(host.sctp->state(), mk::rtc::kSctpClosed) << c.name;
    EXPECT_EQ(host.sctp->established(), 0u);
  }
  host.sent.clear();
  // An age of exactly 60,000 ms is still accepted, while 61,000 ms was refused above.
  EXPECT_EQ(cookieEcho(cookie, now + 60000), 0);
  EXPECT_EQ(host.sctp->state(), mk::rtc::kSctpEstablished);
  EXPECT_EQ(host.sctp->peerTag(), kPeerTag);
  // Nothing has been received yet, so the cumulative TSN stands one before the peer's first: 999.
  EXPECT_EQ(host.sctp->peerCumulativeTsn(), kPeerTsn - 1);
  // A repeated COOKIE-ECHO is answered again and changes nothing.
  EXPECT_EQ(cookieEcho(cookie, now + 60000), 0);
  EXPECT_EQ(chunksOf(host, 11).size(), 2u);
}

TEST_F(SctpServer, MessageIsCutIntoChunksOfOneSsn) {
  establish();
  openChannel();
  ASSERT_EQ(sack(host.sctp->localInitialTsn()), 0);  // the DCEP ACK
  const Bytes m(3000, 'a');
  ASSERT_EQ(mk::rtc::sctpSendMessage(host.sctp, m.data(), m.size()), 0);
  // sctpSendMessage() only queues the message; the next sctpTimers() call cuts it into chunks and
  // sends them.
  mk::rtc::sctpTimers(host.sctp, now);
  const auto d = sentData();
  ASSERT_EQ(d.size(), 3u);
  // 3000 = 1024 + 1024 + 952. The flags below mark the first, middle and last fragment.
  const size_t lengths[] = {1024, 1024, 952};
  const uint8_t flags[] = {0x02, 0x00, 0x01};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(d[i].length, lengths[i]);
    EXPECT_EQ(d[i].flags, flags[i]);
    EXPECT_EQ(d[i].ssn, d[0].ssn);
    // Unsigned arithmetic keeps this comparison right even if the TSNs wrap past 2^32.
    EXPECT_EQ(d[i].tsn, d[0].tsn + uint32_t(i));
  }
  // An empty message is one zero byte with PPID 56.
  ASSERT_EQ(mk::rtc::sctpSendMessage(host.sctp, nullptr, 0), 0);
  mk::rtc::sctpTimers(host.sctp, now);
  const auto chunks = chunksOf(host, 0);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].value.size(), 13u);
  EXPECT_EQ(be32(chunks[0].value.data() + 8), kPpidStringEmpty);
  EXPECT_EQ(chunks[0].value[12], 0);
}

TEST_F(SctpServer, ReorderedTsnsAreDeliveredInOrderWithGapsReported) {
  establish();
  openChannel();  // TSN 1000
  ASSERT_EQ(data(kPeerTsn + 1, bytesOf("2"), 1), 0);
  host.sent.clear();
  ASSERT_EQ(data(kPeerTsn + 3, bytesOf("4"), 3), 0);
  // The gap makes the host send this SACK at once, without a timer call.
  auto sacks = chunksOf(host, 3);
  ASSERT_EQ(sacks.size(), 1u);
  SackInfo s = parseSack(sacks[0]);
  EXPECT_EQ(s.cumAck, kPeerTsn + 1);
  ASSERT_EQ(s.gaps.size(), 1u);
  // TSN 1003 is cumAck 1001 + 2, a block of one chunk.
  EXPECT_EQ(s.gaps[0], std::make_pair(uint16_t(2), uint16_t(2)));
  ASSERT_EQ(host.messages.size(), 1u);  // "4" waits for "3"
  ASSERT_EQ(data(kPeerTsn + 2, bytesOf("3"), 2), 0);
  ASSERT_EQ(host.messages.size(), 3u);
  EXPECT_EQ(host.messages[1].bytes, bytesOf("3"));
  EXPECT_EQ(host.messages[2].bytes, bytesOf("4"));
  // With the gap filled the SACK may wait for the timer, so time moves on 20 ms. Only the latest
  // SACK has to show the final state.
  mk::rtc::sctpTimers(host.sctp, now + 20);
  sacks = chunksOf(host, 3);
  ASSERT_FALSE(sacks.empty());
  s = parseSack(sacks.back());
  EXPECT_EQ(s.cumAck, kPeerTsn + 3);
  EXPECT_TRUE(s.gaps.empty());
}

TEST_F(SctpServer, FragmentsAndInterleavedStreams) {
  establish();
  openChannel();
  // A fragmented message on stream 0 arrives out of order; a whole message on stream 2 arrives in between
  // and is not held back by it.
  ASSERT_EQ(data(kPeerTsn + 3, bytesOf("C"), 1, 0x01), 0);
  // Stream 2 has its own SSN count, so this message carries SSN 0 although its TSN follows those
  // of stream 0.
  ASSERT_EQ(data(kPeerTsn + 4, bytesOf("x"), 0, 0x03, kPpidBinary, 2), 0);
  ASSERT_EQ(host.messages.size(), 1u);
  EXPECT_EQ(host.messages[0].bytes, bytesOf("x"));
  ASSERT_EQ(data(kPeerTsn + 2, bytesOf("B"), 1, 0x00), 0);
  ASSERT_EQ(data(kPeerTsn + 1, bytesOf("A"), 1, 0x02), 0);
  ASSERT_EQ(host.messages.size(), 2u);
  EXPECT_EQ(host.messages[1].bytes, bytesOf("ABC"));
  // A middle fragment of another SSN abandons the message instead of splicing it.
  ASSERT_EQ(data(kPeerTsn + 5, bytesOf("D"), 2, 0x02), 0);
  // D has the begin flag and E the end flag, on consecutive TSNs. Only the SSNs, 2 and 3, show
  // that they do not belong together.
  ASSERT_EQ(data(kPeerTsn + 6, bytesOf("E"), 3, 0x01), 0);
  EXPECT_EQ(host.messages.size(), 2u);
}

TEST_F(SctpServer, DuplicateTsnReportedOnce) {
  establish();
  openChannel();
  ASSERT_EQ(data(kPeerTsn + 1, bytesOf("a"), 1), 0);
  host.sent.clear();
  ASSERT_EQ(data(kPeerTsn + 1, bytesOf("a"), 1), 0);
  auto sacks = chunksOf(host, 3);
  ASSERT_EQ(sacks.size(), 1u);
  EXPECT_EQ(parseSack(sacks[0]).duplicates, std::vector<uint32_t>{kPeerTsn + 1});
  EXPECT_EQ(host.messages.size(), 1u);
  ASSERT_EQ(data(kPeerTsn + 2, bytesOf("b"), 2), 0);
  mk::rtc::sctpTimers(host.sctp, now + 20);
  sacks = chunksOf(host, 3);
  ASSERT_EQ(sacks.size(), 1u);
  // Once reported, a duplicate leaves the list, so the next SACK does not repeat it.
  EXPECT_TRUE(parseSack(sacks[0]).duplicates.empty());
}

TEST_F(SctpServer, FastRetransmitAfterThreeMisses) {
  establish();
  openChannel();
  const uint32_t first = host.sctp->localInitialTsn();
  ASSERT_EQ(sack(first), 0);
  for (int i = 0; i < 5; ++i) {
    const Bytes m = bytesOf("m" + std::to_string(i));
    ASSERT_EQ(mk::rtc::sctpSendMessage(host.sctp, m.data(), m.size()), 0);
  }
  mk::rtc::sctpTimers(host.sctp, now);
  ASSERT_EQ(sentData().size(), 5u);  // TSNs first+1 .. first+5
  // first+1 is lost; three SACKs with gap blocks above it.
  for (int round = 1; round <= 4; ++round) {
    // Each round reports one more chunk above the hole: {2,2}, {2,3}, {2,4}, {2,5}. The third
    // report resends first+1 straight from the SACK, without a timer call, and the fourth must not
    // resend it again.
    ASSERT_EQ(sack(first, {{2, uint16_t(1 + round)}}), 0);
    const auto resent = sentData();
    if (round == 3) {
      ASSERT_EQ(resent.size(), 1u) << "round " << round;
      EXPECT_EQ(resent[0].tsn, first + 1);
    } else {
      EXPECT_TRUE(resent.empty()) << "round " << round;
    }
  }
  EXPECT_EQ(host.sctp->fastRetransmissions(), 1u);
  ASSERT_EQ(sack(first + 5), 0);
  EXPECT_EQ(host.sctp->bytesInFlight(), 0u);
  EXPECT_FALSE(host.sctp->retransmissionTimerRunning());
}

TEST_F(SctpServer, RetransmissionTimerBacksOff) {
  establish();
  openChannel();
  const uint32_t first = host.sctp->localInitialTsn();
  ASSERT_EQ(sack(first), 0);
  const Bytes m = bytesOf("lost");
  ASSERT_EQ(mk::rtc::sctpSendMessage(host.sctp, m.data(), m.size()), 0);
  mk::rtc::sctpTimers(host.sctp, now);
  ASSERT_EQ(sentData().size(), 1u);
  // The RTO after each expiry: 200 doubles to 400 and 800, then stops at 1000. The chunk is
  // therefore resent 200, 600, 1400 and 2400 ms after it was first sent.
  const uint32_t expectedRto[] = {400, 800, 1000, 1000};
  uint64_t t = now;
  uint32_t wait = 200;
  for (uint32_t rto : expectedRto) {
    // One millisecond before the deadline nothing may go out.
    mk::rtc::sctpTimers(host.sctp, t + wait - 1);
    EXPECT_TRUE(sentData().empty());
    t += wait;
    mk::rtc::sctpTimers(host.sctp, t);
    const auto resent = sentData();
    ASSERT_EQ(resent.size(), 1u);
    EXPECT_EQ(resent[0].tsn, first + 1);
    EXPECT_EQ(host.sctp->rtoMs(), rto);
    EXPECT_EQ(host.sctp->congestionWindow(), 4096u);
    EXPECT_EQ(mk::rtc::sctpNextDeadline(host.sctp), t + rto);
    wait = rto;
  }
  // The acknowledgement brings the RTO back to 200 ms and stops the timer.
  now = t;
  ASSERT_EQ(sack(first + 1), 0);
  EXPECT_EQ(host.sctp->rtoMs(), 200u);
  EXPECT_FALSE(host.sctp->retransmissionTimerRunning());
}

TEST_F(SctpServer, PeerWindowLimitsWhatIsInFlight) {
  establish();
  openChannel();
  const uint32_t first = host.sctp->localInitialTsn();
  ASSERT_EQ(sack(first, {}, 0), 0);  // the peer has no room
  const Bytes m(4000, 'w');
  ASSERT_EQ(mk::rtc::sctpSendMessage(host.sctp, m.data(), m.size()), 0);
  mk::rtc::sctpTimers(host.sctp, now);
  EXPECT_EQ(sentData().size(), 1u);  // one chunk while nothing is in flight
  // 4000 bytes make chunks of 1024, 1024, 1024 and 928. A window of 2048 lets exactly two more
  // out, and the next SACK releases the last one.
  ASSERT_EQ(sack(first + 1, {}, 2048), 0);
  EXPECT_EQ(sentData().size(), 2u);
  ASSERT_EQ(sack(first + 3, {}, 262144), 0);
  EXPECT_EQ(sentData().size(), 1u);
  // A SACK for data never sent is ignored.
  ASSERT_EQ(sack(first + 50), 0);
  // first+4 is still waiting for its acknowledgement; had the SACK for first+50 been applied,
  // nothing would be.
  EXPECT_TRUE(host.sctp->hasSentUnacknowledged());
}

TEST_F(SctpServer, ForwardTsnSkipsAbandonedData) {
  establish();
  openChannel();
  ASSERT_EQ(data(kPeerTsn + 1, bytesOf("start"), 1, 0x02), 0);  // never finished
  ASSERT_EQ(data(kPeerTsn + 4, bytesOf("next"), 2), 0);          // waits behind the gap
  Bytes v;
  // The new cumulative TSN is 1003, followed by the pair stream 0, SSN 1: the message to give up
  // on.
  put32(v, kPeerTsn + 3);
  put16(v, 0);
  put16(v, 1);
  ASSERT_EQ(host.input(PacketBuilder(host.sctp->localTag()).chunk(192, 0, v).build(), now), 0);
  // The skip reaches 1003, and TSN 1004, already held, then follows on directly. Skipping SSN 1
  // lets SSN 2 be delivered, and the fragment "start" is dropped.
  EXPECT_EQ(host.sctp->peerCumulativeTsn(), kPeerTsn + 4);
  ASSERT_EQ(host.messages.size(), 1u);
  EXPECT_EQ(host.messages[0].bytes, bytesOf("next"));
}

// Our shutdown: what was handed over still goes out and must be acknowledged (each chunk asking for the
// SACK at once), then SHUTDOWN, resent on its own timer until SHUTDOWN-ACK, answered with SHUTDOWN-COMPLETE.
TEST_F(SctpServer, ShutdownWaitsForWhatIsQueuedThenClosesWithThePeer) {
  establish();
  openChannel();
  const uint32_t first = host.sctp->localInitialTsn();  // the DCEP ACK
  ASSERT_EQ(sack(first), 0);
  const Bytes one = bytesOf("one"), two = bytesOf("direction-switched");
  ASSERT_EQ(mk::rtc::sctpSendMessage(host.sctp, one.data(), one.size()), 0);
  mk::rtc::sctpTimers(host.sctp, now);
  auto sent = sentData();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].flags & 0x08, 0) << "no hurry before the shutdown";
  ASSERT_EQ(mk::rtc::sctpSendMessage(host.sctp, two.data(), two.size()), 0);  // still queued

  // Sends from within the call: no sctpTimers() runs between here and the check of what went out.
  mk::rtc::sctpShutdown(host.sctp, now);
  EXPECT_EQ(host.sctp->state(), mk::rtc::kSctpShutdownPending);
  sent = sentData();
  ASSERT_EQ(sent.size(), 2u) << "the unacknowledged chunk again, then the queued one";
  EXPECT_EQ(sent[0].tsn, first + 1);
  EXPECT_EQ(sent[1].tsn, first + 2);
  EXPECT_EQ(sent[1].length, two.size());
  for (const auto& d : sent) EXPECT_EQ(d.flags & 0x08, 0x08) << "SACK at once, tsn " << d.tsn;

  // The peer's data is still taken while ours is acknowledged.
  ASSERT_EQ(data(kPeerTsn + 1, bytesOf("late"), 1), 0);
  ASSERT_EQ(host.messages.size(), 1u);
  EXPECT_EQ(host.messages[0].bytes, bytesOf("late"));
  ASSERT_EQ(sack(first + 1), 0);
  EXPECT_TRUE(chunksOf(host, 7).empty()) << "first+2 is not acknowledged yet";
  ASSERT_EQ(sack(first + 2), 0);
  auto shutdown = chunksOf(host, 7);
  ASSERT_EQ(shutdown.size(), 1u);
  EXPECT_EQ(be32(shutdown[0].value.data()), kPeerTsn + 1) << "its cumulative TSN ack";
  EXPECT_EQ(host.sctp->state(), mk::rtc::kSctpShutdownSent);

  // Resent when no SHUTDOWN-ACK comes, the timer backing off like the retransmission timer.
  uint64_t t = now;
  // Each expiry doubles the wait, so the resends come 200, 600 and 1400 ms after the first
  // SHUTDOWN.
  for (uint32_t wait : {200u, 400u, 800u}) {
    mk::rtc::sctpTimers(host.sctp, t + wait - 1);
    EXPECT_TRUE(chunksOf(host, 7).empty());
    t += wait;
    mk::rtc::sctpTimers(host.sctp, t);
    EXPECT_EQ(chunksOf(host, 7).size(), 1u) << "after " << wait << " ms";
  }
  now = t;
  ASSERT_EQ(host.input(PacketBuilder(host.sctp->localTag()).chunk(8, 0, {}).build(), now), 0);
  EXPECT_EQ(chunksOf(host, 14).size(), 1u);  // SHUTDOWN-COMPLETE
  EXPECT_TRUE(host.sctp->closed());
  EXPECT_EQ(host.sctp->established(), 0u);
  EXPECT_EQ(host.sctp->channelOpen(), 0u);
  // UINT64_MAX means that no timer is pending.
  EXPECT_EQ(mk::rtc::sctpNextDeadline(host.sctp), UINT64_MAX);
}

TEST_F(SctpServer, AbortTellsAPeerThereIsAndClosesAtOnce) {
  struct Case {
    const char* name;
    bool established;
    bool shuttingDown;
    bool abortSent;
  } cases[] = {{"never set up", false, false, false},
               {"established", true, false, true},
               {"shutting down", true, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Endpoint fresh{false};
    // Gives each case a new association while the fixture's helpers go on using `host`. The
    // previous one moves into `fresh` and is destroyed with it at the end of the round.
    std::swap(host.sctp, fresh.sctp);
    // The callbacks find their endpoint through the user pointer, which still names the endpoint
    // that created the association. Without this, packets sent by host.sctp would be recorded in
    // `fresh`.
    host.sctp->setUser(&host);
    fresh.sctp->setUser(&fresh);
    host.sent.clear();
    if (c.established) {
      establish();
      openChannel();
    }
    if (c.shuttingDown) {
      mk::rtc::sctpShutdown(host.sctp, now);
      ASSERT_EQ(host.sctp->state(), mk::rtc::kSctpShutdownPending);
    }
    // Drops what the setup and the shutdown sent, so that only the ABORT can be left to count.
    host.sent.clear();
    mk::rtc::sctpAbort(host.sctp);
    const auto out = host.takeSent();
    if (c.abortSent) {
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].tag, kPeerTag);
      EXPECT_EQ(out[0].chunks.at(0).type, 6);
    } else {
      // Without a handshake there is no peer to tell, so the association closes silently.
      EXPECT_TRUE(out.empty());
    }
    EXPECT_TRUE(host.sctp->closed());
    EXPECT_EQ(host.sctp->channelOpen(), 0u);
    // Neither a shutdown nor a second abort does anything now.
    mk::rtc::sctpShutdown(host.sctp, now);
    mk::rtc::sctpAbort(host.sctp);
    // A minute later no timer left over from the shutdown or from unacknowledged data may send
    // anything.
    mk::rtc::sctpTimers(host.sctp, now + 60'000);
    EXPECT_TRUE(host.takeSent().empty());
    EXPECT_TRUE(host.sctp->closed());
  }
}

}  // namespace
}  // namespace mk::rtc::test
