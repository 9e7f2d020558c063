#include "sys/clock.h"

#include "sys/erased_handler.h"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <vector>

namespace mk {

Clock& Clock::steady() {
  static SteadyClock clock;
  return clock;
}

uint64_t SteadyClock::nowNs() const {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<Nanos>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

std::chrono::system_clock::time_point SteadyClock::wallNow() const { return std::chrono::system_clock::now(); }

asio::awaitable<void> SteadyClock::sleep(Nanos d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, d.count() > 0 ? d : Nanos(0));
  co_await timer.async_wait(asio::use_awaitable);
}

// A sleeper: the type-erased completion handler of one suspended coroutine, completed exactly once either
// by the clock reaching its deadline or by cancellation.
struct VirtualClock::Waiter {
  std::mutex mutex;
  std::unique_ptr<ErasedHandler> handler;
  bool done = false;

  void finish(std::error_code ec) {
    std::unique_ptr<ErasedHandler> h;
    {
      std::lock_guard lock(mutex);
      if (done) return;
      done = true;
      h = std::move(handler);
    }
    if (h) h->complete(ec);
  }
};

VirtualClock::VirtualClock(uint64_t startNs, std::chrono::system_clock::time_point wallStart)
    : now_(startNs), startNs_(startNs), wallStart_(wallStart) {}

VirtualClock::~VirtualClock() {
  std::multimap<uint64_t, std::shared_ptr<Waiter>> rest;
  {
    std::lock_guard lock(mutex_);
    rest.swap(waiters_);
  }
  for (auto& [_, w] : rest) w->finish(asio::error::operation_aborted);
}

uint64_t VirtualClock::nowNs() const {
  std::lock_guard lock(mutex_);
  return now_;
}

std::chrono::system_clock::time_point VirtualClock::wallNow() const {
  std::lock_guard lock(mutex_);
  return wallStart_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(Nanos(now_ - startNs_));
}

uint64_t VirtualClock::nextDeadlineNs() const {
  std::lock_guard lock(mutex_);
  return waiters_.empty() ? 0 : waiters_.begin()->first;
}

size_t VirtualClock::sleeperCount() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

void VirtualClock::advance(Nanos d) {
  std::unique_lock lock(mutex_);
  if (d.count() > 0) now_ += static_cast<uint64_t>(d.count());
  fireDue(lock);
}

void VirtualClock::fireDue(std::unique_lock<std::mutex>& lock) {
  std::vector<std::shared_ptr<Waiter>> due;
  while (!waiters_.empty() && waiters_.begin()->first <= now_) {
    due.push_back(waiters_.begin()->second);
    waiters_.erase(waiters_.begin());
  }
  lock.unlock();
  for (auto& w : due) w->finish({});
  lock.lock();
}

asio::awaitable<void> VirtualClock::sleep(Nanos d) {
  auto waiter = std::make_shared<Waiter>();
  uint64_t deadline;
  {
    std::lock_guard lock(mutex_);
    deadline = now_ + static_cast<uint64_t>(d.count() > 0 ? d.count() : 0);
  }
  auto initiate = [this, waiter, deadline](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    {
      std::lock_guard wl(waiter->mutex);
      waiter->handler = ErasedHandler::make(std::move(handler));
    }
    if (slot.is_connected()) {
      std::weak_ptr<Waiter> weak = waiter;
      slot.assign([this, weak](asio::cancellation_type) {
        if (auto w = weak.lock()) {
          {
            std::lock_guard lock(mutex_);
            for (auto it = waiters_.begin(); it != waiters_.end(); ++it)
              if (it->second == w) {
                waiters_.erase(it);
                break;
              }
          }
          w->finish(asio::error::operation_aborted);
        }
      });
    }
    std::unique_lock lock(mutex_);
    waiters_.emplace(deadline, waiter);
    fireDue(lock);
  };
  // A non-zero error (cancellation) is thrown by use_awaitable.
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code)>(initiate,
                                                                                       asio::use_awaitable);
}

}  // namespace mk
