#include "rtc/rate_controller.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace mk::rtc {

namespace {

using RC = RateController;

constexpr uint32_t kDefaultMin = 300000;
constexpr uint32_t kDefaultMax = 25000000;
constexpr uint32_t kStartCeiling = 4000000;

double clampRate(const RC* rc, double v) {
  if (!(v >= rc->min_bps)) return rc->min_bps;  // also catches NaN
  if (v > rc->max_bps) return rc->max_bps;
  return v;
}

bool sequenceNewer(uint16_t a, uint16_t b) { return int16_t(uint16_t(a - b)) > 0; }

void ringPush(RateRing& r, uint64_t t, uint64_t bytes) {
  if (r.count == kRateRing) {
    r.head = (r.head + 1) % kRateRing;
    --r.count;
  }
  r.entries[(r.head + r.count) % kRateRing] = {t, t, bytes};
  ++r.count;
}

// The rate over `window` µs ending now; `previous` when there is not enough to measure.
double windowedRate(const RateRing& r, uint64_t now, uint64_t window, bool smooth, double previous) {
  int start = -1;
  for (int i = 0; i < r.count; ++i) {
    const auto& e = r.entries[(r.head + i) % kRateRing];
    if (e.time_us > now) break;
    if (now - e.time_us <= window) {
      start = i;
      break;
    }
  }
  if (start < 0) {
    for (int i = r.count - 1; i >= 0; --i) {
      const auto& e = r.entries[(r.head + i) % kRateRing];
      if (e.time_us < now && now - e.time_us > window) {
        if (now - e.time_us <= 1000000) start = i;
        break;
      }
    }
  }
  if (start < 0) return previous;
  const uint64_t startTime = r.entries[(r.head + start) % kRateRing].time_us;
  if (now < startTime + 40000) return previous;
  uint64_t bytes = 0;
  for (int i = start + 1; i < r.count; ++i) {
    const auto& e = r.entries[(r.head + i) % kRateRing];
    if (e.time_us > now) break;
    bytes += e.bytes;
  }
  double rate = 8.0 * 1e6 * double(bytes) / double(now - startTime);
  if (smooth && previous > 0) {
    const double a = rate < previous ? 0.55 : 0.35;
    rate = a * rate + (1 - a) * previous;
  }
  return rate;
}

void trendline(RC* rc, double t, double delayDelta) {
  rc->accumulated_delay += delayDelta;
  rc->smoothed_delay = 0.9 * rc->smoothed_delay + 0.1 * rc->accumulated_delay;
  if (!rc->has_first_sample) {
    rc->has_first_sample = true;
    rc->first_sample_ms = t;
    rc->previous_sample_ms = t;
  }
  const int slot = (rc->window_head + rc->window_count) % 20;
  rc->window_x[slot] = t - rc->first_sample_ms;
  rc->window_y[slot] = rc->smoothed_delay;
  if (rc->window_count < 20) ++rc->window_count;
  else rc->window_head = (rc->window_head + 1) % 20;
  if (rc->sample_count < 1000) ++rc->sample_count;
  const double dt = std::clamp(t - rc->previous_sample_ms, 0.0, 500.0);
  rc->previous_sample_ms = t;

  double slope = 0;
  if (rc->window_count >= 5) {
    double mx = 0, my = 0;
    for (int i = 0; i < rc->window_count; ++i) {
      mx += rc->window_x[(rc->window_head + i) % 20];
      my += rc->window_y[(rc->window_head + i) % 20];
    }
    mx /= rc->window_count;
    my /= rc->window_count;
    double num = 0, den = 0;
    for (int i = 0; i < rc->window_count; ++i) {
      const double dx = rc->window_x[(rc->window_head + i) % 20] - mx;
      num += dx * (rc->window_y[(rc->window_head + i) % 20] - my);
      den += dx * dx;
    }
    slope = den <= 1e-9 ? 0 : num / den;
  }
  const double trend = std::min(rc->sample_count, 60) * slope * 4;

  if (trend > rc->threshold) {
    rc->time_over_using = rc->time_over_using < 0 ? dt / 2 : rc->time_over_using + dt;
    const int before = rc->overuse_counter++;
    if (rc->time_over_using > 85 && before >= 1 && trend >= rc->previous_trend) {
      rc->detector = kDetectOveruse;
      rc->time_over_using = 0;
      rc->overuse_counter = 0;
    }
  } else {
    rc->time_over_using = -1;
    rc->overuse_counter = 0;
    rc->detector = trend < -rc->threshold ? kDetectUnderuse : kDetectNormal;
  }
  const double magnitude = std::fabs(trend);
  if (magnitude <= rc->threshold + 15) {
    const double k = magnitude < rc->threshold ? -0.00018 * rc->threshold : 0.0087 * (magnitude - rc->threshold);
    rc->threshold = std::clamp(rc->threshold + k * std::min(dt, 100.0), 6.0, 600.0);
  }
  rc->previous_trend = trend;
}

void groupStep(RC* rc, int64_t send, int64_t arrival) {
  auto& cur = rc->current_group;
  if (!cur.valid) {
    cur = {true, send, send, arrival, arrival};
    return;
  }
  if (send < cur.first_send) return;
  if (send - cur.first_send > 5000 || arrival - cur.first_arrival > 35000) {
    auto& prev = rc->previous_group;
    if (prev.valid) {
      const double sendDelta = double(cur.last_send - prev.last_send) / 1000.0;
      const double arrivalDelta = double(cur.last_arrival - prev.last_arrival) / 1000.0;
      if (sendDelta >= 0 && sendDelta < 1000 && (arrivalDelta > 5 || sendDelta > 0) && arrivalDelta > -1000 &&
          arrivalDelta < 2000)
        trendline(rc, double(cur.last_arrival) / 1000.0, arrivalDelta - sendDelta);
    }
    prev = cur;
    cur = {true, send, send, arrival, arrival};
    return;
  }
  if (send >= cur.last_send) {
    cur.last_send = send;
    cur.last_arrival = arrival;
  }
}

void overuseBegin(RC* rc, uint64_t now) {
  if (rc->queue_delay_ms > 95 && !rc->has_overuse_begin) {
    rc->has_overuse_begin = true;
    rc->overuse_begin_us = now;
  } else if (rc->queue_delay_ms <= 75) {
    rc->has_overuse_begin = false;
  }
}

void queueDelay(RC* rc, int64_t d, uint64_t now) {
  if (!rc->delay_tracking) {
    rc->delay_tracking = true;
    rc->current_min_delay = rc->previous_min_delay = rc->last_delay = d;
    rc->delay_window_start_us = rc->last_delay_change_us = now;
    rc->queue_delay_ms = 0;
    return;
  }
  if (now - rc->delay_window_start_us > 9999999) {
    rc->previous_min_delay = rc->current_min_delay;
    rc->current_min_delay = d;
    rc->delay_window_start_us = now;
  } else {
    rc->current_min_delay = std::min(rc->current_min_delay, d);
  }
  const int64_t floor = std::min(rc->current_min_delay, rc->previous_min_delay);
  rc->queue_delay_ms = double(std::max<int64_t>(0, d - floor)) / 1000.0;
  if (std::llabs(d - rc->last_delay) > 2999) {
    rc->last_delay = d;
    rc->last_delay_change_us = now;
    overuseBegin(rc, now);
  } else if (rc->queue_delay_ms > 50 && now - rc->last_delay_change_us > 599999) {
    rc->current_min_delay = rc->previous_min_delay = rc->last_delay = d;
    rc->delay_window_start_us = now;
    rc->has_overuse_begin = false;
    rc->queue_delay_ms = 0;
  } else {
    overuseBegin(rc, now);
  }
}

struct Terms {
  double f, S, A, As, loss, qd;
  bool appLimited, R, C, recentDelay, transient, justResumed, U, G;
};

void decrease(RC* rc, const Terms& x, uint64_t now) {
  const double est = rc->estimate_bps;
  if (x.U && (!rc->has_decrease_attempt || now - rc->last_decrease_attempt_us > 999999)) {
    rc->has_decrease_attempt = true;
    rc->last_decrease_attempt_us = now;
    rc->last_update_us = now;
    return;
  }
  rc->has_decrease_attempt = true;
  rc->last_decrease_attempt_us = now;
  rc->rate_state = kRateDecrease;
  rc->recently_decreased = true;
  rc->fast_ramp_until_us = 0;
  double o = x.A > 0 ? x.A : est;
  bool clampBranch = false;
  if (x.G) {
    if (x.As > 0 && x.As < o) o = x.As;
  } else if (x.recentDelay && !x.U && x.qd > 75) {
    clampBranch = true;
    if (x.As > 0 && x.As < o) o = std::max(x.As, 0.6 * o);
  }
  o *= 0.8;
  const uint64_t since = rc->has_decrease ? now - rc->last_decrease_us : 1000000;
  const bool ackedAfter =
      !rc->has_decrease || !rc->has_acked_send || rc->latest_acked_send_us >= rc->last_decrease_us;
  if (!(since > 449999 || (ackedAfter && since > 219999) || (x.G && since > 119999 && o < 0.7 * est))) return;
  double next;
  if (!x.G && !clampBranch && x.S > 0 && x.S < 0.75 * est && (x.A <= 0 || x.A >= 0.5 * x.S) &&
      ((since > 999999 && (x.U || x.qd <= 75) && x.loss < 0.06) || (x.qd <= 75 && x.A >= 0.7 * x.S && x.loss < 0.05))) {
    next = 0.8 * est;
  } else {
    if (!x.G && x.qd <= 95 && x.loss < 0.05 && (x.justResumed || (x.S > 0 && x.A < 0.35 * x.S)))
      o = std::max(o, 0.75 * est);
    next = (!x.G && rc->target_bps < est && o < 0.75 * est) ? 0.75 * est : o;
    next = std::min(next, 0.8 * est);
  }
  rc->estimate_bps = uint32_t(clampRate(rc, next));
  rc->has_decrease = true;
  rc->last_decrease_us = now;
  rc->last_update_us = now;
}

void increase(RC* rc, const Terms& x, double elapsed, uint64_t now) {
  const double est = rc->estimate_bps;
  const uint64_t hold = (x.qd < 25 && x.loss < 0.05) ? 250000 : 400000;
  if (rc->rate_state == kRateDecrease) {
    if (rc->has_decrease && now - rc->last_decrease_us < hold) {
      rc->last_update_us = now;
      return;
    }
    rc->rate_state = kRateIncrease;
  } else if (rc->rate_state == kRateHold) {
    rc->rate_state = kRateIncrease;
  }
  if (rc->recently_decreased && x.loss < 0.05) {
    const uint64_t quiet = (x.qd < 15 && x.loss < 0.02) ? 1500000 : 4000000;
    if (!rc->has_decrease || now - rc->last_decrease_us > quiet) rc->recently_decreased = false;
  }
  const bool multiplicative = !rc->recently_decreased;
  if (elapsed < 0.02) return;
  double next;
  if (multiplicative) {
    double base = est < 10000000 ? 1.5 : 1.5 - 0.15 * x.f;
    if (rc->fast_ramp_until_us != 0 && now < rc->fast_ramp_until_us && x.qd < 20 && x.loss == 0)
      base = est < 16000000 ? 2.0 : 1.5 - 0.15 * x.f;
    next = est * std::pow(base, elapsed) + 120000 * elapsed;
  } else {
    const uint64_t recent = (x.qd < 25 && x.loss < 0.05) ? 350000 : 750000;
    if (rc->has_decrease && now - rc->last_decrease_us < recent) {
      next = est + 60000 * elapsed;
    } else {
      const double base = (x.qd < 15 && x.loss < 0.05 && est < 3000000) ? 2.0
                          : x.qd < 20                                    ? (x.loss < 0.05 ? 1.65 : 1.45)
                                                                         : 1.45;
      next = est * std::pow(base, elapsed) + 120000 * elapsed;
    }
  }
  if (x.A > 0) {
    double v = std::max((4 - 2.25 * x.f) * x.A + 2000000 - 1000000 * x.f, std::min(4 * x.A + 2000000, 12000000.0));
    if (!(multiplicative && x.loss < 0.05)) v = x.loss < 0.06 ? std::min(2.25 * x.A + 1000000, v) : 1.5 * x.A + 500000;
    if (next > v) next = std::max(v, est);
  }
  rc->estimate_bps = uint32_t(clampRate(rc, next));
  rc->last_update_us = now;
}

void lossStep(RC* rc, const Terms& x, uint32_t acked, uint32_t lost, uint64_t now) {
  if (!rc->loss_window_started) {
    rc->loss_window_started = true;
    rc->loss_window_start_us = now;
  }
  rc->loss_acked += acked;
  rc->loss_lost += lost;
  const uint32_t total = rc->loss_acked + rc->loss_lost;
  const uint64_t age = now - rc->loss_window_start_us;
  if (!(total > 99 || (total >= 20 && rc->loss_lost >= 10) || (total >= 20 && age >= 250000) || age >= 500000)) return;
  if (total > 0) {
    const double fraction = double(rc->loss_lost) / total;
    const bool meaningful = rc->loss_lost > 2 && total > 14;
    if (meaningful || fraction < 0.02) rc->loss_rate = fraction;
    if (meaningful && fraction > 0.1 && !x.appLimited && (!rc->has_decrease || now - rc->last_decrease_us >= 250000) &&
        (!rc->has_loss_decrease || now - rc->last_loss_decrease_us > 349999)) {
      const double factor = std::max(1 - 0.5 * rc->loss_rate, 0.72);
      const double basis = (x.qd > 100 && x.A > 0 && x.A < rc->target_bps) ? x.A : double(rc->target_bps);
      rc->loss_cap_bps = uint32_t(clampRate(rc, factor * basis));
      if (rc->estimate_bps > rc->loss_cap_bps) rc->estimate_bps = rc->loss_cap_bps;
      rc->recently_decreased = true;
      rc->rate_state = kRateDecrease;
      rc->has_decrease = rc->has_loss_decrease = true;
      rc->last_decrease_us = rc->last_loss_decrease_us = now;
    } else if (fraction < 0.02) {
      rc->loss_cap_bps = rc->max_bps;
    } else if (fraction <= 0.08 && rc->loss_cap_bps < rc->max_bps && x.qd < 85) {
      rc->loss_cap_bps = uint32_t(clampRate(rc, 1.35 * rc->loss_cap_bps + 500000));
    }
  }
  rc->loss_acked = rc->loss_lost = 0;
  rc->loss_window_start_us = now;
}

void decide(RC* rc, uint32_t acked, uint32_t lost, uint64_t now) {
  if (!rc->has_last_update) {
    rc->has_last_update = true;
    rc->last_update_us = now;
  }
  const double elapsed =
      now <= rc->last_update_us ? 0.0 : std::min(1.0, double(now - rc->last_update_us) / 1e6);
  Terms x{};
  const double rtt = rc->rtt_effective_ms > 0 ? rc->rtt_effective_ms : rc->rtt_latest_ms;
  x.f = rtt <= 20 ? 0 : rtt >= 80 ? 1 : (rtt - 20) / 60;
  x.S = rc->sent_rate;
  x.A = rc->acked_rate;
  x.As = rc->short_acked_rate;
  x.loss = rc->loss_rate;
  x.qd = rc->queue_delay_ms;
  const double est = rc->estimate_bps;
  x.appLimited = x.S > 0 && x.S < 500000 && x.S < 0.5 * est && x.S < 0.5 * rc->target_bps;
  x.R = x.S > 0 && x.S < 2500000 && x.S < 0.2 * est && x.A >= 0.5 * x.S && x.loss < 0.02;
  x.C = x.qd > 75 && x.As > 0 && x.S >= 2500000 && x.As < 0.55 * x.S && (x.A <= 0 || x.A < 0.72 * x.S);
  x.recentDelay = rc->delay_tracking && now - rc->last_delay_change_us < 500000;
  x.transient = !x.recentDelay || !rc->has_overuse_begin || now - rc->overuse_begin_us < 1000000;

  if (x.appLimited) {
    rc->app_limited_memory = true;
    rc->fast_ramp_until_us = 0;
  } else if (rc->app_limited_memory && x.S >= 0.4 * est) {
    rc->app_limited_memory = false;
    rc->has_left_app_limited = true;
    rc->left_app_limited_us = now;
    if (!rc->recently_decreased && x.loss == 0 && x.f < 0.35 && x.qd < 20) rc->fast_ramp_until_us = now + 1000000;
  }
  x.justResumed = rc->has_left_app_limited && now - rc->left_app_limited_us < 250000 && x.qd <= 135;
  x.U = x.transient && x.R;
  x.G = (x.recentDelay && !x.justResumed) ? x.C : false;

  if (!x.appLimited && x.recentDelay && rc->detector != kDetectOveruse && (x.U ? x.G : (x.qd > 95 || x.G))) {
    rc->detector = kDetectNormal;
    decrease(rc, x, now);
  } else if (rc->detector == kDetectUnderuse) {
    rc->rate_state = kRateHold;
    rc->last_update_us = now;
  } else if (rc->detector == kDetectOveruse) {
    rc->detector = kDetectNormal;
    if (!x.appLimited) decrease(rc, x, now);
    else rc->last_update_us = now;
  } else if (x.recentDelay && !x.appLimited && x.qd > 75) {
    rc->rate_state = kRateHold;
    rc->last_update_us = now;
  } else {
    increase(rc, x, elapsed, now);
  }

  lossStep(rc, x, acked, lost, now);

  double t = std::min(rc->estimate_bps, rc->loss_cap_bps);
  const bool longOveruse = rc->has_overuse_begin && now - rc->overuse_begin_us > 999999;
  if (!x.appLimited && rc->recently_decreased && x.recentDelay && (longOveruse || !x.R) && (x.qd > 130 || x.C)) {
    const double factor = x.qd > 150 ? 0.35 : 0.55;
    double v = x.A > 0 ? x.A : t;
    if (x.As > 0 && x.As < v && x.As < 0.38 * x.S && x.S >= 2500000) v = x.As;
    t = std::min(t, std::max(clampRate(rc, factor * v), clampRate(rc, 0.55 * rc->estimate_bps)));
  }
  rc->target_bps = uint32_t(clampRate(rc, t));
}

}  // namespace

