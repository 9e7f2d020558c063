#include "rtc/rtp_video_sender.h"

namespace mk::rtc {

class RtpVideoSender::Sink final : public RtpSlotSink {
 public:
  Sink(RtpVideoSender& s, uint64_t nowMs) : s_(s), nowMs_(nowMs) {}
  uint8_t* reserve(size_t& capacity) override {
    VideoSlot* slot = s_.ring_.reserve();
    if (!slot) {
      ringFull = true;
      return nullptr;
    }
    capacity = VideoRing::kSlotCapacity;
    return slot->bytes;
  }
  bool commit(size_t length, uint8_t headerLength, uint8_t twccOffset) override {
    if (length > VideoRing::kSlotCapacity ||
        !s_.ring_.commit(uint16_t(length), headerLength, twccOffset, nowMs_))
      return false;
    ++committed;
    if ((committed == 1 || committed % 32 == 0) && s_.wake_) s_.wake_(s_.wakeUser_);
    return true;
  }
  bool ringFull = false;
  int committed = 0;

 private:
  RtpVideoSender& s_;
  uint64_t nowMs_;
};

void RtpVideoSender::configure(uint32_t ssrc, uint8_t payloadType, int playoutDelayId, int twccId, uint16_t mtu) {
  std::lock_guard<std::mutex> g(lock_);
  packetizer_.configureVideo(ssrc, payloadType, playoutDelayId, twccId, mtu);
}

void RtpVideoSender::setPlayoutDelay(uint16_t value) {
  std::lock_guard<std::mutex> g(lock_);
  packetizer_.playoutDelay = value;
}

RtpVideoSender::Result RtpVideoSender::send(const VideoFrameView& f, uint64_t nowMs) {
  Result r;
  std::lock_guard<std::mutex> g(lock_);
  Sink sink(*this, nowMs);
  r.packets = f.hevc ? packetizeHevc(packetizer_, f.data, f.length, f.lengthPrefixed, f.rtpTimestamp, f.keyframe,
                                     f.parameterSets, sink)
                     : packetizeH264(packetizer_, f.data, f.length, f.lengthPrefixed, f.rtpTimestamp, f.keyframe,
                                     f.parameterSets, sink);
  if (sink.committed > 0) packetizer_.lastPacketMs = nowMs;
  r.committed = sink.committed;
  r.ringFull = sink.ringFull;
  return r;
}

}  // namespace mk::rtc
