#pragma once
// Opus audio: frames wait in the audio ring (producers serialise on the audio-ring lock) and the engine thread
// sends all of them each loop round, unpaced.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "rtc/ring.h"
#include "rtc/rtp_packetizer.h"
#include "rtc/rtp_transport.h"

namespace mk::rtc {

class AudioSender {
 public:
  static constexpr size_t kProtectCapacity = 544;

  // -1 for a null frame or a length outside 1..480, -2 when 64 frames wait, 0 queued.
  int enqueue(const uint8_t* data, size_t length, uint32_t rtpTimestamp);

  // Engine thread. Before negotiation, or when the stream changes.
  void configure(uint32_t ssrc, uint8_t payloadType) { packetizer_.configureAudio(ssrc, payloadType); }

  struct Drained {
    uint32_t packets = 0;
    uint64_t bytes = 0;  // on the wire, after protection
  };
  // Sends every queued frame when `canSend` (remote selected, connected, SRTP ready) and a payload type is
  // known, else discards them.
  Drained drain(uint64_t nowMs, bool canSend, uint8_t payloadType, RtpTransport& transport);

  const RtpPacketizer& packetizer() const { return packetizer_; }

 private:
  std::mutex lock_;
  AudioRing ring_;
  RtpPacketizer packetizer_;
};

}  // namespace mk::rtc
