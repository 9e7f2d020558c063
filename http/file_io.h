#pragma once
// Blocking file work off the connection tasks: runs a function on the process-wide file-I/O pool
// ("com.quorvex.marrowkite.http.fileio") and resumes the awaiting coroutine on its own executor with the
// function's value or exception.
#include <asio/awaitable.hpp>

#include <type_traits>
#include <utility>

#include "sys/runtime.h"

namespace mk {

template <typename F>
auto runOnFileIO(F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
  return runOn(fileIOPool().get_executor(), std::move(fn));
}

}  // namespace mk