void rateInit(RateController* rc, uint32_t min_bps, uint32_t max_bps) {
  std::memset(static_cast<void*>(rc), 0, sizeof *rc);
  rc->min_bps = min_bps ? min_bps : kDefaultMin;
  rc->max_bps = max_bps ? max_bps : kDefaultMax;
  if (rc->max_bps < rc->min_bps) rc->max_bps = rc->min_bps;
  const uint32_t start = rc->min_bps > kStartCeiling ? rc->min_bps : std::min(rc->max_bps, kStartCeiling);
  rc->estimate_bps = rc->target_bps = rc->last_reported_bps = start;
  rc->loss_cap_bps = rc->max_bps;
  rc->threshold = 12.5;
}

void rateSetLimits(RateController* rc, uint32_t min_bps, uint32_t max_bps) {
  if (min_bps) rc->min_bps = min_bps;
  if (max_bps) rc->max_bps = max_bps;
  if (rc->max_bps < rc->min_bps) rc->max_bps = rc->min_bps;
  rc->estimate_bps = uint32_t(clampRate(rc, rc->estimate_bps));
  rc->loss_cap_bps = uint32_t(clampRate(rc, rc->loss_cap_bps));
  rc->target_bps = uint32_t(clampRate(rc, std::min(rc->estimate_bps, rc->loss_cap_bps)));
}

