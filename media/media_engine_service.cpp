/*
 * Builds viewer sessions, registers them with the engine and runs the operations on them. A start
 * passes the encoder and admission checks, wires transport, capture and session together through
 * weak callbacks, registers the result and only then probes and negotiates. Setting changes,
 * display switches and refreshes queue on the session's serial chain and look the session up again
 * after their waits, since it may have ended meanwhile. The engine's session count drives the
 * display watcher, which exists only while there are sessions.
 */
#include "media/media_engine_service.h"

#include <asio/post.hpp>

#include <algorithm>

#include "media/cursor_shape_table.h"
#include "media/display_change_watcher.h"
#include "media/kitertc_session.h"
#include "media/offer_negotiation.h"
#include "net/ts_path_cache.h"
#include "platform/input_session.h"
#include "platform/x11_display_bounds.h"
#include "sys/x11/x11_input_sink.h"
#include "sys/codec/video_encoder.h"
#include "sys/errors.h"
#include "sys/log.h"

namespace mk {

namespace {

}  // namespace

MediaEngineService::MediaEngineService(MediaEngineServiceOptions options)
    : options_(std::move(options)),
      main_(options_.main ? *options_.main : MainActor::executor()),
      clock_(options_.clock ? *options_.clock : Clock::steady()),
      power_(options_.power) {
  if (!options_.backend) options_.backend = std::make_shared<KiteRTCBackend>(true);
  if (!options_.videoEncoderAvailable)
    options_.videoEncoderAvailable = [] { return codec::videoEncoderAvailable(codec::VideoCodec::h264); };
  engine_ = MediaEngine::create(main_, clock_, power_.get());
  // These callbacks hold a bare this, and a running operation can keep the engine alive past the
  // service, so the destructor has to clear them. The outer onAllSessionsClosed is looked up when
  // it is called and may be set after construction.
  engine_->onSessionCountChanged = [this](size_t n) { countChanged(n); };
  engine_->onAllSessionsClosed = [this] {
    if (onAllSessionsClosed) onAllSessionsClosed();
  };
}

// The callbacks go first, so that the removals below do not call back into a service being
// destroyed. countChanged() therefore no longer sees the count reach zero, and the watcher is
// dropped by hand. The ids are a copy, which makes removing inside the loop possible.
MediaEngineService::~MediaEngineService() {
  engine_->onSessionCountChanged = nullptr;
  engine_->onAllSessionsClosed = nullptr;
  for (const auto& id : engine_->sessionIDs()) engine_->removeSession(id, SessionEndReason::endedByHost);
  watcher_.reset();
}

// Runs on every count report, not only on the first and last session. A watcher that could not be
// opened is therefore tried again when the next session starts or ends, as long as others remain.
void MediaEngineService::countChanged(size_t n) {
  if (n > 0 && !watcher_ && options_.watchDisplays) {
    std::weak_ptr<MediaEngine> weak = engine_;
    std::weak_ptr<DisplayBoundsSource> bounds = options_.displayBounds;
    Executor main = main_;
    DisplayChangeWatcher::Handlers handlers;
    // Captures weak pointers and the executor instead of this, because a posted change may run
    // after the service is gone. The changes are copied for the same delay: the reference is only
    // good during the callback.
    handlers.onChange = [weak, bounds, main](const std::vector<DisplayChange>& changes) {
      asio::post(main, [weak, bounds, main, changes] {
        // Input first, so that pointer positions follow the new layout while capture restarts.
        if (auto b = bounds.lock()) b->screenParametersDidChange();
        auto engine = weak.lock();
        if (!engine) return;
        // A display that moved or changed its mode keeps its captures, which follow it there; added and
        // removed displays restart every capture.
        for (const auto& c : changes) {
          // The two steps are independent: a change that carries both kinds of flag refreshes the
          // captures on that display and also schedules the restart of all of them.
          if (c.flags & (DisplayChangeWatcher::kMoved | DisplayChangeWatcher::kModeChanged))
            spawnTask(main, refreshSessionsOn(weak, c.id), "capture refresh");
          engine->handleDisplayReconfiguration(c.flags);
        }
      });
    };
    handlers.onWake = [weak, main] {
      asio::post(main, [weak] {
        if (auto e = weak.lock()) e->handleScreensDidWake();
      });
    };
    // A failure is only logged. The session goes on, without reacting to display changes by
    // itself.
    try {
      watcher_ = std::make_unique<DisplayChangeWatcher>(options_.displayName, std::move(handlers));
    } catch (const std::exception& e) {
      logLine("KiteRTC", std::string("Display changes cannot be watched: ") + e.what());
    }
  } else if (n == 0) {
    watcher_.reset();
  }
  if (onSessionCountChanged) onSessionCountChanged(n);
}

// Null both for an unknown id and for a registered session of another type.
std::shared_ptr<ActiveSession> MediaEngineService::activeSession(const std::string& id) const {
  return std::dynamic_pointer_cast<ActiveSession>(engine_->session(id));
}

// The result owns its sessions and is detached from the registry, so callers may remove sessions
// or wait while they walk it. A session in it may have ended by the time it is reached; callers
// that wait check the registration again.
std::vector<std::pair<std::string, std::shared_ptr<ActiveSession>>> MediaEngineService::sortedSessions() const {
  std::vector<std::pair<std::string, std::shared_ptr<ActiveSession>>> out;
  for (const auto& id : engine_->sessionIDs())
    if (auto s = activeSession(id)) out.emplace_back(id, std::move(s));
  return out;
}

// Returns null when there is no sink or no display bounds; the session then runs without controls,
// and users of controls() must test for that. All sessions share the one sink.
std::shared_ptr<PlatformInputSession> MediaEngineService::makeControls(uint32_t displayID) {
  if (!sinkTried_) {
    // Set before the attempt, so a sink that failed to open is not tried again for later sessions
    // and the failure is logged once.
    sinkTried_ = true;
    try {
      if (options_.inputSink) sink_ = options_.inputSink();
    } catch (const std::exception& e) {
      logLine("KiteRTC", std::string("Viewer input is unavailable: ") + e.what());
    }
  }
  if (!sink_ || !options_.displayBounds) return nullptr;
  PlatformInputSession::Options o;
  o.sink = sink_;
  o.displays = options_.displayBounds;
  o.clock = &clock_;
  return PlatformInputSession::create(displayID, std::move(o));
}

// ---- session start

asio::awaitable<SessionStartResult> MediaEngineService::startSession(SessionStartRequest r) {
  // No encoder can be made here at all: refuse before anything is built, registered or probed, instead of
  // answering with a picture that never comes.
  if (!options_.videoEncoderAvailable()) throw MediaError(codec::kNoVideoEncoderMessage);
  // Before anything is built: sessions that never connect must not pile up. Nothing below awaits before
  // the registration, so the check and the registration are one step on the main actor.
  engine_->admitStartingSession(r.clientAddress);
  const std::string id = newSessionId();
  std::shared_ptr<MediaTransportSession> transport = options_.backend->makeSession();

  MediaCapture::Options co;
  co.displayName = options_.displayName;
  co.clock = &clock_;
  co.displays = options_.captureDisplays;
  auto capture = MediaCapture::create(transport, co);

  ActiveSession::Parts parts;
  parts.transport = transport;
  parts.capture = capture;
  parts.displayID = r.displayID;
  parts.viewer = r.viewer;
  parts.direct = r.direct;
  parts.controls = makeControls(r.displayID);
  parts.cursorShape = options_.cursorShape;
  auto session = ActiveSession::create(main_, clock_, std::move(parts));

  std::weak_ptr<MediaEngine> engine = engine_;
  std::weak_ptr<ActiveSession> weakSession = session;
  // The engine owns the session, so a strong engine pointer in the session's own callbacks would
  // be a cycle that neither side could leave. The same holds for the three callbacks below.
  session->didFinish = [engine, id] {
    if (auto e = engine.lock()) e->removeSession(id);
  };
  // One stream that stopped by itself schedules the engine's common restart, which covers every
  // session and merges with a display change arriving within the same delay.
  session->didCaptureStop = [engine] {
    if (auto e = engine.lock()) e->scheduleCaptureRestart();
  };
  session->didStart = [engine] {
    if (auto e = engine.lock()) e->sessionDidStart();
  };
  session->didFail = [engine](const std::exception_ptr& error) {
    if (auto e = engine.lock()) e->sessionDidFail(describe(error));
  };
  Executor main = main_;
  // Arrives on the capture queue, so it moves to the main actor before touching the session. The
  // closed test keeps a stop that comes with the session's end from scheduling a restart.
  capture->didStop = [weakSession, main] {
    asio::post(main, [weakSession] {
      if (auto s = weakSession.lock())
        if (!s->isClosed() && s->didCaptureStop) s->didCaptureStop();
    });
  };

  // The capture holds the transport strongly; the transport's callbacks must hold the capture
  // weakly, or the two would keep each other alive.
  std::weak_ptr<MediaCapture> weakCapture = capture;
  transport->setOnFrameDropped([weakCapture] {
    if (auto c = weakCapture.lock()) c->scheduleDropRetry();
  });
  transport->setOnKeyframeRequest([weakCapture] {
    if (auto c = weakCapture.lock()) c->requestKeyframe();
  });
  transport->onConnected = [weakSession] {
    if (auto s = weakSession.lock()) s->transportDidConnect();
  };
  // The callback is copied before the call, because it removes and closes the session: the
  // function being run must survive even if closing clears didFinish.
  transport->onDisconnected = [weakSession] {
    if (auto s = weakSession.lock())
      if (auto finish = s->didFinish) finish();
  };
  transport->onDataChannelMessage = [weakSession](const std::vector<uint8_t>& bytes) {
    if (auto s = weakSession.lock()) s->handleDataChannelMessage(bytes);
  };
  // An encoder that cannot be made for the picture ends the session with its reason.
  if (auto* kite = dynamic_cast<KiteRTCSession*>(transport.get())) {
    // Posted to the main actor, where the registry may be changed. The first report removes and
    // closes the session, so a second one ends at the closed test. didFail comes before finish, so
    // the error is recorded while the session still exists.
    kite->videoEncoder().setOnEncoderUnavailable([weakSession, main](const std::string& reason) {
      asio::post(main, [weakSession, reason] {
        auto s = weakSession.lock();
        if (!s || s->isClosed()) return;
        if (s->didFail) s->didFail(std::make_exception_ptr(MediaError(reason)));
        logLine("KiteRTC", "Video encoding failed: " + reason);
        if (auto finish = s->didFinish) finish();
      });
    });
  }

  // Registered before the first wait, so that a delete or a shutdown can find and close the
  // session while it is still being set up, and so that it counts against the bound for other
  // starts. From here on every failure has to go through removeSession(). The count report takes
  // the display hold and opens the watcher.
  engine_->registerSession(id, session, r.clientAddress);
  engine_->sessionCountDidChange();

  if (r.viewer) {
    // A named argument: g++ 12 destroys a temporary of a co_await expression twice when the awaited
    // coroutine throws, and the probe's refusal is a throw.
    ReverseControlPeer peer{r.viewer->os, r.viewer->remoteURL()};
    try {
      co_await probeReverseControl(clock_, std::move(peer), r.switchDirection, options_.peerRequests);
    } catch (...) {
      // Goes through the local weak pointer, not engine_: the service itself may be gone after the
      // wait. Nothing from here to the end of the function uses its members.
      if (auto e = engine.lock()) e->removeSession(id);
      throw;
    }
  }
  // The session can be removed while the viewer is being probed. Negotiating then would set up a
  // transport whose session is already closed, so the start fails instead.
  auto self = engine.lock();
  if (!self || !self->isRegistered(id, session.get())) {
    if (self) self->removeSession(id);
    throw MediaError("Session closed.");
  }
  // Dropped before the negotiation, so that a long wait there does not keep the engine alive.
  self.reset();

  MediaTransportOfferOptions o;
  o.sdp = r.offer;
  o.fps = r.fps;
  o.maxBitrateMbps = r.maxBitrateMbps;
  o.preferredCodec = r.codec;
  o.codec = r.preferredCodec;
  o.hevcLevel = r.hevcLevel;
  o.hostIPs = r.hostAddresses;
  o.direct = r.direct;
  std::optional<PixelSize> maxSize;
  if (r.maxSize) maxSize = PixelSize{r.maxSize->first, r.maxSize->second};
  const uint32_t displayID = r.displayID;
  const int fps = r.fps;
  const bool showCursor = r.showCursor;
  // Runs inside negotiate(), which supplies the limits for the capture. prepareCapture() is not
  // awaited, so the answer does not wait for the capture; later operations do so through
  // awaitPrepared(). If the session is gone, nothing is prepared.
  MediaTransportSession::PrepareCaptureHook hook = [weakSession, displayID, fps, maxSize,
                                                    showCursor](CaptureLimits limits) -> asio::awaitable<void> {
    if (auto s = weakSession.lock()) s->prepareCapture(displayID, fps, limits, maxSize, showCursor);
    co_return;
  };
  MediaTransportAnswerResult answer;
  try {
    answer = co_await transport->negotiate(std::move(o), std::move(hook));
  } catch (...) {
    if (auto e = engine.lock()) e->removeSession(id);
    throw;
  }
  // Checked once more after the negotiation: an answer must not be handed out for an id that can
  // no longer be found.
  self = engine.lock();
  if (!self || !self->isRegistered(id, session.get())) {
    if (self) self->removeSession(id);
    throw MediaError("Session closed.");
  }
  co_return SessionStartResult{id, std::move(answer.sdp)};
}

// ---- session operations

asio::awaitable<std::optional<std::string>> MediaEngineService::renegotiateAudio(std::string id, std::string sdp) {
  auto s = activeSession(id);
  if (!s) co_return std::nullopt;
  auto answer = co_await s->transport().renegotiateAudio(std::move(sdp));
  // No value stands for three cases the caller cannot tell apart: an unknown session, a transport
  // that gave no answer, and a session that ended during the wait.
  if (!answer || !engine_->isRegistered(id, s.get())) co_return std::nullopt;
  co_return answer;
}

asio::awaitable<bool> MediaEngineService::updateSessionSettings(std::string id, std::optional<int64_t> maxBitrateMbps,
                                                                bool updateBitrate, std::optional<int64_t> fps,
                                                                std::optional<bool> showCursor) {
  auto s = activeSession(id);
  if (!s) co_return false;
  // Every update takes its turn, a bitrate-only one too: applied at once it could overwrite, or be
  // overwritten by, the settings of a display switch still under way.
  std::weak_ptr<MediaEngine> weakEngine = engine_;
  std::weak_ptr<ActiveSession> weak = s;
  // Captured by value or weakly, because the operation may start much later, behind others in the
  // chain, and goes on even when the caller has stopped waiting.
  std::function<asio::awaitable<bool>()> op = [weakEngine, weak, id, maxBitrateMbps, updateBitrate, fps,
                                               showCursor]() -> asio::awaitable<bool> {
    // Gives the session only while both it and the engine live and it is still the object under
    // this id. It has to be asked again after each wait; an earlier result proves nothing by then.
    auto registered = [&]() -> std::shared_ptr<ActiveSession> {
      auto e = weakEngine.lock();
      auto s = weak.lock();
      return e && s && e->isRegistered(id, s.get()) ? s : nullptr;
    };
    auto s = registered();
    if (!s) co_return false;
    // Applied before the wait, so a new bitrate does not have to wait for the capture to be
    // prepared. If the transport refuses the settings, the capture is left untouched; if the
    // preparation failed, its error is thrown with the settings already in place.
    if (!s->transport().applySettings(maxBitrateMbps, updateBitrate, fps)) co_return false;
    co_await s->awaitPrepared();
    if (!registered()) co_return false;
    std::optional<int> f;
    if (fps) f = static_cast<int>(*fps);
    co_await s->capture().update(f, showCursor);
    co_return true;
  };
  co_return co_await s->serial().run<bool>(std::move(op));
}

asio::awaitable<bool> MediaEngineService::switchSessionDisplay(std::string id, uint32_t displayID,
                                                               std::optional<int64_t> maxBitrateMbps, bool updateBitrate,
                                                               std::optional<int64_t> fps,
                                                               std::optional<bool> showCursor) {
  auto s = activeSession(id);
  if (!s) co_return false;
  std::weak_ptr<MediaEngine> weakEngine = engine_;
  std::weak_ptr<ActiveSession> weak = s;
  std::function<asio::awaitable<bool>()> op = [weakEngine, weak, id, displayID, maxBitrateMbps, updateBitrate, fps,
                                               showCursor]() -> asio::awaitable<bool> {
    auto registered = [&]() -> std::shared_ptr<ActiveSession> {
      auto e = weakEngine.lock();
      auto s = weak.lock();
      return e && s && e->isRegistered(id, s.get()) ? s : nullptr;
    };
    auto s = registered();
    if (!s) co_return false;
    // Waits for the first preparation, so that the choice below is made on its outcome and not
    // while the capture is still being set up.
    co_await s->awaitPrepared();
    if (!(s = registered())) co_return false;
    std::optional<int> f;
    if (fps) f = static_cast<int>(*fps);
    // switchDisplay() starts from a current stream. When there is none, for instance after it was
    // detached, the session has to bring its capture up anew on the chosen display.
    if (s->capture().stream())
      co_await s->capture().switchDisplay(displayID, f, showCursor);
    else
      co_await s->restartOnDisplay(displayID, f, showCursor);
    if (!(s = registered())) co_return false;
    // Comes after the switch, the reverse of updateSessionSettings(): a switch that throws leaves
    // the transport's settings, the recorded display and the pointer target as they were.
    if (!s->transport().applySettings(maxBitrateMbps, updateBitrate, fps)) co_return false;
    // Recorded only once the capture has moved, because refreshSessionsOn() picks its sessions by
    // this id and the controls place the pointer by theirs.
    s->setDisplayID(displayID);
    if (auto* c = s->controls()) c->setDisplay(displayID);
    co_return true;
  };
  co_return co_await s->serial().run<bool>(std::move(op));
}

asio::awaitable<void> MediaEngineService::refreshCaptureOnDisplay(uint32_t displayID) {
  std::weak_ptr<MediaEngine> engine = engine_;
  co_await refreshSessionsOn(std::move(engine), displayID);
}

// Picks the sessions showing the display once, at the start, then refreshes them one after the
// other, each in its own chain. One that switches away while its turn is pending is still
// refreshed, on the display it shows by then. A failure is logged and the next session follows.
asio::awaitable<void> MediaEngineService::refreshSessionsOn(std::weak_ptr<MediaEngine> weakEngine, uint32_t displayID) {
  std::vector<std::pair<std::string, std::shared_ptr<ActiveSession>>> showing;
  if (auto engine = weakEngine.lock())
    for (const auto& id : engine->sessionIDs())
      if (auto s = std::dynamic_pointer_cast<ActiveSession>(engine->session(id)); s && s->displayID() == displayID)
        showing.emplace_back(id, std::move(s));
  for (const auto& [id, session] : showing) {
    std::weak_ptr<ActiveSession> weak = session;
    std::function<asio::awaitable<void>()> op = [weakEngine, weak, id]() -> asio::awaitable<void> {
      auto registered = [&]() -> std::shared_ptr<ActiveSession> {
        auto e = weakEngine.lock();
        auto s = weak.lock();
        return e && s && e->isRegistered(id, s.get()) ? s : nullptr;
      };
      auto s = registered();
      if (!s) co_return;
      co_await s->awaitPrepared();
      if (!(s = registered())) co_return;
      co_await s->capture().refreshContentFilter();
    };
    try {
      co_await session->serial().run<void>(std::move(op));
    } catch (const std::exception& e) {
      logLine("KiteRTC", std::string("Capture refresh failed: ") + e.what());
    }
  }
}

asio::awaitable<std::optional<nlohmann::json>> MediaEngineService::sessionStats(std::string id) {
  auto s = activeSession(id);
  if (!s) co_return std::nullopt;
  nlohmann::json doc = co_await s->transport().stats();
  // A session that ended while its numbers were gathered is answered like an unknown one.
  if (!engine_->isRegistered(id, s.get())) co_return std::nullopt;
  auto path = co_await networkPathOf(*s);
  if (path) doc["networkPath"] = *path;
  co_return doc;
}

// Gives no value for direct sessions and those without a viewer. The session is read only before
// the first wait, through a reference, so the caller has to keep it alive until then; the viewer's
// id is copied out for the lookup.
asio::awaitable<std::optional<std::string>> MediaEngineService::networkPathOf(const ActiveSession& session) {
  if (session.direct() || !session.viewer()) co_return std::nullopt;
  std::string node = session.viewer()->id;
  if (options_.networkPath) {
    auto op = options_.networkPath(std::move(node));
    co_return co_await std::move(op);
  }
  auto op = TSAccess::PathCache::shared().path(std::move(node));
  co_return co_await std::move(op);
}

// ---- read-outs and bulk operations

asio::awaitable<nlohmann::json> MediaEngineService::sessionList() {
  // Starts as an array, so no sessions gives an empty list and not null. The sessions are asked in
  // turn, in ascending order of id.
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [id, s] : sortedSessions()) {
    MediaTransportSessionSnapshot snap = co_await s->transport().snapshot();
    // Leaves out a session that ended during the snapshot. One that ends during the path lookup
    // further down is still listed.
    if (!engine_->isRegistered(id, s.get())) continue;
    nlohmann::json entry{{"id", id},
                         {"direct", s->direct()},
                         {"connectionState", snap.connectionState},
                         {"iceState", snap.iceState}};
    // Values the transport does not know yet are left out of the entry instead of being written as
    // null, so readers must expect the keys to be missing.
    if (snap.encoder) entry["encoder"] = *snap.encoder;
    if (snap.width) entry["width"] = *snap.width;
    if (snap.height) entry["height"] = *snap.height;
    if (snap.framesEncoded) entry["framesEncoded"] = *snap.framesEncoded;
    if (snap.fps) entry["fps"] = *snap.fps;
    std::optional<std::string> path = co_await networkPathOf(*s);
    if (path) entry["networkPath"] = *path;
    out.push_back(std::move(entry));
  }
  co_return out;
}

