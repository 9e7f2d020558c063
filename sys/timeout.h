#pragma once
// Asynchronous waits that combine a continuation with a time-out and resume exactly once.
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "sys/clock.h"
#include "sys/erased_handler.h"

namespace mk {

// Runs `op` against a sleep of `timeout` on `clock`; the loser is cancelled. Gives nothing on time-out.
template <typename T>
asio::awaitable<std::optional<T>> withTimeout(Clock& clock, Nanos timeout, asio::awaitable<T> op) {
  using namespace asio::experimental::awaitable_operators;
  auto sleep = clock.sleep(timeout);
  auto result = co_await (std::move(op) || std::move(sleep));
  if (result.index() == 0) co_return std::optional<T>(std::move(std::get<0>(result)));
  co_return std::nullopt;
}

inline asio::awaitable<bool> withTimeout(Clock& clock, Nanos timeout, asio::awaitable<void> op) {
  using namespace asio::experimental::awaitable_operators;
  auto sleep = clock.sleep(timeout);
  auto result = co_await (std::move(op) || std::move(sleep));
  co_return result.index() == 0;
}

// A one-shot slot that a callback fills and a coroutine awaits. The first of resume(), the waiter's
// cancellation and close() wins; everything after it is ignored, so the waiter resumes exactly once.
template <typename T>
class OnceSlot : public std::enable_shared_from_this<OnceSlot<T>> {
 public:
  static std::shared_ptr<OnceSlot> make() { return std::shared_ptr<OnceSlot>(new OnceSlot()); }

  // Gives true when this call delivered the value.
  bool resume(T value) {
    std::unique_ptr<ErasedHandler> h;
    {
      std::lock_guard lock(mutex_);
      if (done_) return false;
      done_ = true;
      value_ = std::move(value);
      h = std::move(handler_);
    }
    if (h) h->complete({});
    return true;
  }

  // Ends the wait without a value (the waiter gets operation_aborted).
  void close() { finish(asio::error::operation_aborted); }

  // Awaits the value; throws operation_aborted when closed or cancelled.
  asio::awaitable<T> wait() {
    auto self = this->shared_from_this();
    auto initiate = [self](auto handler) {
      auto slot = asio::get_associated_cancellation_slot(handler);
      std::unique_lock lock(self->mutex_);
      if (self->done_) {
        lock.unlock();
        auto ex = asio::get_associated_executor(handler);
        bool ok = self->value_.has_value();
        asio::post(ex, [h = std::move(handler), ok]() mutable {
          std::move(h)(ok ? std::error_code() : std::error_code(asio::error::operation_aborted));
        });
        return;
      }
      self->handler_ = ErasedHandler::make(std::move(handler));
      lock.unlock();
      if (slot.is_connected()) {
        std::weak_ptr<OnceSlot> weak = self;
        slot.assign([weak](asio::cancellation_type) {
          if (auto s = weak.lock()) s->finish(asio::error::operation_aborted);
        });
      }
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code)>(initiate,
                                                                                         asio::use_awaitable);
    std::lock_guard lock(mutex_);
    co_return std::move(*value_);
  }

 private:
  OnceSlot() = default;
  void finish(std::error_code ec) {
    std::unique_ptr<ErasedHandler> h;
    {
      std::lock_guard lock(mutex_);
      if (done_) return;
      done_ = true;
      h = std::move(handler_);
    }
    if (h) h->complete(ec);
  }

  std::mutex mutex_;
  bool done_ = false;
  std::optional<T> value_;
  std::unique_ptr<ErasedHandler> handler_;
};

// Starts a callback-style operation and waits for its single answer, at most `timeout`. `start` receives a
// resume function that may be called from any thread, any number of times; only the first call before the
// time-out counts. Gives nothing on time-out.
template <typename T>
asio::awaitable<std::optional<T>> awaitCallback(Clock& clock, Nanos timeout,
                                                 std::function<void(std::function<void(T)>)> start) {
  auto slot = OnceSlot<T>::make();
  start([slot](T value) { slot->resume(std::move(value)); });
  auto answer = slot->wait();
  co_return co_await withTimeout<T>(clock, timeout, std::move(answer));
}

}  // namespace mk
