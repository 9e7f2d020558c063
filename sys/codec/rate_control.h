#pragma once
// How both software encoders turn the wanted average rate and data-rate limit into their rate-control figures.
#include <algorithm>
#include <cstdint>

namespace mk::codec {

struct RateControlKbps {
  int bitrate = 1;
  int vbvMaxBitrate = 1;
  int vbvBufferSize = 1;
};

inline RateControlKbps rateControlFor(int bps, int limitBytes, double windowSeconds) {
  RateControlKbps r;
  r.bitrate = std::max(1, bps / 1000);
  if (limitBytes > 0 && windowSeconds > 0) {
    // VBV: the buffer is the window's bytes, drained at the limit's rate.
    r.vbvBufferSize = std::max(1, static_cast<int>(static_cast<int64_t>(limitBytes) * 8 / 1000));
    r.vbvMaxBitrate =
        std::max(r.bitrate, static_cast<int>(static_cast<double>(limitBytes) * 8.0 / windowSeconds / 1000.0));
  } else {
    // VBV must be on from the start to be adjustable later; without a limit allow 1.5x the average.
    r.vbvMaxBitrate = r.bitrate * 3 / 2;
    r.vbvBufferSize = std::max(1, r.bitrate * 3 / 4);
  }
  return r;
}

}  // namespace mk::codec
