#pragma once
// Turns the tap's float blocks into interleaved signed 16-bit stereo PCM at 48 kHz.
#include <cstdint>
#include <functional>
#include <vector>

#include "sys/audio/audio_tap.h"

namespace mk {

// x >= 1 gives 32767, otherwise max(x, -1) * 32767 truncated toward zero. NaN gives 0.
int16_t pcm16FromFloat(float x);

class SystemAudioOutput {
 public:
  using PCMHandler = std::function<void(const int16_t* samples, size_t count)>;
  explicit SystemAudioOutput(PCMHandler onPCM);

  // Accepts float32, 48 kHz, stereo blocks, interleaved in one buffer or planar in exactly two; anything
  // else is ignored. Runs on the audio queue.
  void handleAudioSample(const AudioSampleBlock& block);

  size_t scratchCapacity() const { return scratch_.size(); }

 private:
  PCMHandler onPCM_;
  std::vector<int16_t> scratch_;  // grows to the largest block seen, never shrinks
};

}  // namespace mk
