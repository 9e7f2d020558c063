#pragma once
// The liveness monitor of a viewer session: once a second it looks at the engine's receiver reports and
// feedback counts; a browser that has gone silent for 7.5 s (after at least one receiver report) or a session
// that never connected within 15 s of negotiation is ended as disconnected.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "sys/clock.h"

namespace mk {

// lastActivityNs, shared with the callbacks that touch it (connected, data-channel open and message).
class LivenessActivity {
 public:
  void touch(uint64_t nowNs) {
    std::lock_guard lock(mutex_);
    if (nowNs > lastActivityNs_) lastActivityNs_ = nowNs;
  }
  uint64_t lastActivityNs() const {
    std::lock_guard lock(mutex_);
    return lastActivityNs_;
  }

 private:
  mutable std::mutex mutex_;
  uint64_t lastActivityNs_ = 0;
};

struct LivenessSample {
  bool engineConnected = false;
  uint64_t receiverReports = 0;
  uint64_t feedbackCount = 0;  // PLI + FIR + NACK
};

class LivenessMonitor {
 public:
  static constexpr uint64_t kSilenceNs = 7'500'000'000;
  static constexpr uint64_t kNeverConnectedNs = 15'000'000'000;

  enum class Verdict { alive, disconnected };

  // Starts the monitor's state at `nowNs` and touches the activity.
  LivenessMonitor(uint64_t nowNs, LivenessActivity& activity);

  // One tick. `sessionConnected` is the session's own flag (set once the transport ever connected).
  Verdict tick(uint64_t nowNs, const LivenessSample& sample, bool sessionConnected);

 private:
  uint64_t startNs_;
  LivenessActivity& activity_;
  uint64_t lastReports_ = 0;
  uint64_t lastFeedback_ = 0;
  bool reportsSeen_ = false;
};

// The monitor's task: sleeps one second on `clock`, reads the session, ticks. `read` gives nothing when the
// session is gone, closed or without engine, which ends the task quietly; a verdict calls `endAsDisconnected`
// and ends it. Cancelling the task ends it at its sleep.
asio::awaitable<void> runLivenessMonitor(Clock& clock, LivenessActivity& activity,
                                         std::function<std::optional<LivenessSample>()> read,
                                         std::function<bool()> sessionConnected,
                                         std::function<void()> endAsDisconnected);

}  // namespace mk
