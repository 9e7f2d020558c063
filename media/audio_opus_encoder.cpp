#include "media/audio_opus_encoder.h"

#include <opus/opus.h>

#include <cstring>

namespace mk {

std::unique_ptr<OpusPacketEncoder> OpusPacketEncoder::create() {
  int err = 0;
  ::OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
  if (!enc || err != OPUS_OK) {
    if (enc) opus_encoder_destroy(enc);
    return nullptr;
  }
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(kBitrate));
  return std::unique_ptr<OpusPacketEncoder>(new OpusPacketEncoder(enc));
}

OpusPacketEncoder::~OpusPacketEncoder() { opus_encoder_destroy(enc_); }

void OpusPacketEncoder::copyIn(const int16_t* samples, size_t frames) {
  std::memcpy(pcmAccum_ + 2 * accumFrames_, samples, frames * 2 * sizeof(int16_t));
  accumFrames_ += frames;
}

int OpusPacketEncoder::encodeAccumulated() {
  return opus_encode(enc_, pcmAccum_, static_cast<int>(kFramesPerPacket), output_,
                     static_cast<opus_int32>(kMaxPacketBytes));
}

}  // namespace mk
