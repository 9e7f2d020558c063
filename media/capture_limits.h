#pragma once
// Codec levels and the capture size they allow.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "sys/codec/video_encoder.h"

namespace mk {

// The largest picture the encoder may be given, in coding blocks: blockSize 1 counts luma samples (HEVC),
// 16 counts macroblocks (H.264).
struct CaptureLimits {
  int64_t blockSize = 1;
  int64_t maxFrameBlocks = 0;
  int64_t maxBlockRate = 0;
  bool operator==(const CaptureLimits&) const = default;
};

// HEVC general level indicator (30 x level) -> MaxLumaPs and MaxLumaSr, levels 3 to 6.2.
const std::map<int, CaptureLimits>& captureLimitsTable();

struct H264HighLevel {
  codec::ProfileLevel profileLevel;
  int64_t maxFrameBlocks = 0;  // MaxFS
  int64_t maxBlockRate = 0;    // MaxMBPS
};

// Lower-case High-profile profile-level-id ("64001e" .. "640034") -> the level's row.
const std::map<std::string, H264HighLevel>& h264HighLevelTable();

struct PixelSize {
  int width = 0;
  int height = 0;
  bool operator==(const PixelSize&) const = default;
};

// The capture size for a display of `native` pixels at `fps` within `limits` and the viewer's `maxSize`
// (a side below 1 is unlimited): the native size when it fits, else the largest scaled size that fits,
// snapped to the display's exact aspect ratio when possible. Always even, at least 2 x 2.
PixelSize captureOutputSize(PixelSize native, int fps, const CaptureLimits& limits, std::optional<PixelSize> maxSize);

}  // namespace mk
