#pragma once
// The media engine as the host controller sees it: the session start (transport, capture, session and input
// built and wired, registered, probed for reverse control, negotiated), the session operations and the
// read-outs of the status document. Main actor only.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/active_session.h"
#include "media/media_capture.h"
#include "media/media_engine.h"
#include "media/media_service.h"
#include "media/media_transport.h"
#include "media/reverse_control_probe.h"
#include "sys/input_event.h"
#include "sys/clock.h"
#include "sys/power.h"
#include "sys/runtime.h"

namespace mk {

class DisplayChangeWatcher;

struct MediaEngineServiceOptions {
  std::optional<Executor> main;                     // the main actor
  Clock* clock = nullptr;                           // the steady clock
  std::shared_ptr<MediaTransportBackend> backend;   // a KiteRTCBackend with system audio
  std::string displayName;                          // X display; empty: $DISPLAY
  CaptureDisplayLister captureDisplays;             // the display's RandR monitors
  std::shared_ptr<DisplaySleepControl> power;       // the X11 screen-saver and DPMS hold
  // Input: one sink per process and the displays' bounds. A sink that cannot be made leaves sessions without
  // input (logged), never without a picture.
  std::function<std::shared_ptr<InputEventSink>()> inputSink;
  std::shared_ptr<DisplayBoundsSource> displayBounds;
  // The pointer's CSS shape name; none: no cursor-shape reporting.
  std::function<std::string()> cursorShape;
  // Watch RandR for display changes while sessions exist.
  bool watchDisplays = true;
  PeerRequestOptions peerRequests;
  // Whether any video encoder can be made (H.264, which every viewer decodes); none: ask the codec layer.
  std::function<bool()> videoEncoderAvailable;
  // How the tailnet carries a viewer node's traffic; none: the shared path cache.
  std::function<asio::awaitable<std::optional<std::string>>(std::string nodeID)> networkPath;
};

class MediaEngineService final : public MediaService {
 public:
  explicit MediaEngineService(MediaEngineServiceOptions options = {});
  ~MediaEngineService() override;

  size_t sessionCount() const override { return engine_->sessionCount(); }
  asio::awaitable<nlohmann::json> sessionList() override;
  bool isViewing(const std::optional<std::string>& clientAddress) const override;
  void switchDirection(const std::optional<std::string>& clientAddress) override;
  void closeDirectSessions() override;
  std::optional<std::string> lastSessionError() const override { return engine_->lastSessionError(); }
  void setLastSessionError(std::string message) override { engine_->sessionDidFail(message); }
  asio::awaitable<SessionStartResult> startSession(SessionStartRequest request) override;
  asio::awaitable<bool> switchSessionDisplay(std::string id, uint32_t displayID, std::optional<int64_t> maxBitrateMbps,
                                             bool updateBitrate, std::optional<int64_t> fps,
                                             std::optional<bool> showCursor) override;
  asio::awaitable<std::optional<std::string>> renegotiateAudio(std::string id, std::string sdp) override;
  asio::awaitable<bool> updateSessionSettings(std::string id, std::optional<int64_t> maxBitrateMbps, bool updateBitrate,
                                              std::optional<int64_t> fps, std::optional<bool> showCursor) override;
  asio::awaitable<std::optional<nlohmann::json>> sessionStats(std::string id) override;
  asio::awaitable<void> refreshCaptureOnDisplay(uint32_t displayID) override;
  // The host's own decision (a delete request): the viewer is told so.
  void removeSession(const std::string& id) override { engine_->removeSession(id, SessionEndReason::endedByHost); }
  void broadcast(const std::string& text) override;
  std::vector<std::string> supportedVideoCodecs() const override;

  MediaEngine& engine() { return *engine_; }
  std::shared_ptr<ActiveSession> activeSession(const std::string& id) const;
  // Every capture restart so far, over all sessions (for tests and the log).
  uint64_t captureRestarts() const { return captureRestarts_; }

 private:
  void countChanged(size_t n);
  std::shared_ptr<PlatformInputSession> makeControls(uint32_t displayID);
  std::vector<std::pair<std::string, std::shared_ptr<ActiveSession>>> sortedSessions() const;
  asio::awaitable<std::optional<std::string>> networkPathOf(const ActiveSession& session);
  // Each session showing the display re-reads its size and place, one after another (through its serial
  // chain); holds the engine weakly, so that a watcher's refresh may outlive the service.
  static asio::awaitable<void> refreshSessionsOn(std::weak_ptr<MediaEngine> engine, uint32_t displayID);

  MediaEngineServiceOptions options_;
  Executor main_;
  Clock& clock_;
  std::shared_ptr<DisplaySleepControl> power_;
  std::shared_ptr<MediaEngine> engine_;
  std::shared_ptr<InputEventSink> sink_;
  bool sinkTried_ = false;
  std::unique_ptr<DisplayChangeWatcher> watcher_;
  uint64_t captureRestarts_ = 0;
};

// The process's media engine service on $DISPLAY: X11 capture, XTest input, RandR watch, screen-saver hold,
// cursor shapes.
std::unique_ptr<MediaEngineService> makeX11MediaEngineService();

}  // namespace mk
