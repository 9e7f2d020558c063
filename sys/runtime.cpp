#include "sys/runtime.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/post.hpp>

#include <mutex>
#include <system_error>
#include <thread>

#include "sys/log.h"

namespace mk {
namespace {
std::mutex gMainMutex;
Executor gMain;
bool gMainInstalled = false;
}  // namespace

void MainActor::install(Executor ex) {
  std::lock_guard lock(gMainMutex);
  gMain = std::move(ex);
  gMainInstalled = true;
}

Executor MainActor::executor() {
  std::lock_guard lock(gMainMutex);
  return gMain;
}

bool MainActor::isInstalled() {
  std::lock_guard lock(gMainMutex);
  return gMainInstalled;
}

asio::thread_pool& sharedPool() {
  // Few threads: every strand's work is short, and each idle thread makes a hand-over from another pool (the
  // file-I/O pool, the engine threads) dearer, since a post then has to wake one of them.
  static asio::thread_pool pool(4);
  return pool;
}

Strand makeSerialQueue(const char*) { return asio::make_strand(Executor(sharedPool().get_executor())); }

asio::thread_pool& fileIOPool() {
  static asio::thread_pool pool(4);
  return pool;
}

asio::thread_pool& desktopRequestPool() {
  static asio::thread_pool pool(1);
  return pool;
}

void Task::cancel() {
  if (!state_) return;
  auto s = state_;
  // Only a task that is still running may be signalled: once it has finished, its coroutine's
  // cancellation state is gone while the slot still points at it.
  asio::post(s->ex, [s] {
    if (!s->finished.load()) s->signal.emit(asio::cancellation_type::all);
  });
}

bool Task::finished() const { return !state_ || state_->finished.load(); }

bool isOperationAborted(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::system_error& err) {
    return err.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

std::string exceptionText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& err) {
    return err.what();
  } catch (...) {
    return "Unknown error.";
  }
}

Task spawnTask(Executor ex, asio::awaitable<void> work, const char* area) {
  auto state = std::make_shared<Task::State>();
  state->ex = ex;
  std::string areaName = area;
  asio::co_spawn(ex, std::move(work),
                 asio::bind_cancellation_slot(state->signal.slot(), [state, areaName](std::exception_ptr e) {
                   state->finished = true;
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const asio::system_error& err) {
                     if (err.code() != asio::error::operation_aborted) logLine(areaName, err.what());
                   } catch (const std::exception& err) {
                     logLine(areaName, err.what());
                   }
                 }));
  return Task(state);
}

}  // namespace mk