void rateNoteReported(RateController* rc, uint32_t target_bps) { rc->last_reported_bps = target_bps; }

void rateOnPacketSent(RateController* rc, uint16_t sequence, uint64_t send_us, size_t size,
                                 bool retransmission) {
  auto& e = rc->history[sequence % kRateHistory];
  e.sequence = sequence;
  e.size = uint16_t(std::min<size_t>(size, 65535));
  e.in_use = true;
  e.retransmission = retransmission;
  e.feedback = 0;
  e.send_us = send_us;
  rc->accounted[(sequence % 16384) / 8] &= uint8_t(~(1u << (sequence % 8)));
  if (!rc->any_sent || sequenceNewer(sequence, rc->highest_sequence)) rc->highest_sequence = sequence;
  rc->any_sent = true;
  if (size == 0) return;
  auto& r = rc->sent;
  if (r.count > 0) {
    auto& newest = r.entries[(r.head + r.count - 1) % kRateRing];
    // Merged into the newest entry while it spans less than 20 ms, so that a steady stream still makes
    // entries to measure between.
    if (send_us >= newest.first_us && send_us - newest.first_us <= 20000) {
      newest.bytes += size;
      newest.time_us = send_us;
      return;
    }
  }
  ringPush(r, send_us, size);
  rc->sent_rate = windowedRate(r, send_us, 350000, true, rc->sent_rate);
}

