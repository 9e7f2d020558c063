#pragma once
// One viewer's live session: its transport, the capture of the display it watches and its input session.
// Capture starts once negotiation has chosen the codec level; the session reports itself started when the
// transport is connected and the capture runs (whichever comes second), restarts the capture when the stream
// stops or the displays change, and closes everything in a fixed order. Main actor only.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/capture_limits.h"
#include "media/media_capture.h"
#include "media/media_engine.h"
#include "media/media_transport.h"
#include "net/ts_access.h"
#include "sys/clock.h"
#include "sys/runtime.h"
#include "sys/timeout.h"

namespace mk {

class PlatformInputSession;

class ActiveSession final : public EngineSession, public std::enable_shared_from_this<ActiveSession> {
 public:
  // Waits between the attempts of a capture restart.
  static constexpr int kRestartRetryDelaysMs[3] = {350, 750, 1500};

  struct Parts {
    std::shared_ptr<MediaTransportSession> transport;
    std::shared_ptr<MediaCapture> capture;
    uint32_t displayID = 0;
    std::optional<TSAccess::Node> viewer;
    bool direct = false;
    std::shared_ptr<PlatformInputSession> controls;  // may be null when input cannot be posted here
    // The pointer's current CSS shape name; no cursor reporting when empty.
    std::function<std::string()> cursorShape;
  };

  static std::shared_ptr<ActiveSession> create(Executor main, Clock& clock, Parts parts);
  ~ActiveSession() override;

  // --- EngineSession
  bool isClosed() const override { return closed_; }
  bool isConnected() const override { return connected_; }
  bool hasPrepareTask() const override { return prepare_ != nullptr; }
  asio::awaitable<void> awaitPrepared() override;
  asio::awaitable<void> restartCapture() override;
  void setEndReason(SessionEndReason reason) override {
    if (!endReason_) endReason_ = reason;
  }
  void close() override;

  void prepareCapture(uint32_t displayID, int fps, CaptureLimits limits, std::optional<PixelSize> maxSize,
                      bool showCursor);
  asio::awaitable<void> restartOnDisplay(uint32_t displayID, std::optional<int> fps, std::optional<bool> showCursor);
  void transportDidConnect();
  void handleDataChannelMessage(const std::vector<uint8_t>& bytes);
  void startCursorTask();

  // Outcomes, set by the session start.
  std::function<void()> didFinish;
  std::function<void()> didCaptureStop;
  std::function<void()> didStart;
  std::function<void(const std::exception_ptr&)> didFail;

  MediaTransportSession& transport() const { return *transport_; }
  MediaCapture& capture() const { return *capture_; }
  uint32_t displayID() const { return displayID_; }
  void setDisplayID(uint32_t id) { displayID_ = id; }
  const std::optional<TSAccess::Node>& viewer() const { return viewer_; }
  bool direct() const { return direct_; }
  PlatformInputSession* controls() const { return controls_.get(); }
  bool connected() const { return connected_; }
  bool captureStarted() const { return captureStarted_; }
  // How many capture restarts have completed with a running stream.
  uint64_t captureRestarts() const { return captureRestarts_; }

 private:
  struct Completion {
    bool done = false;
    std::exception_ptr error;
    std::vector<std::shared_ptr<OnceSlot<bool>>> waiters;
    void finish(std::exception_ptr e);
  };

  ActiveSession(Executor main, Clock& clock, Parts parts);
  asio::awaitable<void> runPreparation(uint32_t displayID, int fps, CaptureLimits limits,
                                       std::optional<PixelSize> maxSize, bool showCursor);
  [[noreturn]] void failureReport(std::exception_ptr e);
  // A capture that failed because its display is gone tells the viewer so when the session closes.
  void noteDisplayGone();
  // One attempt at starting a stream on `displayID`; false when the session closed meanwhile.
  asio::awaitable<void> startCaptureAttempt(uint32_t displayID);
  void dropStream(const std::shared_ptr<ScreenCaptureStream>& stream);

  Executor main_;
  Clock& clock_;
  std::shared_ptr<MediaTransportSession> transport_;
  std::shared_ptr<MediaCapture> capture_;
  uint32_t displayID_;
  std::optional<TSAccess::Node> viewer_;
  bool direct_;
  std::shared_ptr<PlatformInputSession> controls_;
  std::function<std::string()> cursorShape_;

  bool connected_ = false;
  bool captureStarted_ = false;
  bool closed_ = false;
  std::optional<SessionEndReason> endReason_;
  std::shared_ptr<Completion> prepare_;
  Task prepareTask_;
  Task cursorTask_;
  uint64_t captureRestarts_ = 0;
};

}  // namespace mk
