#pragma once
// The video pacer: a token bucket between the video ring and the socket, on the engine thread. Its rate and
// depth follow the send-rate controller and the round-trip time. It stamps the transport-wide sequence number
// as a packet leaves, keeps the unprotected packet for retransmission, protects and sends it, drops packets
// that waited too long instead of sending them late, and says how long the loop should wait. It never reads a
// clock: every call gets the time.
#include <cstdint>

#include "rtc/ring.h"
#include "rtc/rtp_transport.h"

namespace mk::rtc {

// What the pacer needs to know of the send-rate controller.
struct PacerRateState {
  uint32_t targetBps = 0;           // 0: not known yet
  bool overuseOrDecrease = false;   // the controller is in over-use or decrease
  bool recentlyDecreased = false;
  uint64_t lastDecreaseUs = 0;
  double queueingDelayMs = 0;
  double lossRate = 0;
};

class PacerPacketObserver {
 public:
  virtual ~PacerPacketObserver() = default;
  // A packet carrying a transport-wide sequence number left.
  virtual void onPacketSent(uint16_t transportSequence, uint64_t nowUs, size_t bytes, bool retransmission) = 0;
};

class VideoPacer {
 public:
  enum Result : int { kIdle = 0, kWouldBlock = 1, kNoBufferSpace = 2, kWaitForBudget = 3 };
  static constexpr uint64_t kBlockedDropUs = 150'000;

  struct Refill {
    double rateBps;
    double depthBytes;
  };
  struct Outcome {
    int result = kIdle;
    uint32_t packetsSent = 0;
    uint64_t bytesSent = 0;     // on the wire
    uint32_t dropped = 0;       // stale, blocked too long, malformed or refused by the socket
    bool keyframeRequest = false;
  };

  Refill refill(uint64_t nowUs, const PacerRateState& rate);
  // One drain per loop round. `canSend`: a remote address is selected and the session is connected;
  // `haveSrtp`: the SRTP context exists.
  Outcome drain(uint64_t nowUs, bool canSend, bool haveSrtp, const PacerRateState& rate, VideoRing& ring,
                RetransmissionHistory& history, uint16_t& transportSequence, RtpTransport& transport,
                PacerPacketObserver* observer);

  uint32_t requestedWaitUs() const { return requestedWaitUs_; }
  void setRttMs(double rtt) { rttMs_ = rtt; }
  double rttMs() const { return rttMs_; }
  double budget() const { return budget_; }
  // Takes `bytes` from the budget (retransmissions are paced by the same bucket).
  void spend(double bytes, double depth) { budget_ = budget_ - bytes < -depth ? -depth : budget_ - bytes; }

 private:
  bool refilled_ = false;
  double budget_ = 0;
  uint64_t lastRefillUs_ = 0;
  uint32_t requestedWaitUs_ = 0;
  double rttMs_ = 0;
  bool prepared_ = false;
  uint16_t preparedLength_ = 0;
  bool preparedHasTransportSequence_ = false;
  uint16_t preparedTransportSequence_ = 0;
  bool inFrame_ = false;
  uint32_t frameTimestamp_ = 0;
  uint64_t blockedSinceUs_ = 0;  // 0: not blocked
};

}  // namespace mk::rtc
