#pragma once
// Blocking file work off the connection tasks: runs a function on the process-wide file-I/O pool
// ("com.quorvex.marrowkite.http.fileio") and resumes the awaiting coroutine on its own executor with the
// function's value or exception.
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "sys/runtime.h"

namespace mk {

template <typename F>
auto runOnFileIO(F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  using Slot = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
  Slot result{};
  std::exception_ptr error;
  // Two posts and no extra coroutine: out to the pool, and back to the caller's executor.
  auto initiate = [&](auto handler) {
    auto back = asio::get_associated_executor(handler);
    asio::post(fileIOPool(), [&, handler = std::move(handler), back]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
        } else {
          result.emplace(fn());
        }
      } catch (...) {
        error = std::current_exception();
      }
      asio::post(back, std::move(handler));
    });
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(initiate, asio::use_awaitable);
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace mk