// Compares the address as text with every address of each viewer. Direct sessions and those
// without a viewer do not count, and an absent address matches nothing.
bool MediaEngineService::isViewing(const std::optional<std::string>& clientAddress) const {
  if (!clientAddress) return false;
  for (const auto& [id, s] : sortedSessions()) {
    if (s->direct() || !s->viewer()) continue;
    const auto& a = s->viewer()->addresses;
    if (std::find(a.begin(), a.end(), *clientAddress) != a.end()) return true;
  }
  return false;
}

void MediaEngineService::switchDirection(const std::optional<std::string>& clientAddress) {
  if (!clientAddress) return;
  for (const auto& [id, s] : sortedSessions()) {
    if (s->direct() || !s->viewer()) continue;
    const auto& a = s->viewer()->addresses;
    if (std::find(a.begin(), a.end(), *clientAddress) == a.end()) continue;
    // Has to be sent before the removal, which closes the session. The loop goes on afterwards, so
    // all sessions of that viewer are told and closed.
    s->transport().sendDataChannelMessage("direction-switched");
    engine_->removeSession(id);
  }
}

// Removing inside the loop works because sortedSessions() returns a copy that owns its sessions.
void MediaEngineService::closeDirectSessions() {
  for (const auto& [id, s] : sortedSessions())
    if (s->direct()) engine_->removeSession(id, SessionEndReason::endedByHost);
}

