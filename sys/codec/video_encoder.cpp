#include "sys/codec/video_encoder.h"

namespace mk::codec {

const char* const kNoVideoEncoderMessage = "No video encoder can be made on this machine.";

std::unique_ptr<VideoEncoder> createVideoEncoder(const VideoEncoderConfig& config, EncoderOutputHandler output,
                                                 std::string* error) {
  // x264 and x265 are this platform's encoders: there is no hardware backend to try first.
  if (config.codec == VideoCodec::hevc) return createX265Encoder(config, std::move(output), error);
  return createX264Encoder(config, std::move(output), error);
}

bool videoEncoderAvailable(VideoCodec codec) {
  // libx265 3.5 keeps a copy of its parameters on every open that closing never frees, so x265 is not opened
  // just to ask: it is linked into this build. x264 is opened once, with a small picture, and nothing encoded.
  if (codec == VideoCodec::hevc) return true;
  static const bool h264 = [] {
    VideoEncoderConfig probe;
    probe.width = 64;
    probe.height = 64;
    std::string error;
    return createX264Encoder(probe, [](const EncoderOutput&) {}, &error) != nullptr;
  }();
  return h264;
}

}  // namespace mk::codec