void rateTrackRtt(RateController* rc, uint64_t now, double rtt) {
  if (!std::isfinite(rtt) || rtt <= 0) return;
  rc->rtt_latest_ms = rtt;
  if (!rc->rtt_known) {
    rc->rtt_known = true;
    rc->rtt_min_ms = rtt;
    rc->rtt_window_start_us = now;
  } else if (now - rc->rtt_window_start_us > 4999999) {
    rc->rtt_previous_min_ms = now - rc->rtt_window_start_us < 10000000 ? rc->rtt_min_ms : rtt;
    rc->rtt_min_ms = rtt;
    rc->rtt_window_start_us = now;
  } else {
    rc->rtt_min_ms = std::min(rc->rtt_min_ms, rtt);
  }
  rc->rtt_effective_ms = (rc->rtt_previous_min_ms > 0 && rc->rtt_previous_min_ms < rc->rtt_min_ms)
                             ? rc->rtt_previous_min_ms
                             : rc->rtt_min_ms;
}

int rateOnRtt(RateController* rc, double rtt) {
  rateTrackRtt(rc, rc->last_update_us, rtt);
  // An unknown (zero) round-trip time is no reason to start faster.
  if (!std::isfinite(rtt) || rtt <= 0 || !(rtt < 20) || rc->recently_decreased || rc->sample_count > 0) return 0;
  const double boost = rtt < 15 ? (rc->max_bps >= 30000000 ? 18000000 : 12000000) : 10000000;
  const uint32_t b = uint32_t(clampRate(rc, boost));
  if (rc->estimate_bps >= b) return 0;
  rc->estimate_bps = b;
  rc->target_bps = rc->last_reported_bps = uint32_t(clampRate(rc, std::min(b, rc->loss_cap_bps)));
  return 1;
}