void MediaEngineService::broadcast(const std::string& text) {
  for (const auto& [id, s] : sortedSessions()) s->transport().sendDataChannelMessage(text);
}

// The qualifier is needed: the bare name would find this member first and call itself without end.
std::vector<std::string> MediaEngineService::supportedVideoCodecs() const { return mk::supportedVideoCodecs(); }

// ---- the process's own

std::unique_ptr<MediaEngineService> makeX11MediaEngineService() {
  // If the sleep control cannot be made, power stays null and the engine holds nothing; sessions
  // work as usual, but the display may go to sleep.
  MediaEngineServiceOptions o;
  try {
    o.power = makeX11DisplaySleepControl();
  } catch (const std::exception& e) {
    logLine("KiteRTC", std::string("The display cannot be kept awake: ") + e.what());
  }
  // Only a recipe: the sink is opened by makeControls() when the first session starts, and a
  // failure is caught there.
  o.inputSink = [] { return std::make_shared<X11InputSink>(); };
  o.displayBounds = std::make_shared<X11DisplayBounds>();
  // The standard cursors are fingerprinted once, at the first question.
  struct Cursors {
    // Held for the whole question, not just the first set-up, so the source is used by one caller
    // at a time.
    std::mutex mutex;
    bool tried = false;
    // Declared before the table, which is built from it, so that the table is destroyed first.
    std::unique_ptr<CursorShapeSource> source;
    std::unique_ptr<CursorShapeTable> table;
  };
  // Shared, because std::function needs a copyable callable and neither the mutex nor the unique
  // pointers can be copied. All copies of the closure use the same source and table.
  auto cursors = std::make_shared<Cursors>();
  o.cursorShape = [cursors]() -> std::string {
    std::lock_guard lock(cursors->mutex);
    if (!cursors->tried) {
      // Set before the attempt, so a failure is final: later questions get "default" at once and
      // do not open the source again.
      cursors->tried = true;
      try {
        cursors->source = openX11CursorShapeSource();
        if (cursors->source) cursors->table = std::make_unique<CursorShapeTable>(*cursors->source);
      } catch (const std::exception& e) {
        logLine("KiteRTC", std::string("Cursor shapes cannot be read: ") + e.what());
        // The source may have opened before building the table threw; it is closed here, as it is
        // of no use without the table.
        cursors->source.reset();
      }
    }
    if (!cursors->source || !cursors->table) return "default";
    return currentCursorShapeName(*cursors->source, *cursors->table);
  };
  return std::make_unique<MediaEngineService>(std::move(o));
}

}  // namespace mk
