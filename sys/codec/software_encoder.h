#pragma once
// What the two software backends share around their own encoder class.
#include <memory>
#include <string>

#include "sys/codec/video_encoder.h"

namespace mk::codec {

// Checks the picture size (both encoders need an even width and height) and the codec, then opens an
// `Encoder`; null with `error` set on failure.
template <class Encoder>
std::unique_ptr<VideoEncoder> openSoftwareEncoder(const VideoEncoderConfig& config, EncoderOutputHandler output,
                                                  std::string* error, VideoCodec codec, const char* sizeMessage) {
  if (config.codec != codec || config.width < 2 || config.height < 2 || (config.width | config.height) & 1) {
    if (error) *error = sizeMessage;
    return nullptr;
  }
  auto enc = std::make_unique<Encoder>(config, std::move(output));
  if (!enc->open(error)) return nullptr;
  return enc;
}

}  // namespace mk::codec
