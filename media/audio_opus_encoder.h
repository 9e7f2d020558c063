#pragma once
// Opus at 48 kHz stereo, 128 kbit/s, 20 ms packets. Packets never exceed 480 bytes: the engine refuses larger
// ones, so the encoder is told that bound instead of producing a packet that would be thrown away.
#include <cstdint>
#include <memory>

struct OpusEncoder;

namespace mk {

class OpusPacketEncoder {
 public:
  static constexpr size_t kFramesPerPacket = 960;
  static constexpr size_t kMaxPacketBytes = 480;
  static constexpr int32_t kBitrate = 128000;

  // None when libopus refuses to make an encoder.
  static std::unique_ptr<OpusPacketEncoder> create();
  ~OpusPacketEncoder();
  OpusPacketEncoder(const OpusPacketEncoder&) = delete;
  OpusPacketEncoder& operator=(const OpusPacketEncoder&) = delete;

  // Feeds `count` interleaved stereo values (a trailing odd value is ignored) and calls
  // onPacket(bytes, length) for each finished packet, in order.
  template <typename F>
  void encode(const int16_t* samples, size_t count, F&& onPacket) {
    if (!samples || count < 2) return;
    size_t frames = count / 2;
    while (frames > 0) {
      size_t take = kFramesPerPacket - accumFrames_;
      if (take > frames) take = frames;
      copyIn(samples, take);
      samples += 2 * take;
      frames -= take;
      if (accumFrames_ == kFramesPerPacket) {
        int n = encodeAccumulated();
        accumFrames_ = 0;  // whether a packet came out or not
        if (n >= 1 && static_cast<size_t>(n) <= kMaxPacketBytes) onPacket(output_, static_cast<size_t>(n));
      }
    }
  }

  size_t pendingFrames() const { return accumFrames_; }

 private:
  explicit OpusPacketEncoder(::OpusEncoder* enc) : enc_(enc) {}
  void copyIn(const int16_t* samples, size_t frames);
  int encodeAccumulated();

  ::OpusEncoder* enc_;
  int16_t pcmAccum_[2 * kFramesPerPacket] = {};
  size_t accumFrames_ = 0;
  uint8_t output_[kMaxPacketBytes] = {};
};

}  // namespace mk
