#include "sys/codec/video_encoder.h"

namespace mk::codec {

const char* const kNoVideoEncoderMessage = "No video encoder can be made on this machine.";

std::unique_ptr<VideoEncoder> createVideoEncoder(const VideoEncoderConfig& config, EncoderOutputHandler output,
                                                 std::string* error) {
  // x264 and x265 are this platform's encoders: there is no hardware backend to try first.
  if (config.codec == VideoCodec::hevc) return createX265Encoder(config, std::move(output), error);
  return createX264Encoder(config, std::move(output), error);
}

namespace {

bool canOpen(VideoCodec codec) {
  VideoEncoderConfig probe;
  probe.codec = codec;
  probe.width = 64;
  probe.height = 64;
  std::string error;
  return createVideoEncoder(probe, [](const EncoderOutput&) {}, &error) != nullptr;
}

}  // namespace

bool videoEncoderAvailable(VideoCodec codec) {
  // Opened once per codec and process; nothing is encoded.
  static const bool h264 = canOpen(VideoCodec::h264);
  static const bool hevc = canOpen(VideoCodec::hevc);
  return codec == VideoCodec::hevc ? hevc : h264;
}

}  // namespace mk::codec
