#pragma once
// Keeps HTTP file transfers from starving a live media session: while a session reports a falling bandwidth
// estimate, every paced transfer shares one byte-rate limit that is cut on repeated pressure and ramped back
// up once the pressure stops.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <mutex>

#include "sys/clock.h"

namespace mk {

class HTTPTransferPacer {
 public:
  using NowFn = std::function<uint64_t()>;

  // `nowNs` is a monotonic clock in nanoseconds; `sleeper` is where pace() waits.
  explicit HTTPTransferPacer(NowFn nowNs, Clock& sleeper = Clock::steady());
  // Reads time from and sleeps on the same clock.
  explicit HTTPTransferPacer(Clock& clock);

  // The one pacer of the process, on the real monotonic clock.
  static HTTPTransferPacer& shared();

  void sessionDidStart();
  void sessionDidEnd();
  void reportPressure();

  // Reserves the slot for `bytes` and gives the clock time before which they should not go out, or 0 when
  // they may go at once.
  uint64_t delay(int64_t bytes);
  // Waits until `bytes` may be sent, in sleeps of at most 250 ms so that a lifted limit frees the wait soon.
  // Throws only when the waiting task is cancelled.
  asio::awaitable<void> pace(int64_t bytes);

  // The current limit in bytes per second; 0 while not paced.
  uint64_t bytesPerSecond() const;

  static constexpr uint64_t kFirstLimit = 2097152;
  static constexpr uint64_t kSmallestLimit = 524288;
  static constexpr uint64_t kLiftLimit = 33554432;

 private:
  struct State {
    int64_t activeSessions = 0;
    uint64_t bytesPerSecond = 0;
    uint64_t lastPressureNs = 0;
    uint64_t lastStepNs = 0;
    uint64_t nextSendNs = 0;
  };

  NowFn nowNs_;
  Clock& sleeper_;
  mutable std::mutex mutex_;
  State state_;
};

}  // namespace mk
