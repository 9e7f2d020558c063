#pragma once
// The producer side of video: packetises one access unit on the caller's thread, under the packetiser lock,
// into the video ring, and wakes the engine thread after the first packet of a call and after every 32nd.
#include <cstdint>
#include <mutex>
#include <span>

#include "rtc/ring.h"
#include "rtc/rtp_packetizer.h"

namespace mk::rtc {

struct VideoFrameView {
  bool hevc = false;
  const uint8_t* data = nullptr;
  size_t length = 0;
  bool lengthPrefixed = false;
  uint32_t rtpTimestamp = 0;
  bool keyframe = false;
  ParameterSets parameterSets;
};

class RtpVideoSender {
 public:
  using WakeFn = void (*)(void* user);
  RtpVideoSender(VideoRing& ring, WakeFn wake, void* wakeUser) : ring_(ring), wake_(wake), wakeUser_(wakeUser) {}

  void configure(uint32_t ssrc, uint8_t payloadType, int playoutDelayId, int twccId, uint16_t mtu);

  struct Result {
    int packets = 0;        // as the packetiser gives it: count, 0 for no NAL unit, -1 on failure
    int committed = 0;      // packets that reached the ring, also on failure
    bool ringFull = false;  // a slot could not be had (the caller asks for a keyframe)
  };
  Result send(const VideoFrameView& frame, uint64_t nowMs);

  // Runs `f(const RtpPacketizer&)` under the packetiser lock (sender reports read the counters this way).
  template <typename F>
  auto withPacketizer(F&& f) {
    std::lock_guard<std::mutex> g(lock_);
    return f(static_cast<const RtpPacketizer&>(packetizer_));
  }
  void setPlayoutDelay(uint16_t value);

 private:
  class Sink;
  std::mutex lock_;
  RtpPacketizer packetizer_;
  VideoRing& ring_;
  WakeFn wake_;
  void* wakeUser_;
};

}  // namespace mk::rtc
