/*
 * Keeps the map of live sessions and derives from its size when the display is held awake and
 * whether a capture restart still makes sense. Registering only fills the maps; the caller must
 * then run sessionCountDidChange(), which takes or releases the hold and reports the count, and
 * removal ends in the same step. Restarts are debounced by a generation counter: scheduling or
 * cancelling bumps it, and a delayed run stops once its own number is out of date. The delayed run
 * and the posted handlers reach the engine through weak pointers.
 */
#include "media/media_engine.h"

#include <cstdio>
#include <mutex>
#include <random>
#include <vector>

#include "sys/errors.h"
#include "sys/resources.h"
#include "sys/uuid.h"

namespace mk {
namespace {

// The display-sleep hold is one per process, whichever engine took it.
std::mutex gAwakeMutex;
// Guarded by gAwakeMutex. Set only after preventDisplaySleep() reported success, so a refused hold
// is asked for again at the next count change and is not released.
bool gAwakeHeld = false;

}  // namespace

std::string newSessionId() { return randomUUID(); }

std::string sessionEndedNotice(SessionEndReason reason) {
  const char* word = reason == SessionEndReason::displayRemoved ? "display-removed" : "ended-by-host";
  return std::string(R"({"type":"session-ended","reason":")") + word + "\"}";
}

std::shared_ptr<MediaEngine> MediaEngine::create(Executor main, Clock& clock, DisplaySleepControl* power) {
  return std::shared_ptr<MediaEngine>(new MediaEngine(std::move(main), clock, power));
}

MediaEngine::MediaEngine(Executor main, Clock& clock, DisplaySleepControl* power)
    : main_(std::move(main)), clock_(clock), power_(power) {}

MediaEngine::~MediaEngine() { cancelCaptureRestart(); }

void MediaEngine::registerSession(const std::string& id, std::shared_ptr<EngineSession> session,
                                  std::optional<std::string> client) {
  sessions_[id] = std::move(session);
  clients_[id] = std::move(client);
}

// An absent client equals another absent one, so all viewers on this machine share one allowance.
// With four sessions starting from one client a fifth is refused, while another client is admitted
// as long as fewer than sixteen are starting in all.
void MediaEngine::admitStartingSession(const std::optional<std::string>& client) const {
  size_t all = 0, fromClient = 0;
  for (const auto& [id, s] : sessions_) {
    if (s->isClosed() || s->isConnected()) continue;
    ++all;
    auto it = clients_.find(id);
    if (it != clients_.end() && it->second == client) ++fromClient;
  }
  if (all >= kMaxStarting || fromClient >= kMaxStartingPerClient) throw PlatformError(kTooManyStartingMessage, 429);
}

std::shared_ptr<EngineSession> MediaEngine::session(const std::string& id) const {
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

std::vector<std::string> MediaEngine::sessionIDs() const {
  std::vector<std::string> out;
  for (const auto& [id, s] : sessions_) out.push_back(id);
  return out;
}

bool MediaEngine::isRegistered(const std::string& id, const EngineSession* session) const {
  auto it = sessions_.find(id);
  return it != sessions_.end() && it->second.get() == session;
}

void MediaEngine::sessionCountDidChange() {
  const size_t n = sessions_.size();
  if (power_) {
    if (n > 0) {
      power_->declareUserActivity();
      std::lock_guard lock(gAwakeMutex);
      if (!gAwakeHeld && power_->preventDisplaySleep(kAwakeReason)) gAwakeHeld = true;
    } else {
      std::lock_guard lock(gAwakeMutex);
      if (gAwakeHeld) {
        power_->allowDisplaySleep();
        gAwakeHeld = false;
      }
    }
  }
  if (onSessionCountChanged) onSessionCountChanged(n);
  if (n > 0) {
    observing_ = true;
  } else {
    cancelCaptureRestart();
    observing_ = false;
  }
}

// The entry leaves the maps before close() runs, so a nested call for the same id finds nothing
// and cannot close it twice. An unknown id still reports the count but does not call
// onAllSessionsClosed.
void MediaEngine::removeSession(const std::string& id, std::optional<SessionEndReason> reason) {
  auto it = sessions_.find(id);
  std::shared_ptr<EngineSession> removed;
  if (it != sessions_.end()) {
    removed = std::move(it->second);
    sessions_.erase(it);
    clients_.erase(id);
  }
  if (removed) {
    if (reason) removed->setEndReason(*reason);
    removed->close();
    scheduleMemoryRelease();
  }
  sessionCountDidChange();
  if (removed && sessions_.empty() && onAllSessionsClosed) onAllSessionsClosed();
}

void MediaEngine::scheduleMemoryRelease() {
  if (trimPending_) return;
  trimPending_ = true;
  // Posted to the main actor first, so that it runs after the caller has dropped the session; the release
  // itself walks the whole heap and runs off the main actor.
  asio::post(main_, [weak = weak_from_this()] {
    // Cleared before the release runs, so a session removed during the heap walk gets a release of
    // its own, while several removals before this handler share one.
    if (auto self = weak.lock()) self->trimPending_ = false;
    asio::post(sharedPool(), [] { releaseFreedMemory(); });
  });
}

// Flags 0x10 pass, since 0x10 & 0xF30 is not zero; 0x11 is dropped because the begin bit only
// announces a change still to come.
void MediaEngine::handleDisplayReconfiguration(uint32_t flags) {
  if (flags & kBeginConfigurationFlag) return;
  if (!(flags & kRestartFlags)) return;
  asio::post(main_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->scheduleCaptureRestart();
  });
}

// Cancelling the task may only interrupt a wait that the coroutine catches; the new generation is
// what stops a run already past its sleep.
void MediaEngine::cancelCaptureRestart() {
  ++restartGeneration_;
  captureRestartTask_.cancel();
  captureRestartTask_ = Task();
}

// Each call drops the wait before it: changes at 0, 0.1 and 0.2 s give one restart at 0.5 s.
void MediaEngine::scheduleCaptureRestart() {
  if (sessions_.empty()) return;
  cancelCaptureRestart();
  captureRestartTask_ = spawnTask(main_, runCaptureRestart(weak_from_this(), &clock_, restartGeneration_), "capture restart");
}

asio::awaitable<void> MediaEngine::runCaptureRestart(std::weak_ptr<MediaEngine> weak, Clock* clock, uint64_t generation) {
  try {
    co_await clock->sleep(kCaptureRestartDelay);
  } catch (...) {
    // An interrupted sleep goes on to the checks, which see the cancellation.
  }
  auto self = weak.lock();
  if (!self || self->restartGeneration_ != generation || self->sessions_.empty()) co_return;
  // A copy, because sessions may come and go during the waits below; each entry is checked against
  // the registry again before its turn.
  const auto snapshot = self->sessions_;
  self.reset();
  for (const auto& [id, session] : snapshot) {
    self = weak.lock();
    if (!self || self->restartGeneration_ != generation) co_return;
    if (!self->isRegistered(id, session.get()) || session->isClosed() || !session->hasPrepareTask()) continue;
    std::weak_ptr<EngineSession> ws = session;
    std::function<asio::awaitable<void>()> op = [weak, id = id, ws]() -> asio::awaitable<void> {
      if (auto engine = weak.lock()) co_await engine->restartSessionCapture(id, ws);
    };
    // Let go of before the wait, so that queueing behind the session's earlier operations does not
    // keep the engine alive.
    self.reset();
    try {
      co_await session->serial().run<void>(std::move(op));
    } catch (...) {
      // The session reports its own failure; the others are restarted all the same.
    }
  }
}

// The checks are repeated after the wait because the session may be closed or removed while it
// prepares. A failed preparation throws out of here, and no restart is tried.
asio::awaitable<void> MediaEngine::restartSessionCapture(std::string id, std::weak_ptr<EngineSession> weak) {
  auto session = weak.lock();
  if (!session || session->isClosed() || !session->hasPrepareTask() || !isRegistered(id, session.get())) co_return;
  std::weak_ptr<MediaEngine> engine = weak_from_this();
  co_await session->awaitPrepared();
  auto self = engine.lock();
  if (!self || session->isClosed() || !self->isRegistered(id, session.get())) co_return;
  co_await session->restartCapture();
}

}  // namespace mk
