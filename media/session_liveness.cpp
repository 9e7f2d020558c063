#include "media/session_liveness.h"

#include <asio/this_coro.hpp>

namespace mk {

LivenessMonitor::LivenessMonitor(uint64_t nowNs, LivenessActivity& activity) : startNs_(nowNs), activity_(activity) {
  activity_.touch(nowNs);
}

LivenessMonitor::Verdict LivenessMonitor::tick(uint64_t now, const LivenessSample& s, bool sessionConnected) {
  if (s.engineConnected) {
    if (s.receiverReports != lastReports_ || s.feedbackCount != lastFeedback_) {
      if (s.receiverReports != 0) reportsSeen_ = true;
      lastReports_ = s.receiverReports;
      lastFeedback_ = s.feedbackCount;
      activity_.touch(now);
      return Verdict::alive;
    }
    const uint64_t last = activity_.lastActivityNs();
    if (reportsSeen_ && now >= last && now - last >= kSilenceNs) return Verdict::disconnected;
    return Verdict::alive;
  }
  if (!sessionConnected && now >= startNs_ && now - startNs_ >= kNeverConnectedNs) return Verdict::disconnected;
  return Verdict::alive;
}

asio::awaitable<void> runLivenessMonitor(Clock& clock, LivenessActivity& activity,
                                         std::function<std::optional<LivenessSample>()> read,
                                         std::function<bool()> sessionConnected,
                                         std::function<void()> endAsDisconnected) {
  LivenessMonitor monitor(clock.nowNs(), activity);
  for (;;) {
    try {
      co_await clock.sleep(std::chrono::seconds(1));
    } catch (...) {
      co_return;  // cancelled
    }
    auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) co_return;
    std::optional<LivenessSample> sample = read();
    if (!sample) co_return;
    if (monitor.tick(clock.nowNs(), *sample, sessionConnected()) == LivenessMonitor::Verdict::disconnected) {
      endAsDisconnected();
      co_return;
    }
  }
}

}  // namespace mk
