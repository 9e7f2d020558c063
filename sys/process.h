#pragma once
// Child processes started from an argument vector (never through a shell). Output pipes are drained
// concurrently with feeding standard input, so no amount of output deadlocks the exchange; a time-out or a
// cancellation kills the child's whole process group and reaps it.
#include <sys/types.h>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <thread>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mk {

struct ProcessOptions {
  // argv[0] is the program: a path, or a name looked up in PATH.
  std::vector<std::string> argv = {};
  // Bytes for standard input; without them the child reads /dev/null.
  std::optional<std::string> input = std::nullopt;
  std::optional<std::filesystem::path> workingDirectory = std::nullopt;
  // "NAME=value" entries replacing the environment; without them the child inherits ours.
  std::optional<std::vector<std::string>> environment = std::nullopt;
  // Wall-clock bound on the whole run; without it the run waits for the child.
  std::optional<std::chrono::nanoseconds> timeout = std::nullopt;
};

struct ProcessResult {
  int exitStatus = -1;  // the exit code when the child exited, else -1
  int signal = 0;       // the signal that ended it, else 0
  bool timedOut = false;
  bool cancelled = false;
  std::string out;
  std::string err;
  bool succeeded() const { return exitStatus == 0; }
};

// Ends a running runProcess() from any thread: the child's group is killed and the run returns.
class ProcessCanceller {
 public:
  ProcessCanceller();
  ~ProcessCanceller();
  ProcessCanceller(const ProcessCanceller&) = delete;
  ProcessCanceller& operator=(const ProcessCanceller&) = delete;
  void cancel();
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Runs the child to its end (or its time-out, or cancellation) and gives its status and output.
// Throws std::system_error when it cannot be started (e.g. the program does not exist).
ProcessResult runProcess(const ProcessOptions& options, const ProcessCanceller* canceller = nullptr);

// runProcess on a thread of its own, resuming the caller on its executor. Cancelling the awaiting task kills
// the child; the result then has `cancelled` set.
asio::awaitable<ProcessResult> runProcessAsync(ProcessOptions options);

// Starts a child in a session of its own that outlives us: double fork, setsid, standard streams on
// /dev/null. The intermediate process is reaped at once, so no zombie remains; the child is re-parented to
// init. Gives the child's pid. Throws std::system_error when it cannot be started.
pid_t startDetached(const ProcessOptions& options);

// Runs blocking `work` on a thread of its own and resumes the caller on its executor with the result or the
// exception. Cancelling the awaiting task fires the canceller handed to `work`, which passes it to the
// processes it runs; the caller still resumes only once `work` has returned.
template <typename T>
asio::awaitable<T> runBlocking(std::function<T(const ProcessCanceller&)> work) {
  auto canceller = std::make_shared<ProcessCanceller>();
  auto initiate = [canceller, work = std::move(work)](auto handler) mutable {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.assign([canceller](asio::cancellation_type) { canceller->cancel(); });
    std::thread([canceller, work = std::move(work), handler = std::move(handler)]() mutable {
      std::exception_ptr error;
      T result{};
      try {
        result = work(*canceller);
      } catch (...) {
        error = std::current_exception();
      }
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, [h = std::move(handler), error, result = std::move(result)]() mutable {
        std::move(h)(error, std::move(result));
      });
    }).detach();
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, T)>(
      initiate, asio::use_awaitable);
}

}  // namespace mk
