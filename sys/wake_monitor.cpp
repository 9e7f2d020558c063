#include "sys/wake_monitor.h"

#include <time.h>

namespace mk::sys {

namespace {

Nanos readClock(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return std::chrono::seconds(ts.tv_sec) + Nanos(ts.tv_nsec);
}

asio::awaitable<void> watch(Clock* clock, std::function<Nanos()> source, Nanos interval, Nanos threshold,
                            std::shared_ptr<bool> stopped, std::function<void()> onWake) {
  Nanos last = source();
  for (;;) {
    co_await clock->sleep(interval);
    if (*stopped) co_return;
    const Nanos now = source();
    // The difference only grows; a jump back (a source that restarted) just becomes the new base.
    if (now - last > threshold) onWake();
    last = now;
  }
}

}  // namespace

Nanos suspendedTimeSinceBoot() {
  // The monotonic clock first: read after it, the boot clock is never behind it by the time between the reads
  // (the operands of a subtraction are read in no fixed order).
  const Nanos monotonic = readClock(CLOCK_MONOTONIC);
  return readClock(CLOCK_BOOTTIME) - monotonic;
}

WakeMonitor::WakeMonitor() : WakeMonitor(Options()) {}

WakeMonitor::WakeMonitor(Options options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = &Clock::steady();
  if (!options_.suspendedTime) options_.suspendedTime = &suspendedTimeSinceBoot;
}

WakeMonitor::~WakeMonitor() { stop(); }

void WakeMonitor::start(Executor executor, std::function<void()> onWake) {
  if (task_.valid()) return;
  stopped_ = std::make_shared<bool>(false);
  task_ = spawnTask(executor,
                    watch(options_.clock, options_.suspendedTime, options_.pollInterval, options_.threshold,
                          stopped_, std::move(onWake)),
                    "wake monitor");
}

void WakeMonitor::stop() {
  if (!task_.valid()) return;
  *stopped_ = true;
  task_.cancel();
  task_ = Task();
}

}  // namespace mk::sys
