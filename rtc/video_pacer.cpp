#include "rtc/video_pacer.h"

#include <algorithm>
#include <cerrno>

namespace mk::rtc {

namespace {

uint32_t timestampOf(const VideoSlot& s) {
  return (uint32_t(s.bytes[4]) << 24) | (uint32_t(s.bytes[5]) << 16) | (uint32_t(s.bytes[6]) << 8) | s.bytes[7];
}

}  // namespace

VideoPacer::Refill VideoPacer::refill(uint64_t nowUs, const PacerRateState& r) {
  const double b = r.targetBps ? double(r.targetBps) : 4'000'000.0;
  const double c = b / 8 * 0.06;
  Refill out{};
  if (r.overuseOrDecrease) {
    out.rateBps = std::max(1.25 * b, 1'000'000.0);
    out.depthBytes = std::max(out.rateBps / 8 * 0.015, std::clamp(c, 8192.0, 24576.0));
  } else if (r.recentlyDecreased) {
    out.rateBps = std::max(1.75 * b, 1'500'000.0);
    out.depthBytes = std::max(out.rateBps / 8 * 0.04, std::clamp(c, 12288.0, 65536.0));
    if (rttMs_ >= 15) out.depthBytes = 12288;
  } else {
    out.rateBps = std::max(2.5 * b, 2'500'000.0);
    out.depthBytes = std::max(out.rateBps / 8 * 0.04, rttMs_ < 15 ? 262144.0 : 8192.0);
    if (rttMs_ >= 15 && out.depthBytes > 12288) out.depthBytes = 12288;
  }
  if (!refilled_) {
    refilled_ = true;
    budget_ = out.depthBytes;
  } else {
    const uint64_t elapsed = std::min<uint64_t>(nowUs > lastRefillUs_ ? nowUs - lastRefillUs_ : 0, 50'000);
    budget_ = std::min(budget_ + out.rateBps / 8 * (double(elapsed) / 1e6), out.depthBytes);
  }
  lastRefillUs_ = nowUs;
  return out;
}

VideoPacer::Outcome VideoPacer::drain(uint64_t nowUs, bool canSend, bool haveSrtp, const PacerRateState& rate,
                                      VideoRing& ring, RetransmissionHistory& history, uint16_t& transportSequence,
                                      RtpTransport& transport, PacerPacketObserver* observer) {
  Outcome o;
  requestedWaitUs_ = 0;
  if (!canSend) {
    ring.discardAll();
    prepared_ = inFrame_ = false;
    return o;
  }
  if (!haveSrtp) return o;
  const Refill rf = refill(nowUs, rate);
  const uint64_t nowMs = nowUs / 1000;
  const uint64_t maxAgeMs = rate.overuseOrDecrease ? 120 : 180;
  const bool burst = !rate.overuseOrDecrease && rttMs_ < 15 && rate.queueingDelayMs < 15 && rate.lossRate < 0.02 &&
                     (!rate.recentlyDecreased || nowUs - rate.lastDecreaseUs > 1'500'000);

  auto dropHead = [&] {
    ring.pop();
    prepared_ = false;
    ++o.dropped;
  };

  for (VideoSlot* s; (s = ring.head()) != nullptr;) {
    if (budget_ < 0) {
      const bool continues = inFrame_ && s->length >= 12 && timestampOf(*s) == frameTimestamp_;
      if (!continues) {
        inFrame_ = false;
        if (nowMs > s->queuedMs && nowMs - s->queuedMs > maxAgeMs) {
          o.dropped += ring.discardAll();
          prepared_ = false;
          budget_ = rf.depthBytes;
          o.keyframeRequest = true;
          return o;
        }
      }
      if (!burst || !continues) {
        uint32_t wait = 1000;
        if (rf.rateBps > 0) {
          const double perUs = rf.rateBps / 8 / 1e6;
          wait = uint32_t(std::min(-budget_ / perUs, 1e9)) + 1;
          wait = std::clamp<uint32_t>(wait, 50, 15000);
        }
        requestedWaitUs_ = wait;
        o.result = kWaitForBudget;
        return o;
      }
    }
    if (!prepared_) {
      if (s->length < 12 || s->length > VideoRing::kSlotCapacity) {
        dropHead();
        continue;
      }
      history.store(s->bytes, s->length, s->headerLength, s->twccOffset, nowMs);
      preparedHasTransportSequence_ = false;
      if (s->twccOffset > 15 && size_t(s->twccOffset) + 2 <= s->headerLength) {
        s->bytes[s->twccOffset] = uint8_t(transportSequence >> 8);
        s->bytes[s->twccOffset + 1] = uint8_t(transportSequence);
        preparedHasTransportSequence_ = true;
        preparedTransportSequence_ = transportSequence;
      }
      const int protectedLength = transport.protectRtp(s->bytes, s->length, sizeof s->bytes);
      if (protectedLength < 1 || protectedLength > 1500) {
        dropHead();
        continue;
      }
      if (preparedHasTransportSequence_) ++transportSequence;
      preparedLength_ = uint16_t(protectedLength);
      prepared_ = true;
    }
    const long rc = transport.sendDatagram(s->bytes, preparedLength_);
    if (rc == -EINTR) continue;
    if (rc == -EAGAIN || rc == -EWOULDBLOCK || rc == -ENOBUFS) {
      if (blockedSinceUs_ == 0) blockedSinceUs_ = nowUs ? nowUs : 1;
      if (nowUs - blockedSinceUs_ > kBlockedDropUs) {
        dropHead();
        for (VideoSlot* next; (next = ring.head()) != nullptr && nowMs > next->queuedMs &&
                              (nowMs - next->queuedMs) * 1000 > kBlockedDropUs;)
          dropHead();
        blockedSinceUs_ = 0;
        inFrame_ = false;
        o.keyframeRequest = true;
        continue;
      }
      o.result = rc == -ENOBUFS ? kNoBufferSpace : kWouldBlock;
      return o;
    }
    if (rc < 0) {
      dropHead();
      continue;
    }
    blockedSinceUs_ = 0;
    if (preparedHasTransportSequence_ && observer)
      observer->onPacketSent(preparedTransportSequence_, nowUs, preparedLength_, false);
    history.noteTransmission(uint16_t(s->bytes[2] << 8 | s->bytes[3]),
                             preparedHasTransportSequence_ ? &preparedTransportSequence_ : nullptr);
    inFrame_ = !(s->bytes[1] & 0x80);
    frameTimestamp_ = timestampOf(*s);
    budget_ = std::max(budget_ - double(preparedLength_), -rf.depthBytes);
    ++o.packetsSent;
    o.bytesSent += preparedLength_;
    ring.pop();
    prepared_ = false;
  }
  return o;
}

}  // namespace mk::rtc
