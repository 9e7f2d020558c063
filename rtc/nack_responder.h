#pragma once
// Answers generic NACKs with RTX retransmissions from the retransmission history, paced by the video pacer's
// budget and spaced per packet by the round-trip time. It also repairs what transport-wide feedback reports
// lost: the receiver asks again for a packet whose NACK or retransmission was lost only after its own
// retry interval (100 ms in the browsers when they know no round-trip time), while the feedback tells the
// sender within one feedback interval. Engine thread only; the time comes in.
//
// The history, the RTX packet format, SRTP and the socket belong to the engine's sending side; this file
// needs them only through NackPort, which the engine implements over its retransmission history
// (RetransmissionHistory::find), its RTX builder, its SRTP context and the selected address, and its pacer.
#include <cstdint>

#include "rtc/rate_controller.h"

namespace mk::rtc {

class NackPort {
 public:
  virtual ~NackPort() = default;
  // Refills the pacer's budget for `nowUs` and gives it (bytes; negative when overdrawn).
  virtual double refillBudget(uint64_t nowUs) = 0;
  virtual void spendBudget(double bytes) = 0;
  // The history entry holding exactly `sequence`: its first send time, the time of its last retransmission
  // (0: never) and whether it has room for a transport-wide number. False when there is none.
  virtual bool lookup(uint16_t sequence, uint64_t* firstSentMs, uint64_t* lastRetransmitMs, bool* transportWide) = 0;
  // Builds the RTX packet (with `transportSequence` written when given), protects and sends it. Bytes on the
  // wire (> 0); 0 when it was protected but the send failed; negative when it could not be built or protected.
  virtual long sendRtx(uint16_t sequence, uint16_t rtxSequence, const uint16_t* transportSequence) = 0;
  virtual void markRetransmitted(uint16_t sequence, uint64_t nowMs) = 0;
};

struct NackOutcome {
  uint32_t packets = 0;
  uint64_t bytes = 0;
  bool missing = false;  // a requested packet is no longer held: ask for a keyframe
};

// `rate` may be null (no controller: unconstrained, no queueing delay). Counters advance as packets leave.
NackOutcome answerNacks(const uint16_t* sequences, int count, uint64_t nowMs, uint64_t nowUs, double rttMs,
                        RateController* rate, uint16_t& rtxSequence, uint16_t& transportSequence,
                        NackPort& port);
// Packets whose latest transmission the receiver's feedback reported lost: sent again like NACKed ones
// (budget, limit, age), without the spacing, which is there for NACKs that repeat a request already
// answered. A packet no longer held is left to the receiver's own NACKs and keyframe requests.
NackOutcome repairReportedLosses(const uint16_t* sequences, int count, uint64_t nowMs, uint64_t nowUs,
                                 double rttMs, RateController* rate, uint16_t& rtxSequence,
                                 uint16_t& transportSequence, NackPort& port);

// Minimum spacing between two retransmissions of one packet, in ms.
uint32_t nackSpacingMs(double rttMs, double queueDelayMs);

}  // namespace mk::rtc
