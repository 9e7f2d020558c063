#pragma once
// Blocking file work off the connection tasks: runs a function on the process-wide file-I/O pool
// ("com.quorvex.marrowkite.http.fileio") and resumes the awaiting coroutine on its own executor with the
// function's value or exception.
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

#include "sys/runtime.h"

namespace mk {

namespace detail {
template <typename F>
auto invokeNow(F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
  co_return fn();
}
}  // namespace detail

template <typename F>
auto runOnFileIO(F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
  co_return co_await asio::co_spawn(fileIOPool().get_executor(), detail::invokeNow(std::move(fn)),
                                    asio::use_awaitable);
}

}  // namespace mk
