#pragma once
// The video compression session of one viewer: real-time H.264 or HEVC without frame reordering, parameter
// sets kept out of band, access units as 4-byte length-prefixed NAL units, and bitrate, data-rate limit,
// expected frame rate and keyframes controlled while it runs.
//
// This platform has no hardware encoder backend: x264 and x265 are its encoders. Names always say what really
// encodes.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sys/codec/pixel_convert.h"

namespace mk::codec {

enum class VideoCodec { h264, hevc };
enum class H264Profile { baseline, main, high };

// Profile and level of the stream. levelIdc is the level times ten for H.264 (31 = 3.1) and 0 for an automatic
// level; HEVC is always Main with an automatic level.
struct ProfileLevel {
  H264Profile profile = H264Profile::high;
  int levelIdc = 0;
  bool operator==(const ProfileLevel&) const = default;
};

struct VideoEncoderConfig {
  VideoCodec codec = VideoCodec::h264;
  int width = 0;
  int height = 0;
  ProfileLevel profileLevel;
  int expectedFps = 30;
  int averageBitRate = 4'000'000;  // bit/s
  int maxKeyFrameInterval = 7200;  // frames
  int maxKeyFrameIntervalSeconds = 240;
  int maxFrameDelayCount = 0;      // frames the encoder may hold back
  int maxQp = 51;
};

// Parameter sets without length prefix or start code. vps is empty for H.264.
struct ParameterSets {
  std::vector<uint8_t> vps, sps, pps;
};

// One result of a submitted picture. status 0 with `data` is an access unit; status 0 with `dropped` is a
// picture the encoder chose not to code; a nonzero status is an encoder failure.
struct EncoderOutput {
  int status = 0;
  bool dropped = false;
  uint64_t frameRef = 0;  // the value given to encode()
  int64_t ptsNs = 0;
  bool keyframe = false;
  const uint8_t* data = nullptr;  // length-prefixed NAL units, contiguous; valid during the handler only
  size_t length = 0;
  const ParameterSets* parameterSets = nullptr;  // set on keyframes
};

using EncoderOutputHandler = std::function<void(const EncoderOutput&)>;

// Not thread-safe: one caller at a time. The software backends deliver the output of a picture on the calling
// thread before encode() returns.
class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;
  // What encodes, for statistics ("x264 (software)").
  virtual std::string implementationName() const = 0;
  virtual bool isHardware() const = 0;
  // Whether the encoder runs its own low-latency rate control (then no data-rate limit is applied).
  virtual bool lowLatencyRateControl() const = 0;
  virtual VideoCodec codec() const = 0;
  // Whether the encoder analyses with all it was opened with, as the encoder itself reports it; false while a
  // busy machine has turned it to a faster analysis.
  virtual bool fullAnalysis() const { return true; }

  virtual void setExpectedFrameRate(int fps) = 0;
  virtual void setAverageBitRate(int bitsPerSecond) = 0;
  // At most `bytes` in any `windowSeconds`.
  virtual void setDataRateLimit(int bytes, double windowSeconds) = 0;

  // Submits one picture of the configured size. Gives false when the picture is refused outright.
  virtual bool encode(const Nv12ConstView& picture, int64_t ptsNs, int64_t durationNs, bool forceKeyframe,
                      uint64_t frameRef) = 0;
};

// The message given when no encoder of any kind can be made.
extern const char* const kNoVideoEncoderMessage;

// Whether an encoder of `codec` can be made here at all.
bool videoEncoderAvailable(VideoCodec codec);

// Creates the encoder for `config`. On failure gives null and sets `error` to a sentence for the user.
std::unique_ptr<VideoEncoder> createVideoEncoder(const VideoEncoderConfig& config, EncoderOutputHandler output,
                                                 std::string* error);

// The software backends themselves (tests and benchmarks).
std::unique_ptr<VideoEncoder> createX264Encoder(const VideoEncoderConfig& config, EncoderOutputHandler output,
                                                std::string* error);
std::unique_ptr<VideoEncoder> createX265Encoder(const VideoEncoderConfig& config, EncoderOutputHandler output,
                                                std::string* error);

}  // namespace mk::codec
