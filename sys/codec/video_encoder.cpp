#include "sys/codec/video_encoder.h"

#include <cstdlib>
#include <cstring>

namespace mk::codec {

const char* const kNoHardwareEncoderMessage =
    "No hardware video encoder is available on this machine. Set MARROWKITE_ALLOW_SW_ENCODER=1 to allow software "
    "encoding.";

bool softwareEncoderAllowed() {
  const char* v = std::getenv("MARROWKITE_ALLOW_SW_ENCODER");
  return v && std::strcmp(v, "1") == 0;
}

std::unique_ptr<VideoEncoder> createVideoEncoder(const VideoEncoderConfig& config, EncoderOutputHandler output,
                                                 std::string* error) {
  // No hardware backend is built on this platform yet: a machine with one would try it first here.
  if (!softwareEncoderAllowed()) {
    if (error) *error = kNoHardwareEncoderMessage;
    return nullptr;
  }
  if (config.codec == VideoCodec::hevc) return createX265Encoder(config, std::move(output), error);
  return createX264Encoder(config, std::move(output), error);
}

}  // namespace mk::codec
