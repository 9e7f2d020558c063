#pragma once
// The send-rate controller: from transport-wide feedback it rebuilds arrival times, runs a delay-gradient
// (trendline) over-use detector with an adaptive threshold, measures acknowledged and sent rates, queueing
// delay above the observed minimum and loss, and turns them into the video target bitrate. Engine thread
// only; every call gets the time (monotonic µs). Rates are bits per second.
#include <cstddef>
#include <cstdint>

#include "rtc/twcc_feedback.h"

namespace mk::rtc {

inline constexpr int kRateHistory = 4096;
// At most this many newly lost packets are reported from one feedback.
inline constexpr int kRateLostReport = 64;
inline constexpr int kRateRing = 64;

enum RateDetector : uint8_t { kDetectNormal = 0, kDetectUnderuse = 1, kDetectOveruse = 2 };
enum RateState : uint8_t { kRateIncrease = 0, kRateHold = 1, kRateDecrease = 2 };

struct RateSentPacket {
  uint16_t sequence;
  uint16_t size;
  bool in_use;
  bool retransmission;
  uint8_t feedback;  // 0 none, 1 reported lost, 2 received
  uint64_t send_us;
};

struct RateGroup {
  bool valid;
  int64_t first_send, last_send, first_arrival, last_arrival;
};

struct RateRingEntry {
  uint64_t first_us;  // when the entry began (sent ring: merging stops 20 ms after it)
  uint64_t time_us;
  uint64_t bytes;
};

struct RateRing {
  RateRingEntry entries[kRateRing];
  int head;  // oldest
  int count;
};

struct RateController {
  uint32_t min_bps, max_bps, estimate_bps, loss_cap_bps, target_bps, last_reported_bps;
  bool reported;
  uint64_t last_report_us;

  RateSentPacket history[kRateHistory];
  uint8_t accounted[16384 / 8];
  uint16_t highest_sequence;
  bool any_sent;

  bool feedback_seen;
  uint32_t last_reference;
  int64_t base_us;

  RateGroup previous_group, current_group;

  double accumulated_delay, smoothed_delay, first_sample_ms, previous_sample_ms;
  bool has_first_sample;
  double window_x[20], window_y[20];
  int window_head, window_count;
  int sample_count;
  double previous_trend, threshold, time_over_using;
  int overuse_counter;

  RateDetector detector;
  RateState rate_state;

  bool has_last_update, has_decrease_attempt, has_decrease, has_loss_decrease, has_acked_send, has_left_app_limited;
  uint64_t last_update_us, last_decrease_attempt_us, last_decrease_us, last_loss_decrease_us, latest_acked_send_us,
      left_app_limited_us, fast_ramp_until_us;  // fast ramp 0: none
  bool recently_decreased, app_limited_memory;

  RateRing acked, sent;
  double acked_rate, short_acked_rate, sent_rate;

  bool delay_tracking;
  int64_t current_min_delay, previous_min_delay, last_delay;
  uint64_t delay_window_start_us, last_delay_change_us, overuse_begin_us;
  bool has_overuse_begin;
  double queue_delay_ms;

  uint32_t loss_acked, loss_lost;
  bool loss_window_started;
  uint64_t loss_window_start_us;
  double loss_rate;

  bool rtt_known;
  double rtt_latest_ms, rtt_min_ms, rtt_previous_min_ms, rtt_effective_ms;
  uint64_t rtt_window_start_us;

  TwccFeedback feedback;  // parse space

  // The sequence numbers the last feedback reported lost for the first time (packets still in the history),
  // for the sender to repair; at most kRateLostReport of them.
  uint16_t newly_lost[kRateLostReport];
  int newly_lost_count;
};

void rateInit(RateController* rc, uint32_t min_bps, uint32_t max_bps);
void rateSetLimits(RateController* rc, uint32_t min_bps, uint32_t max_bps);
// The engine reported `target_bps` itself (after a limit change): later reports are measured against it.
void rateNoteReported(RateController* rc, uint32_t target_bps);
void rateOnPacketSent(RateController* rc, uint16_t sequence, uint64_t send_us, size_t size,
                                 bool retransmission);
// The start boost on a short round-trip time before any feedback: 1 with a new target, else 0.
int rateOnRtt(RateController* rc, double rtt_ms);
// Every RTT measured from receiver reports.
void rateTrackRtt(RateController* rc, uint64_t now_us, double rtt_ms);
// -1 malformed, 0 processed with nothing to report, 1 processed and *new_target is to be reported.
int rateOnFeedback(RateController* rc, const uint8_t* message, size_t length, uint64_t now_us,
                             uint32_t* new_target);

// What the pacer and the retransmission path read.
inline bool rateOveruseOrDecrease(const RateController* rc) {
  return rc->detector == kDetectOveruse || rc->rate_state == kRateDecrease;
}

}  // namespace mk::rtc
