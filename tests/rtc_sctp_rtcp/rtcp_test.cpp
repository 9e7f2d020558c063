// RTCP parsing and sender reports, and the NACK answer over a fake sending side.
#include "rtc/rtcp_packet.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "rtc/nack_responder.h"

namespace mk::rtc::test {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kVideo = 0x01020304;
// A quarter second is exact in binary fractions (2^30 of 2^32), so the sender report test can
// compare the NTP fraction for equality.
constexpr uint64_t kWallUs = 1'700'000'000'000'000ULL + 250'000;  // .25 s into a second

void p16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
void p32(Bytes& b, uint32_t v) {
  p16(b, uint16_t(v >> 16));
  p16(b, uint16_t(v));
}
// One RTCP packet: header with the length field filled in.
Bytes rtcp(uint8_t countOrFormat, uint8_t type, const Bytes& body) {
  Bytes b = {uint8_t(0x80 | countOrFormat), type, 0, 0};
  b.insert(b.end(), body.begin(), body.end());
  // The length field counts 32-bit words after the first, so a 12-byte PLI gets 2. The body must
  // be a multiple of four bytes, because the division drops any remainder.
  const size_t words = b.size() / 4 - 1;
  b[2] = uint8_t(words >> 8);
  b[3] = uint8_t(words);
  return b;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// The middle 32 bits of an NTP timestamp: the low 16 bits of the seconds since 1900, then the
// fraction in 1/65536 s. The cast drops the higher second bits, and .25 s becomes 16384 in the low
// half.
uint32_t compactNtp(uint64_t wallUs) {
  return uint32_t(((wallUs / 1000000 + 2208988800ULL) << 16) + (wallUs % 1000000) * 65536 / 1000000);
}
// One report block about ssrc. The loss, highest sequence and jitter words stay zero; lsr is in
// compactNtp format and dlsr is a duration in 1/65536 s.
Bytes receiverReport(uint32_t ssrc, uint32_t lsr, uint32_t dlsr) {
  Bytes body;
  p32(body, 0xAAAA);  // sender
  p32(body, ssrc);
  p32(body, 0);
  p32(body, 0);
  p32(body, 0);
  p32(body, lsr);
  p32(body, dlsr);
  return rtcp(1, 201, body);
}
// Each pair asks for pid itself, and bit i of blp asks for pid + i + 1 as well, so {100, 0x0005}
// requests 100, 101 and 103.
Bytes nack(uint32_t media, std::vector<std::pair<uint16_t, uint16_t>> fci) {
  Bytes body;
  p32(body, 0xAAAA);
  p32(body, media);
  for (auto [pid, blp] : fci) {
    p16(body, pid);
    p16(body, blp);
  }
  return rtcp(1, 205, body);
}
Bytes pli(uint32_t media) {
  Bytes body;
  p32(body, 0xAAAA);
  p32(body, media);
  return rtcp(1, 206, body);
}
// The media SSRC in the common header is zero here; the stream meant is named in the entry that
// follows, so the parser has to match on that one. seq is the top byte of the entry's last word.
Bytes fir(uint32_t media, uint8_t seq) {
  Bytes body;
  p32(body, 0xAAAA);
  p32(body, 0);
  p32(body, media);
  body.insert(body.end(), {seq, 0, 0, 0});
  return rtcp(4, 206, body);
}

TEST(Rtcp, ParseCompoundPackets) {
  // 30 ms of round trip: LSR 40 ms before now, the browser held the report 10 ms.
  const uint32_t now = compactNtp(kWallUs);
  // Truncation gives 2621 and 655 units, so the round trip is 1966 / 65536 s, or 29.999 ms. That
  // is why the RTT check below allows a tolerance.
  const uint32_t lsr = now - uint32_t(0.040 * 65536), dlsr = uint32_t(0.010 * 65536);
  // An all-zero body has a status count of 0, which parseTwcc refuses. The case only needs
  // parseRtcp to locate the message, not to decode it.
  const Bytes twcc = rtcp(15, 205, Bytes(16, 0));
  Bytes badVersion = pli(kVideo);
  // Version 1 in the top two bits instead of 2, with the format bits kept.
  badVersion[0] = 0x40 | 1;
  Bytes overlong = pli(kVideo);
  // Claims (9 + 1) * 4 = 40 bytes where only 12 remain.
  overlong[3] = 9;
  const struct {
    const char* name;
    Bytes packet;
    bool report, pli, fir, nack;
    double rtt;
    std::vector<uint16_t> nacks;
    bool twcc;
  } cases[] = {
      {"receiver report with RTT", receiverReport(kVideo, lsr, dlsr), true, false, false, false, 30, {}, false},
      {"report about another SSRC", receiverReport(7, lsr, dlsr), true, false, false, false, 0, {}, false},
      {"report with LSR 0", receiverReport(kVideo, 0, dlsr), true, false, false, false, 0, {}, false},
      {"NACK with a bitmask", nack(kVideo, {{100, 0x0005}, {65535, 0}}), false, false, false, true, 0,
       {100, 101, 103, 65535}, false},
      {"NACK for audio", nack(9, {{1, 0}}), false, false, false, false, 0, {}, false},
      {"PLI", pli(kVideo), false, true, false, false, 0, {}, false},
      {"FIR", fir(kVideo, 3), false, false, true, false, 0, {}, false},
      {"compound: report, NACK, PLI, transport-cc",
       cat({receiverReport(kVideo, lsr, dlsr), nack(kVideo, {{5, 0}}), pli(kVideo), twcc}), true, true, false, true,
       30, {5}, true},
      {"stops at a bad version", cat({pli(kVideo), badVersion, nack(kVideo, {{1, 0}})}), false, true, false, false,
       0, {}, false},
      {"stops at a length past the end", cat({nack(kVideo, {{1, 0}}), overlong}), false, false, false, true, 0, {1},
       false},
      {"empty", {}, false, false, false, false, 0, {}, false},
      {"three bytes", {0x80, 201, 0}, false, false, false, false, 0, {}, false},
  };
  for (const auto& c : cases) {
    // A new FIR state for each case, so that a sequence number seen in one cannot suppress the
    // request in another.
    mk::rtc::FirState firState{};
    mk::rtc::RtcpResult r;
    mk::rtc::parseRtcp(c.packet.data(), c.packet.size(), kVideo, kWallUs, &firState, &r);
    EXPECT_EQ(r.report_seen, c.report) << c.name;
    EXPECT_EQ(r.pli_seen, c.pli) << c.name;
    EXPECT_EQ(r.fir_seen, c.fir) << c.name;
    EXPECT_EQ(r.nack_seen, c.nack) << c.name;
    EXPECT_NEAR(r.rtt_ms, c.rtt, 0.1) << c.name;
    EXPECT_EQ(std::vector<uint16_t>(r.nacks, r.nacks + r.nack_count), c.nacks) << c.name;
    EXPECT_EQ(r.twcc_length != 0, c.twcc) << c.name;
  }
}

TEST(Rtcp, FirWithTheSameSequenceIsActedOnOnce) {
  mk::rtc::FirState state{};
  // Both the state and the result live across the steps: the state remembers the last sequence
  // acted on, and the expected false after a true shows that each parse writes fir_seen afresh.
  mk::rtc::RtcpResult r;
  const std::pair<uint8_t, bool> steps[] = {{3, true}, {3, false}, {4, true}, {4, false}};
  for (auto [seq, fresh] : steps) {
    const Bytes p = fir(kVideo, seq);
    mk::rtc::parseRtcp(p.data(), p.size(), kVideo, kWallUs, &state, &r);
    EXPECT_EQ(r.fir_seen, fresh) << int(seq);
  }
}

TEST(Rtcp, NackListIsCappedAt256) {
  std::vector<std::pair<uint16_t, uint16_t>> fci;
  // Each entry covers 17 sequence numbers and the next starts right after them, so 40 entries ask
  // for 680 distinct packets, well past the cap. There is no FIR in the packet, hence the null
  // state below.
  for (int i = 0; i < 40; ++i) fci.push_back({uint16_t(i * 17), 0xFFFF});
  const Bytes p = nack(kVideo, fci);
  mk::rtc::RtcpResult r;
  mk::rtc::parseRtcp(p.data(), p.size(), kVideo, kWallUs, nullptr, &r);
  EXPECT_EQ(r.nack_count, kRtcpMaxNacks);
}

TEST(Rtcp, SenderReport) {
  mk::rtc::RtcpSenderStream s{kVideo, 10, 12000, 90000, 5000};
  uint8_t out[28];
  // A report without report blocks takes 28 bytes, so a buffer one byte shorter is refused with
  // -1.
  EXPECT_EQ(mk::rtc::buildSenderReport(&s, 90000, kWallUs, 5100, out, 27), -1);
  ASSERT_EQ(mk::rtc::buildSenderReport(&s, 90000, kWallUs, 5100, out, sizeof out), 28);
  auto rd32 = [&](int at) { return uint32_t(out[at]) << 24 | uint32_t(out[at + 1]) << 16 | uint32_t(out[at + 2]) << 8 | out[at + 3]; };
  EXPECT_EQ(out[0], 0x80);
  EXPECT_EQ(out[1], 200);
  // Seven words in all, less one.
  EXPECT_EQ(out[3], 6);
  EXPECT_EQ(rd32(4), kVideo);
  EXPECT_EQ(rd32(8), uint32_t(kWallUs / 1000000 + 2208988800ULL));
  EXPECT_EQ(rd32(12), 1u << 30);          // a quarter of a second
  EXPECT_EQ(rd32(16), 90000u + 9000u);    // 100 ms after the last packet
  EXPECT_EQ(rd32(20), 10u);
  EXPECT_EQ(rd32(24), 12000u);
  s.last_packet_ms = 0;  // never sent: the timestamp is not advanced
  ASSERT_EQ(mk::rtc::buildSenderReport(&s, 90000, kWallUs, 5100, out, sizeof out), 28);
  EXPECT_EQ(rd32(16), 90000u);
}

// A sending side with a history of packets and a bucket of budget.
class FakeSide final : public NackPort {
 public:
  // A lastRetransmitMs of 0 stands for a packet that has not been retransmitted yet.
  struct Entry {
    uint64_t firstSentMs, lastRetransmitMs;
    bool transportWide;
  };
  std::map<uint16_t, Entry> history;
  double budget = 100000;
  long wireBytes = 1200;
  std::vector<std::pair<uint16_t, uint16_t>> sent;  // (sequence, rtx sequence)
  std::vector<int> transportNumbers;

  // Returns the balance without adding anything for elapsed time, so a test can work out exactly
  // what was spent. The balance may go below zero.
  double refillBudget(uint64_t) override { return budget; }
  void spendBudget(double b) override { budget -= b; }
  bool lookup(uint16_t s, uint64_t* first, uint64_t* last, bool* tw) override {
    auto it = history.find(s);
    if (it == history.end()) return false;
    *first = it->second.firstSentMs;
    *last = it->second.lastRetransmitMs;
    *tw = it->second.transportWide;
    return true;
  }
  // Records the call instead of sending. A null tw means the packet carries no transport-wide
  // number and is kept as -1; the returned size is what gets charged to the budget.
  long sendRtx(uint16_t s, uint16_t rtx, const uint16_t* tw) override {
    sent.push_back({s, rtx});
    transportNumbers.push_back(tw ? *tw : -1);
    return wireBytes;
  }
  void markRetransmitted(uint16_t s, uint64_t now) override { history[s].lastRetransmitMs = now; }
};

TEST(Nack, Answers) {
  // The first argument is the RTT in ms: 30 gives a spacing of 35, while an unknown (0) or short
  // RTT falls back to 25.
  EXPECT_EQ(nackSpacingMs(30, 0), 35u);
  EXPECT_EQ(nackSpacingMs(0, 0), 25u);
  EXPECT_EQ(nackSpacingMs(10, 0), 25u);
  EXPECT_EQ(nackSpacingMs(100, 200), 120u);

  const uint64_t now = 100000;
  FakeSide side;
  side.history[10] = {now - 100, 0, true};
  side.history[11] = {now - 2500, 0, true};  // too old
  side.history[12] = {now - 100, 0, false};
  uint16_t rtx = 1, twcc = 500;
  auto rate = std::make_unique<mk::rtc::RateController>();
  mk::rtc::rateInit(rate.get(), 0, 0);
  const uint16_t first[] = {10, 11, 12, 13};
  // Only 10 and 12 can be answered. Each retransmission takes the next rtx number (1, then 2), but
  // only 10 is transport-wide, so it alone uses number 500 and moves the counter to 501.
  NackOutcome o = answerNacks(first, 4, now, now * 1000, 30, rate.get(), rtx, twcc, side);
  EXPECT_EQ(o.packets, 2u);
  EXPECT_EQ(o.bytes, 2400u);
  EXPECT_TRUE(o.missing);  // 11 too old, 13 not held
  ASSERT_EQ(side.sent.size(), 2u);
  EXPECT_EQ(side.sent[0], std::make_pair(uint16_t(10), uint16_t(1)));
  EXPECT_EQ(side.sent[1], std::make_pair(uint16_t(12), uint16_t(2)));
  EXPECT_EQ(side.transportNumbers, (std::vector<int>{500, -1}));
  EXPECT_EQ(twcc, 501);
  // The retransmission is also entered in the rate controller's history under its transport-wide
  // number, marked as a retransmission.
  EXPECT_TRUE(rate->history[500].in_use && rate->history[500].retransmission);
  EXPECT_EQ(side.budget, 100000 - 2400);

  // The same packet 10 ms later with an RTT of 30 ms: spaced 35 ms, so not again; 40 ms later it is.
  const uint16_t again[] = {10};
  o = answerNacks(again, 1, now + 10, (now + 10) * 1000, 30, rate.get(), rtx, twcc, side);
  EXPECT_EQ(o.packets, 0u);
  // A packet held back by the spacing is still available, so it does not count as missing.
  EXPECT_FALSE(o.missing);
  o = answerNacks(again, 1, now + 40, (now + 40) * 1000, 30, rate.get(), rtx, twcc, side);
  EXPECT_EQ(o.packets, 1u);
}

TEST(Nack, LimitsAndBudget) {
  const uint64_t now = 100000;
  const struct {
    const char* name;
    bool constrained;
    double budget;
    uint32_t expected;
  } cases[] = {
      {"48 at most", false, 1e9, 48},
      {"24 at most in over-use", true, 1e9, 24},
      {"stops when the budget is spent", false, -49152 + 1200 * 3 + 1, 4},
      {"nothing from an overdrawn budget", true, -16384, 0},
  };
  for (const auto& c : cases) {
    FakeSide side;
    side.budget = c.budget;
    std::vector<uint16_t> seqs;
    for (uint16_t s = 0; s < 100; ++s) {
      // Sent 10 ms ago and not yet retransmitted, so neither age nor spacing holds a packet back
      // and only the count limit or the budget can stop the answer.
      side.history[s] = {now - 10, 0, false};
      seqs.push_back(s);
    }
    auto rate = std::make_unique<mk::rtc::RateController>();
    mk::rtc::rateInit(rate.get(), 0, 0);
    // The decrease state is what marks the controller as constrained and halves the limit from 48
    // to 24.
    if (c.constrained) rate->rate_state = mk::rtc::kRateDecrease;
    uint16_t rtx = 1, twcc = 1;
    const NackOutcome o = answerNacks(seqs.data(), int(seqs.size()), now, now * 1000, 20, rate.get(), rtx, twcc, side);
    EXPECT_EQ(o.packets, c.expected) << c.name;
    // Refused packets must not use up rtx numbers: the counter moves by exactly the number sent.
    EXPECT_EQ(rtx, 1 + c.expected) << c.name;
  }
}

}  // namespace
}  // namespace mk::rtc::test
