#pragma once
// The registry of live viewer sessions. While at least one exists the display is kept awake and display
// reconfiguration restarts every session's capture (once, 0.3 s after the last change). Runs on the main actor.
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "sys/clock.h"
#include "sys/power.h"
#include "sys/runtime.h"
#include "sys/timeout.h"

namespace mk {

// Operations on one session run one at a time, in the order they were passed in; a failing one does not block
// those after it, and a caller that stops waiting does not stop its operation.
class SerialChain {
 public:
  explicit SerialChain(Executor ex) : ex_(std::move(ex)) {}

  template <typename T>
  asio::awaitable<T> run(std::function<asio::awaitable<T>()> op) {
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    using Outcome = std::variant<Value, std::exception_ptr>;
    auto previous = last_;
    auto mine = OnceSlot<bool>::make();
    last_ = mine;
    auto result = OnceSlot<Outcome>::make();
    asio::co_spawn(
        ex_,
        [previous, mine, result, op = std::move(op)]() -> asio::awaitable<void> {
          if (previous) {
            try {
              co_await previous->wait();
            } catch (...) {
            }
          }
          Outcome out{std::exception_ptr()};
          try {
            if constexpr (std::is_void_v<T>) {
              co_await op();
              out = Outcome(std::in_place_index<0>, std::monostate{});
            } else {
              out = Outcome(std::in_place_index<0>, co_await op());
            }
          } catch (...) {
            out = Outcome(std::in_place_index<1>, std::current_exception());
          }
          mine->resume(true);
          result->resume(std::move(out));
        },
        asio::detached);
    Outcome out = co_await result->wait();
    if (out.index() == 1) std::rethrow_exception(std::get<1>(out));
    if constexpr (!std::is_void_v<T>) co_return std::move(std::get<0>(out));
  }

 private:
  Executor ex_;
  std::shared_ptr<OnceSlot<bool>> last_;
};

// Why the host ends a session, as its viewer is told just before it closes.
enum class SessionEndReason {
  endedByHost,     // a delete request, Direct Network access withdrawn, the host shutting down
  displayRemoved,  // the display it showed is gone
};
// The notice on the viewer's data channel: {"type":"session-ended","reason":"ended-by-host"} or
// "display-removed".
std::string sessionEndedNotice(SessionEndReason reason);

// What the registry needs of a viewer session.
class EngineSession {
 public:
  virtual ~EngineSession() = default;
  virtual bool isClosed() const = 0;
  // Whether its transport has connected; until then the session counts as still starting.
  virtual bool isConnected() const { return false; }
  // Whether the capture preparation ever began.
  virtual bool hasPrepareTask() const = 0;
  // Waits for the capture preparation; throws its failure.
  virtual asio::awaitable<void> awaitPrepared() = 0;
  virtual asio::awaitable<void> restartCapture() = 0;
  // Why it ends, when the host ends it: close() tells the viewer. The first reason given holds.
  virtual void setEndReason(SessionEndReason) {}
  virtual void close() = 0;
  SerialChain& serial() { return chain_; }

 protected:
  explicit EngineSession(Executor ex) : chain_(std::move(ex)) {}

 private:
  SerialChain chain_;
};

// A new session id: an upper-case UUID (version 4).
std::string newSessionId();

class MediaEngine : public std::enable_shared_from_this<MediaEngine> {
 public:
  static constexpr const char* kAwakeReason = "Active Marrowkite remote desktop session";
  static constexpr Nanos kCaptureRestartDelay = Nanos(300'000'000);
  // Display change flags: a display added, removed, enabled, disabled, mirrored or unmirrored.
  static constexpr uint32_t kBeginConfigurationFlag = 0x1;
  static constexpr uint32_t kRestartFlags = 0xF30;
  // Sessions still connecting (registered, neither connected nor closed) that one client, and all clients
  // together, may have at once.
  static constexpr size_t kMaxStartingPerClient = 4;
  static constexpr size_t kMaxStarting = 16;
  static constexpr const char* kTooManyStartingMessage = "Too many sessions are starting. Try again shortly.";

  // `power` may be null (nothing is held then); it must outlive the engine.
  static std::shared_ptr<MediaEngine> create(Executor main, Clock& clock, DisplaySleepControl* power);
  ~MediaEngine();

  // Registration; the session start then calls sessionCountDidChange(). `client` is the viewer's address
  // (absent for this machine), for the bound on sessions still starting.
  void registerSession(const std::string& id, std::shared_ptr<EngineSession> session,
                       std::optional<std::string> client = std::nullopt);
  // Throws PlatformError 429 when a new session from `client` would pass the bound on sessions still
  // connecting. Connected sessions do not count.
  void admitStartingSession(const std::optional<std::string>& client) const;
  std::shared_ptr<EngineSession> session(const std::string& id) const;
  // Whether `session` is the very object registered under `id`.
  bool isRegistered(const std::string& id, const EngineSession* session) const;
  size_t sessionCount() const { return sessions_.size(); }
  // The registered ids, ascending.
  std::vector<std::string> sessionIDs() const;

  void sessionCountDidChange();
  // Removes and closes the session under `id` (if any), reports the new count, and calls onAllSessionsClosed
  // when this removal left none. With a reason, the viewer is told why before the session closes.
  void removeSession(const std::string& id, std::optional<SessionEndReason> reason = std::nullopt);

  void scheduleCaptureRestart();
  void handleDisplayReconfiguration(uint32_t flags);
  void handleScreensDidWake() { scheduleCaptureRestart(); }
  // The engine's restart of one session's capture, run through its serial chain.
  asio::awaitable<void> restartSessionCapture(std::string id, std::weak_ptr<EngineSession> weak);

  // Session outcomes.
  void sessionDidStart() { lastSessionError_.reset(); }
  void sessionDidFail(const std::string& message) { lastSessionError_ = message; }
  const std::optional<std::string>& lastSessionError() const { return lastSessionError_; }

  std::function<void()> onAllSessionsClosed;
  std::function<void(size_t)> onSessionCountChanged;

  // Whether a display-change observation is wanted (held while sessions exist).
  bool observingDisplays() const { return observing_; }

 private:
  MediaEngine(Executor main, Clock& clock, DisplaySleepControl* power);
  static asio::awaitable<void> runCaptureRestart(std::weak_ptr<MediaEngine> weak, Clock* clock, uint64_t generation);
  void cancelCaptureRestart();
  // Once the ended session has been let go of, gives the memory it freed back to the system (coalesced).
  void scheduleMemoryRelease();

  Executor main_;
  Clock& clock_;
  DisplaySleepControl* power_;
  std::map<std::string, std::shared_ptr<EngineSession>> sessions_;
  std::map<std::string, std::optional<std::string>> clients_;  // by session id
  bool trimPending_ = false;
  bool observing_ = false;
  uint64_t restartGeneration_ = 0;
  Task captureRestartTask_;
  std::optional<std::string> lastSessionError_;
};

}  // namespace mk
