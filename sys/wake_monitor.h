#pragma once
// Wake from sleep, as this platform can see it without a session bus: the boot clock (CLOCK_BOOTTIME) keeps
// counting while the machine is suspended and the monotonic clock does not, so a growth of their difference
// between two looks means the machine slept in between. The monitor looks every `pollInterval` on its clock
// (which, being monotonic itself, fires soon after the machine resumes) and reports each such growth.
#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>

#include "sys/clock.h"
#include "sys/runtime.h"

namespace mk::sys {

// Time the machine has spent suspended since it booted: CLOCK_BOOTTIME minus CLOCK_MONOTONIC.
Nanos suspendedTimeSinceBoot();

class WakeMonitor {
 public:
  struct Options {
    Clock* clock = nullptr;                    // default: the steady clock
    std::function<Nanos()> suspendedTime;      // default: suspendedTimeSinceBoot
    Nanos pollInterval = std::chrono::seconds(2);
    // A smaller growth is clock noise, not a sleep.
    Nanos threshold = std::chrono::seconds(1);
  };

  WakeMonitor();
  explicit WakeMonitor(Options options);
  ~WakeMonitor();
  WakeMonitor(const WakeMonitor&) = delete;
  WakeMonitor& operator=(const WakeMonitor&) = delete;

  // Starts looking on `executor`; `onWake` runs there once per detected wake. A second start is ignored.
  void start(Executor executor, std::function<void()> onWake);
  void stop();
  bool running() const { return task_.valid() && !task_.finished(); }

 private:
  Options options_;
  Task task_;
  std::shared_ptr<bool> stopped_;
};

}  // namespace mk::sys
