#pragma once
// Transport-wide congestion control feedback (RTCP transport feedback, format 15): the packet statuses and
// receive deltas of one message. Parsed into fixed storage; nothing allocates.
#include <cstddef>
#include <cstdint>

namespace mk::rtc {

inline constexpr int kTwccMaxStatuses = 4096;

enum TwccSymbol : uint8_t {
  kTwccNotReceived = 0,
  kTwccSmallDelta = 1,  // received, 1-byte delta
  kTwccLargeDelta = 2,  // received, 2-byte signed delta
  kTwccNoDelta = 3,     // received, no delta
};

struct TwccFeedback {
  uint16_t base_sequence;
  uint16_t status_count;   // 1..4096
  uint32_t reference_time; // 24 bits, 64 ms units
  uint8_t feedback_count;
  uint8_t symbols[kTwccMaxStatuses];
  int32_t delta_us[kTwccMaxStatuses];  // receive delta of each received-with-delta packet, else 0
};

// 0, or -1 when the message is malformed (too short, wrong header, bad padding, status count outside
// 1..4096, a run of length 0, chunks or deltas past the end).
int parseTwcc(const uint8_t* message, size_t length, TwccFeedback* out);

}  // namespace mk::rtc
