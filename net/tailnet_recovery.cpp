/*
 * Drives a supplied sync to success after a wake or a loss of access, running one sync at a time.
 * A schedule is a coroutine that sleeps, requests a sync and repeats until one succeeds or the
 * schedule is replaced. The sync runs in a task of its own, so several requesters can wait on the
 * same run. A generation counter, raised by each new schedule and each cancellation, tells
 * outdated schedules and results from current ones. The shared state has no locks, so all calls
 * must come from the one executor.
 */
#include "net/tailnet_recovery.h"

#include <asio/this_coro.hpp>

namespace mk {

namespace {

asio::awaitable<void> sleepOn(Clock* clock, Nanos d) { co_await clock->sleep(d); }

// Awaiting the state itself never throws; awaiting any other awaitable after cancellation does.
bool isCancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

}  // namespace

// Shared ownership is required: the tasks hold the controller through weak_from_this(), and
// requestSync uses shared_from_this().
std::shared_ptr<TailnetRecoveryController> TailnetRecoveryController::create(Options options) {
  return std::shared_ptr<TailnetRecoveryController>(new TailnetRecoveryController(std::move(options)));
}

TailnetRecoveryController::TailnetRecoveryController(Options options) : options_(std::move(options)) {
  if (!options_.sleep) options_.sleep = defaultSleep(Clock::steady());
  if (!options_.executor) options_.executor = MainActor::executor();
  // Without a supplied sync each attempt succeeds at once, which ends the schedule.
  if (!options_.sync) options_.sync = []() -> asio::awaitable<bool> { co_return true; };
}

// The returned function keeps just a pointer, so `clock` must outlive it and the sleeps it starts.
TailnetRecoveryController::Sleep TailnetRecoveryController::defaultSleep(Clock& clock) {
  Clock* c = &clock;
  return [c](Nanos d) { return sleepOn(c, d); };
}

void TailnetRecoveryController::handleWake() {
  if (stopped_) return;
  schedule(options_.wakeDelay, false, true);
}

// Regained access leaves a pending schedule alone. A further loss replaces it, which starts the
// debounce delay afresh.
void TailnetRecoveryController::handleNetworkChange(bool hasAccess) {
  if (stopped_ || hasAccess) return;
  schedule(options_.networkDebounceDelay, false, true);
}

// The old schedule is flagged as well as cancelled, so its next check stops it even if the task's
// cancellation has not arrived yet. `skipDelay` goes past the first sleep, `initialSync` asks for
// an attempt before the retry loop.
void TailnetRecoveryController::schedule(Nanos delay, bool skipDelay, bool initialSync) {
  const uint64_t g = ++generation_;
  if (recovery_) {
    recovery_->cancelled = true;
    recovery_->task.cancel();
  }
  auto run = std::make_shared<Recovery>();
  recovery_ = run;
  run->task = spawnTask(options_.executor, recoveryBody(weak_from_this(), g, delay, skipDelay, initialSync, run),
                        "Tailscale");
}

void TailnetRecoveryController::cancelRecovery() {
  ++generation_;
  if (recovery_) {
    recovery_->cancelled = true;
    recovery_->task.cancel();
    recovery_.reset();
  }
}

// A replaced body may end late: when schedule 4 finishes after 5 has begun, the numbers differ and
// the entry of 5 stays.
void TailnetRecoveryController::finishTask(uint64_t g) {
  if (generation_ == g) recovery_.reset();
}

void TailnetRecoveryController::stop() {
  // Set before the cancellations, so that nothing they set off can schedule or start another sync.
  // It is not cleared again.
  stopped_ = true;
  if (activeSync_) {
    activeSync_->task.cancel();
    activeSync_.reset();
  }
  cancelRecovery();
}

asio::awaitable<void> TailnetRecoveryController::recoveryBody(std::weak_ptr<TailnetRecoveryController> weak,
                                                              uint64_t g, Nanos delay, bool skipDelay,
                                                              bool initialSync, std::shared_ptr<Recovery> run) {
  auto finish = [&] {
    if (auto self = weak.lock()) self->finishTask(g);
  };
  auto over = [&] {
    auto self = weak.lock();
    return !self || self->stopped_ || run->cancelled;
  };
  // The controller is held only across the awaits that need it, never across a sleep.
  auto sleep = [&](Nanos d) -> asio::awaitable<bool> {
    // Copied out so the function outlives the controller if that goes away during the sleep.
    Sleep s;
    if (auto self = weak.lock()) s = self->options_.sleep;
    if (!s) co_return false;
    try {
      co_await s(d);
    } catch (const std::exception&) {
      // A cancelled sleep ends the schedule, it does not count as time passed.
      co_return false;
    }
    co_return true;
  };
  auto attempt = [&]() -> asio::awaitable<bool> {
    auto self = weak.lock();
    if (!self) co_return false;
    co_return co_await self->requestSync(true);
  };

  if (weak.expired()) co_return;
  if (!skipDelay) {
    const bool slept = co_await sleep(delay);
    if (!slept) co_return finish();
  }
  if (over()) co_return finish();
  // Left out after a failed sync, where the next attempt should wait for a retry interval first.
  if (initialSync) {
    const bool ok = co_await attempt();
    if (ok) co_return finish();
  }
  const int fastCount = [&] {
    auto self = weak.lock();
    return self ? self->options_.fastRetryCount : 0;
  }();
  int attempts = 0;
  for (;;) {
    if (over()) co_return finish();
    Nanos pause;
    {
      auto self = weak.lock();
      if (!self) co_return;
      // With the defaults, `attempts` 0 to 5 pause 5 s each and from 6 on the pause is 30 s; the
      // counter stops at `fastCount`, so it cannot overflow.
      pause = attempts < fastCount ? self->options_.fastRetryInterval : self->options_.slowRetryInterval;
    }
    const bool slept = co_await sleep(pause);
    if (!slept) co_return finish();
    if (over()) co_return finish();
    const bool ok = co_await attempt();
    if (ok) co_return finish();
    if (attempts < fastCount) ++attempts;
  }
}

asio::awaitable<bool> TailnetRecoveryController::awaitResult(std::shared_ptr<SyncRun> run) {
  // A finished run answers at once, as its waiters have already been resumed and a new slot would
  // wait in vain.
  if (run->result) co_return *run->result;
  auto slot = OnceSlot<bool>::make();
  run->waiters.push_back(slot);
  co_return co_await slot->wait();
}

asio::awaitable<bool> TailnetRecoveryController::requestSync(bool requireCurrentGeneration) {
  // Keeps the controller alive while this request is suspended.
  auto self = shared_from_this();
  for (;;) {
    if (activeSync_) {
      auto run = activeSync_;
      const uint64_t g = run->generation;
      bool result = false;
      try {
        result = co_await awaitResult(run);
      } catch (const std::exception&) {
        co_return false;  // the asking task was cancelled while it waited
      }
      // If a run of generation 3 is joined and the counter has reached 4, its result is dropped
      // for callers that need a current one, and the loop joins or starts another.
      if (!requireCurrentGeneration || g == generation_) co_return result;
      const bool cancelled = isCancelled(co_await asio::this_coro::cancellation_state);
      if (stopped_ || cancelled) co_return false;
      continue;  // that sync belonged to an older schedule; another one may have started meanwhile
    }
    const bool cancelled = isCancelled(co_await asio::this_coro::cancellation_state);
    if (stopped_ || cancelled) co_return false;
    auto run = std::make_shared<SyncRun>();
    run->generation = generation_;
    // Registered before the task is spawned, so that later requests join this run.
    activeSync_ = run;
    run->task = spawnTask(options_.executor, runSync(weak_from_this(), run->generation, run), "Tailscale");
    try {
      co_return co_await awaitResult(run);
    } catch (const std::exception&) {
      co_return false;
    }
  }
}

asio::awaitable<void> TailnetRecoveryController::runSync(std::weak_ptr<TailnetRecoveryController> weak, uint64_t s,
                                                         std::shared_ptr<SyncRun> run) {
  bool result = false;
  if (auto self = weak.lock()) {
    Sync sync = self->options_.sync;
    try {
      result = co_await sync();
    } catch (const std::exception&) {
      result = false;
    }
    const bool cancelled = isCancelled(co_await asio::this_coro::cancellation_state);
    // Called while the run is still registered. A cancelled sync reports nothing here, so it
    // neither ends a schedule nor starts one.
    if (!self->stopped_ && !cancelled) self->syncFinished(result, s);
    // Cleared before the waiters resume, or a requester that loops would join this finished run
    // again. The comparison leaves alone an entry that is no longer this run's.
    if (self->activeSync_ == run && run->generation == s) self->activeSync_.reset();
  }
  run->result = result;
  // The result is stored first and the list moved out, so the loop does not touch a vector that
  // others can change.
  auto waiters = std::move(run->waiters);
  for (auto& w : waiters) w->resume(result);
}

void TailnetRecoveryController::syncFinished(bool success, uint64_t s) {
  if (stopped_) return;
  if (success) {
    // A success from an older generation does not end the current schedule, which was set off by a
    // later event.
    if (s == generation_) cancelRecovery();
    return;
  }
  if (recovery_) return;  // that schedule retries by itself
  // A failure with no schedule pending, such as a user's sync, starts one whose first attempt
  // comes after a retry interval, 5 s by default.
  schedule(Nanos(0), true, false);
}

}  // namespace mk
