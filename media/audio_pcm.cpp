#include "media/audio_pcm.h"

#include <cmath>
#include <cstring>

namespace mk {

int16_t pcm16FromFloat(float x) {
  if (std::isnan(x)) return 0;
  if (x >= 1.0f) return 32767;
  if (x < -1.0f) x = -1.0f;
  return static_cast<int16_t>(x * 32767.0f);
}

SystemAudioOutput::SystemAudioOutput(PCMHandler onPCM) : onPCM_(std::move(onPCM)), scratch_(2048, 0) {}

void SystemAudioOutput::handleAudioSample(const AudioSampleBlock& b) {
  const AudioStreamFormat& f = b.format;
  if (f.sampleRate != 48000 || f.channels != 2 || f.bitsPerChannel != 32 || !f.isFloat) return;
  const size_t n = b.frames;
  if (n == 0 || !b.buffers) return;
  if (f.nonInterleaved) {
    if (b.bufferCount != 2) return;
    for (size_t i = 0; i < 2; ++i)
      if (!b.buffers[i].data || b.buffers[i].bytes < n * sizeof(float)) return;
  } else {
    if (b.bufferCount != 1 || !b.buffers[0].data || b.buffers[0].bytes < 2 * n * sizeof(float)) return;
  }
  if (scratch_.size() < 2 * n) scratch_.assign(2 * n, 0);
  // The tap's buffers carry no alignment promise, so samples are read with memcpy.
  auto at = [](const void* base, size_t i) {
    float v;
    std::memcpy(&v, static_cast<const uint8_t*>(base) + i * sizeof(float), sizeof v);
    return v;
  };
  if (f.nonInterleaved) {
    for (size_t i = 0; i < n; ++i) {
      scratch_[2 * i] = pcm16FromFloat(at(b.buffers[0].data, i));
      scratch_[2 * i + 1] = pcm16FromFloat(at(b.buffers[1].data, i));
    }
  } else {
    for (size_t i = 0; i < 2 * n; ++i) scratch_[i] = pcm16FromFloat(at(b.buffers[0].data, i));
  }
  if (onPCM_) onPCM_(scratch_.data(), 2 * n);
}

}  // namespace mk
