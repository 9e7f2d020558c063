#pragma once
// Blocking work of the updater (a transfer, unpacking a release) runs on a thread of its own while the
// awaiting coroutine stays suspended; it resumes exactly once, on its own executor, when the work has ended.
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <thread>

namespace mk {

// `onCancel` (any thread) is called when the awaiting task is cancelled; the work should then end soon,
// typically by throwing asio::system_error(operation_aborted), which reaches the awaiting coroutine.
template <typename T>
asio::awaitable<T> awaitOnThread(std::function<T()> work, std::function<void()> onCancel = {}) {
  auto initiate = [work = std::move(work), onCancel = std::move(onCancel)](auto handler) mutable {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (onCancel && slot.is_connected()) slot.assign([onCancel](asio::cancellation_type) { onCancel(); });
    std::thread([work = std::move(work), handler = std::move(handler)]() mutable {
      std::exception_ptr error;
      T result{};
      try {
        result = work();
      } catch (...) {
        error = std::current_exception();
      }
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, [h = std::move(handler), error, result = std::move(result)]() mutable {
        std::move(h)(error, std::move(result));
      });
    }).detach();
  };
  T result = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, T)>(
      initiate, asio::use_awaitable);
  co_return result;
}

}  // namespace mk
