#pragma once
// Executors of the host. The main actor is one executor bound to the main thread; actors and serial queues
// are strands on a shared pool; blocking file I/O runs on one process-wide pool.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <string>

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
