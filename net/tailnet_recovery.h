#pragma once
// Turns wake-from-sleep and network-change events into a bounded, cancellable schedule of tailnet syncs: a
// short delay, one attempt, six quick retries, then slow retries until one succeeds. It also joins sync
// requests, so that a sync asked for by the user and one of the schedule never run at the same time. The
// sync itself is supplied by the owner. Everything runs on the owner's executor (the main actor).
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "sys/clock.h"
#include "sys/runtime.h"
#include "sys/timeout.h"

namespace mk {

class TailnetRecoveryController : public std::enable_shared_from_this<TailnetRecoveryController> {
 public:
  using Sync = std::function<asio::awaitable<bool>()>;  // true: Tailscale access is in place afterwards
  using Sleep = std::function<asio::awaitable<void>(Nanos)>;  // throws when its task is cancelled

  struct Options {
    Nanos wakeDelay = std::chrono::seconds(2);
    Nanos networkDebounceDelay = std::chrono::seconds(1);
    Nanos fastRetryInterval = std::chrono::seconds(5);
    int fastRetryCount = 6;
    Nanos slowRetryInterval = std::chrono::seconds(30);
    Sync sync;
    Sleep sleep;  // default: defaultSleep(Clock::steady())
    Executor executor;  // default: the main actor
  };

  static std::shared_ptr<TailnetRecoveryController> create(Options options);
  // A sleep on `clock` that fails with operation_aborted when its task is cancelled.
  static Sleep defaultSleep(Clock& clock);

  void handleWake();
  void handleNetworkChange(bool hasAccess);
  // Runs one sync or joins the one already running. With `requireCurrentGeneration`, a joined sync that
  // belonged to an older schedule does not count: the request looks again.
  asio::awaitable<bool> requestSync(bool requireCurrentGeneration);
  void stop();

  // Read-outs.
  bool stopped() const { return stopped_; }
  bool recoveryPending() const { return recovery_ != nullptr; }
  bool syncRunning() const { return activeSync_ != nullptr; }
  uint64_t generation() const { return generation_; }

 private:
  struct Recovery {
    Task task;
    bool cancelled = false;  // set at once; the task's own cancellation arrives later
  };
  struct SyncRun {
    Task task;
    uint64_t generation = 0;
    std::optional<bool> result;
    std::vector<std::shared_ptr<OnceSlot<bool>>> waiters;
  };

  explicit TailnetRecoveryController(Options options);
  void schedule(Nanos delay, bool skipDelay, bool initialSync);
  void cancelRecovery();
  void finishTask(uint64_t g);
  void syncFinished(bool success, uint64_t s);
  static asio::awaitable<void> recoveryBody(std::weak_ptr<TailnetRecoveryController> weak, uint64_t g,
                                            Nanos delay, bool skipDelay, bool initialSync,
                                            std::shared_ptr<Recovery> run);
  static asio::awaitable<void> runSync(std::weak_ptr<TailnetRecoveryController> weak, uint64_t s,
                                       std::shared_ptr<SyncRun> run);
  static asio::awaitable<bool> awaitResult(std::shared_ptr<SyncRun> run);

  Options options_;
  std::shared_ptr<Recovery> recovery_;
  std::shared_ptr<SyncRun> activeSync_;
  uint64_t generation_ = 0;
  bool stopped_ = false;
};

}  // namespace mk
