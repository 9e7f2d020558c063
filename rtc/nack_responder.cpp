#include "rtc/nack_responder.h"

#include <algorithm>
#include <cmath>

namespace mk::rtc {

uint32_t nackSpacingMs(double rttMs, double queueDelayMs) {
  const double rtt = rttMs > 0 ? rttMs : 20;
  const double v = std::floor(rtt + 0.25 * std::max(0.0, queueDelayMs) + 5);
  if (!(v > 25)) return 25;
  return v > 120 ? 120 : uint32_t(v);
}

namespace {

NackOutcome retransmit(const uint16_t* sequences, int count, uint64_t nowMs, uint64_t nowUs, double rttMs,
                       RateController* rate, uint16_t& rtxSequence, uint16_t& transportSequence, NackPort& port,
                       bool knownLost) {
  NackOutcome out;
  double budget = port.refillBudget(nowUs);
  const double queueDelay = rate ? rate->queue_delay_ms : 0;
  const bool constrained = rate && (rateOveruseOrDecrease(rate) || queueDelay >= 40);
  const uint32_t limit = constrained ? 24 : 48;
  const double floor = constrained ? -16384 : -49152;
  const uint32_t spacing = nackSpacingMs(rttMs, queueDelay);
  for (int i = 0; i < count; ++i) {
    if (budget <= floor) break;
    const uint16_t seq = sequences[i];
    uint64_t firstSent = 0, lastRetransmit = 0;
    bool transportWide = false;
    if (!port.lookup(seq, &firstSent, &lastRetransmit, &transportWide) || firstSent > nowMs ||
        nowMs - firstSent > 2000) {
      out.missing = out.missing || !knownLost;
      continue;
    }
    if (!knownLost && lastRetransmit != 0 && nowMs >= lastRetransmit && nowMs - lastRetransmit < spacing) continue;
    const uint16_t twcc = transportSequence;
    const long sent = port.sendRtx(seq, rtxSequence, transportWide ? &twcc : nullptr);
    if (sent < 0) continue;
    ++rtxSequence;
    if (sent == 0) continue;
    if (transportWide) {
      ++transportSequence;
      if (rate) rateOnPacketSent(rate, twcc, nowUs, size_t(sent), true);
    }
    port.spendBudget(double(sent));
    budget -= double(sent);
    port.markRetransmitted(seq, nowMs);
    ++out.packets;
    out.bytes += uint64_t(sent);
    if (out.packets >= limit) break;
  }
  return out;
}

}  // namespace

NackOutcome answerNacks(const uint16_t* sequences, int count, uint64_t nowMs, uint64_t nowUs, double rttMs,
                        RateController* rate, uint16_t& rtxSequence, uint16_t& transportSequence,
                        NackPort& port) {
  return retransmit(sequences, count, nowMs, nowUs, rttMs, rate, rtxSequence, transportSequence, port, false);
}

NackOutcome repairReportedLosses(const uint16_t* sequences, int count, uint64_t nowMs, uint64_t nowUs,
                                 double rttMs, RateController* rate, uint16_t& rtxSequence,
                                 uint16_t& transportSequence, NackPort& port) {
  return retransmit(sequences, count, nowMs, nowUs, rttMs, rate, rtxSequence, transportSequence, port, true);
}

}  // namespace mk::rtc
