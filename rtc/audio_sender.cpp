#include "rtc/audio_sender.h"

#include <cstring>

namespace mk::rtc {

int AudioSender::enqueue(const uint8_t* data, size_t length, uint32_t rtpTimestamp) {
  if (!data || length < 1 || length > AudioRing::kMaxFrame) return -1;
  std::lock_guard<std::mutex> g(lock_);
  return ring_.push(data, length, rtpTimestamp);
}

AudioSender::Drained AudioSender::drain(uint64_t nowMs, bool canSend, uint8_t payloadType, RtpTransport& transport) {
  Drained d;
  if (!ring_.head()) return d;
  if (!canSend || payloadType == 0) {
    ring_.discardAll();
    return d;
  }
  packetizer_.payloadType = payloadType & 0x7F;
  uint8_t packet[kProtectCapacity];
  for (const AudioSlot* s; (s = ring_.head()) != nullptr; ring_.pop()) {
    if (s->length < 1 || s->length > AudioRing::kMaxFrame) continue;
    // The marker opens the talkspurt: only the session's very first audio packet carries it.
    packetizer_.writeHeader(packet, packetizer_.packetCount == 0, packetizer_.sequence, s->rtpTimestamp);
    std::memcpy(packet + 12, s->bytes, s->length);
    ++packetizer_.sequence;
    const int protectedLength = transport.protectRtp(packet, 12 + size_t(s->length), sizeof packet);
    if (protectedLength <= 0) continue;
    if (transport.sendDatagram(packet, size_t(protectedLength)) <= 0) continue;
    ++packetizer_.packetCount;
    packetizer_.octetCount += s->length;
    packetizer_.lastRtpTimestamp = s->rtpTimestamp;
    packetizer_.lastPacketMs = nowMs;
    ++d.packets;
    d.bytes += uint64_t(protectedLength);
  }
  return d;
}

}  // namespace mk::rtc