int rateOnFeedback(RateController* rc, const uint8_t* message, size_t length, uint64_t now,
                             uint32_t* new_target) {
  auto& fb = rc->feedback;
  if (parseTwcc(message, length, &fb) != 0) return -1;
  if (!rc->feedback_seen) {
    rc->feedback_seen = true;
    rc->base_us = 0;
  } else {
    int32_t diff = int32_t((fb.reference_time - rc->last_reference) & 0xFFFFFF);
    if (diff & 0x800000) diff -= 0x1000000;
    rc->base_us += int64_t(diff) * 64000;
  }
  rc->last_reference = fb.reference_time;

  int64_t arrival = rc->base_us;
  uint32_t acked = 0, lost = 0;
  rc->newly_lost_count = 0;
  uint64_t ackedBytes = 0;
  bool haveDelay = false;
  int64_t lastDelay = 0;
  for (int j = 0; j < fb.status_count; ++j) {
    const uint16_t seq = uint16_t(fb.base_sequence + j);
    const uint8_t symbol = fb.symbols[j];
    const bool withDelta = symbol == kTwccSmallDelta || symbol == kTwccLargeDelta;
    if (withDelta) arrival += fb.delta_us[j];
    auto& e = rc->history[seq % kRateHistory];
    if (!e.in_use) continue;
    uint8_t& bits = rc->accounted[(seq % 16384) / 8];
    const uint8_t bit = uint8_t(1u << (seq % 8));
    if (e.sequence == seq) {
      if (symbol != kTwccNotReceived) {
        if (e.feedback == 2) continue;
        e.feedback = 2;
        bits |= bit;
        ackedBytes += e.size;
        ++acked;
        if (!rc->has_acked_send || e.send_us > rc->latest_acked_send_us) {
          rc->has_acked_send = true;
          rc->latest_acked_send_us = e.send_us;
        }
        if (withDelta) {
          groupStep(rc, int64_t(e.send_us), arrival);
          haveDelay = true;
          lastDelay = arrival - int64_t(e.send_us);
        }
      } else if (e.feedback == 0) {
        e.feedback = 1;
        ++lost;
        if (rc->newly_lost_count < kRateLostReport) rc->newly_lost[rc->newly_lost_count++] = seq;
      }
    } else if (uint16_t(rc->highest_sequence - seq) <= 16383 && !(bits & bit)) {
      bits |= bit;
      if (symbol != kTwccNotReceived) ++acked;
      else ++lost;
    }
  }
  if (haveDelay) queueDelay(rc, lastDelay, now);
  if (ackedBytes > 0) {
    ringPush(rc->acked, now, ackedBytes);
    rc->acked_rate = windowedRate(rc->acked, now, 350000, true, rc->acked_rate);
    rc->short_acked_rate = windowedRate(rc->acked, now, 120000, false, rc->short_acked_rate);
  }
  decide(rc, acked, lost, now);

  const uint32_t target = rc->target_bps, last = rc->last_reported_bps;
  const uint32_t change = target > last ? target - last : last - target;
  if ((target != last && (!rc->reported || now - rc->last_report_us > 199999)) || change >= 0.05 * last) {
    rc->last_reported_bps = target;
    rc->last_report_us = now;
    rc->reported = true;
    if (new_target) *new_target = target;
    return 1;
  }
  return 0;
}

}  // namespace mk::rtc
