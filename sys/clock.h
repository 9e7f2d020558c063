#pragma once
// The injectable clock. Every timer of the host goes through a Clock so that tests run in virtual time:
// SteadyClock is the real monotonic clock; VirtualClock only moves when a test advances it.
#include <asio/awaitable.hpp>
#include <asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace mk {

using Nanos = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic nanoseconds since an arbitrary origin.
  virtual uint64_t nowNs() const = 0;
  // Wall-clock time (seconds since 1970) as this clock sees it.
  virtual std::chrono::system_clock::time_point wallNow() const = 0;
  // Suspends the calling coroutine for `d` on its own executor. Throws asio::system_error
  // (operation_aborted) when the waiting task is cancelled.
  virtual asio::awaitable<void> sleep(Nanos d) = 0;

  // The process-wide real clock.
  static Clock& steady();
};

class SteadyClock final : public Clock {
 public:
  uint64_t nowNs() const override;
  std::chrono::system_clock::time_point wallNow() const override;
  asio::awaitable<void> sleep(Nanos d) override;
};

// Time moves only through advance(). Sleepers whose deadline is reached are resumed on their own executors,
// in deadline order; the test then runs its io_context to let them proceed.
class VirtualClock final : public Clock {
 public:
  explicit VirtualClock(uint64_t startNs = 1'000'000'000'000ULL,
                        std::chrono::system_clock::time_point wallStart =
                            std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));
  ~VirtualClock() override;

  uint64_t nowNs() const override;
  std::chrono::system_clock::time_point wallNow() const override;
  asio::awaitable<void> sleep(Nanos d) override;

  void advance(Nanos d);
  // Deadline of the earliest sleeper, or 0 when none waits.
  uint64_t nextDeadlineNs() const;
  size_t sleeperCount() const;

  struct Waiter;

 private:
  void fireDue(std::unique_lock<std::mutex>& lock);
  mutable std::mutex mutex_;
  uint64_t now_;
  uint64_t startNs_;
  std::chrono::system_clock::time_point wallStart_;
  std::multimap<uint64_t, std::shared_ptr<Waiter>> waiters_;
};

}  // namespace mk
