#pragma once
// Executors of the host. The main actor is one executor bound to the main thread; actors and serial queues
// are strands on a shared pool; blocking file I/O runs on one process-wide pool.
#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace mk {

using Executor = asio::any_io_executor;
using Strand = asio::strand<asio::any_io_executor>;

// The main actor. Headless and in tests it is an io_context run on the main thread; the application with a
// user interface installs an executor that posts into its event loop.
class MainActor {
 public:
  static void install(Executor ex);
  static Executor executor();
  static bool isInstalled();
};

// The shared pool on which serial queues (strands) and background tasks run.
asio::thread_pool& sharedPool();
// A new serial queue: a strand on the shared pool. The label is for diagnostics only.
Strand makeSerialQueue(const char* label = nullptr);
// "com.quorvex.marrowkite.http.fileio": blocking reads, writes and closes.
asio::thread_pool& fileIOPool();
// Blocking requests to other programs of the desktop, which may stay silent for seconds (a clipboard owner
// that does not answer): one thread of their own, so they hold up neither the main actor nor file I/O.
asio::thread_pool& desktopRequestPool();

// Runs `fn` on `where` (a pool's executor, for blocking work) and resumes the awaiting coroutine on its own
// executor with the function's value or exception. Two posts and no extra coroutine: out, and back to the
// caller's executor.
template <typename F>
auto runOn(Executor where, F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  using Slot = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
  Slot result{};
  std::exception_ptr error;
  auto initiate = [&](auto handler) {
    auto back = asio::get_associated_executor(handler);
    asio::post(where, [&, handler = std::move(handler), back]() mutable {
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

// A detached task that can be cancelled from any thread. Cancellation is delivered on the task's executor;
// the task sees asio::error::operation_aborted at its next suspension and must re-check its state after each
// await anyway.
class Task {
 public:
  Task() = default;
  bool valid() const { return state_ != nullptr; }
  void cancel();
  bool finished() const;

  struct State {
    Executor ex;
    asio::cancellation_signal signal;
    std::atomic<bool> finished{false};
  };
  explicit Task(std::shared_ptr<State> s) : state_(std::move(s)) {}

 private:
  std::shared_ptr<State> state_;
};

// Whether an exception is the cancellation of the task that caught it (asio's operation_aborted).
bool isOperationAborted(const std::exception_ptr& e);
// The exception's what(), or "Unknown error." for one that is no std::exception.
std::string exceptionText(const std::exception_ptr& e);

// Starts `work` on `ex`. An escaping exception other than cancellation is logged under `area`.
Task spawnTask(Executor ex, asio::awaitable<void> work, const char* area = "task");

}  // namespace mk
