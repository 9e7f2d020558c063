#pragma once
// The decisions of answering a viewer's offer that do not need the engine: the bitrate cap, the codec to ask
// the engine for, and what the negotiated H.264 profile-level-id or HEVC fmtp allows the encoder and the
// capture.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/capture_limits.h"
#include "sys/codec/video_encoder.h"

namespace mk {

inline constexpr int64_t kMinVideoBitrateBps = 300'000;
inline constexpr int64_t kStartVideoBitrateBps = 4'000'000;

// Absent: 25 Mbit/s; below 2: 1 Mbit/s; otherwise min(value, 50) Mbit/s.
int64_t bitrateCapBps(std::optional<int64_t> maxBitrateMbps);

// "H265" or "H264" from the viewer's preference ("auto" when absent) and the codec it asks for ("H264" when
// absent); both are compared trimmed and upper-cased. HEVC is chosen only when this host can encode it.
std::string chooseVideoCodec(const std::optional<std::string>& preferredCodec,
                             const std::optional<std::string>& codec, bool hevcSupported);

struct NegotiatedVideo {
  codec::ProfileLevel profileLevel;
  CaptureLimits limits;
};

// From a negotiated H.264 profile-level-id (any case): the encoder's profile and level and the level's limits
// in macroblocks. A text that is not six characters counts as High 5.0.
NegotiatedVideo h264ProfileLevel(std::string_view profileLevelId);

// The HEVC level (30 x level) for the negotiated fmtp and the viewer's own level wish: the larger of what the
// offer says it can receive and the wish, rounded down to a known level; 153 when neither says anything.
int hevcLevel(std::string_view fmtp, std::optional<int> wish);
// The limits of that level in luma samples.
CaptureLimits hevcLevelLimits(std::string_view fmtp, std::optional<int> wish);

// Whether this host can encode HEVC (x265 is this platform's HEVC encoder). Worked out once per process.
bool hevcEncodingSupported();
// ["H265", "H264"] when HEVC is supported, else ["H264"]; worked out once per process.
const std::vector<std::string>& supportedVideoCodecs();

// The name of the encoder a session of this codec will get, shown until its first compression session
// names itself; "none" when no encoder may be made here.
std::string expectedEncoderName(bool hevc);

}  // namespace mk
