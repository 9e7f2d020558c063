#pragma once
// Transport-wide congestion control feedback (RTCP transport feedback, format 15): the packet statuses and
// receive deltas of one message. Parsed into fixed storage; nothing allocates.
#include <cstddef>
#include <cstdint>

inline constexpr int kTwccMaxStatuses = 4096;

enum kitertc_twcc_symbol : uint8_t {
  KITERTC_TWCC_NOT_RECEIVED = 0,
  KITERTC_TWCC_SMALL_DELTA = 1,  // received, 1-byte delta
  KITERTC_TWCC_LARGE_DELTA = 2,  // received, 2-byte signed delta
  KITERTC_TWCC_NO_DELTA = 3,     // received, no delta
};

struct kitertc_twcc_feedback {
  uint16_t base_sequence;
  uint16_t status_count;   // 1..4096
  uint32_t reference_time; // 24 bits, 64 ms units
  uint8_t feedback_count;
  uint8_t symbols[kTwccMaxStatuses];
  int32_t delta_us[kTwccMaxStatuses];  // receive delta of each received-with-delta packet, else 0
};

// 0, or -1 when the message is malformed (too short, wrong header, bad padding, status count outside
// 1..4096, a run of length 0, chunks or deltas past the end).
int kitertc_twcc_parse(const uint8_t* message, size_t length, kitertc_twcc_feedback* out);
