#include "media/active_session.h"

#include <cstring>

#include "media/cursor_shape_reporter.h"
#include "platform/input_session.h"
#include "sys/errors.h"
#include "sys/log.h"

namespace mk {

namespace {

constexpr const char* kLogArea = "KiteRTC";

bool equalsWord(const std::vector<uint8_t>& bytes, std::string_view word) {
  return bytes.size() == word.size() && std::memcmp(bytes.data(), word.data(), word.size()) == 0;
}

}  // namespace

void ActiveSession::Completion::finish(std::exception_ptr e) {
  if (done) return;
  done = true;
  error = std::move(e);
  auto list = std::move(waiters);
  waiters.clear();
  for (auto& w : list) w->resume(true);
}

std::shared_ptr<ActiveSession> ActiveSession::create(Executor main, Clock& clock, Parts parts) {
  return std::shared_ptr<ActiveSession>(new ActiveSession(std::move(main), clock, std::move(parts)));
}

ActiveSession::ActiveSession(Executor main, Clock& clock, Parts parts)
    : EngineSession(main),
      main_(std::move(main)),
      clock_(clock),
      transport_(std::move(parts.transport)),
      capture_(std::move(parts.capture)),
      displayID_(parts.displayID),
      viewer_(std::move(parts.viewer)),
      direct_(parts.direct),
      controls_(std::move(parts.controls)),
      cursorShape_(std::move(parts.cursorShape)) {}

ActiveSession::~ActiveSession() {
  prepareTask_.cancel();
  cursorTask_.cancel();
}

// ---- preparation

void ActiveSession::prepareCapture(uint32_t displayID, int fps, CaptureLimits limits, std::optional<PixelSize> maxSize,
                                   bool showCursor) {
  prepare_ = std::make_shared<Completion>();
  auto body = [](std::weak_ptr<ActiveSession> weak, std::shared_ptr<Completion> done, uint32_t displayID, int fps,
                 CaptureLimits limits, std::optional<PixelSize> maxSize, bool showCursor) -> asio::awaitable<void> {
    std::exception_ptr error;
    try {
      auto self = weak.lock();
      if (!self || self->closed_) throw MediaError("Session closed.");
      co_await self->runPreparation(displayID, fps, limits, maxSize, showCursor);
    } catch (...) {
      error = std::current_exception();
    }
    done->finish(error);
  };
  prepareTask_ = spawnTask(main_, body(weak_from_this(), prepare_, displayID, fps, limits, maxSize, showCursor),
                           "capture preparation");
}

void ActiveSession::noteDisplayGone() {
  if (!capture_->hasDisplay(displayID_)) setEndReason(SessionEndReason::displayRemoved);
}

void ActiveSession::failureReport(std::exception_ptr e) {
  if (!closed_) {
    noteDisplayGone();
    if (didFail) didFail(e);
    logLine(kLogArea, "Capture start failed: " + describe(e));
    if (auto finish = didFinish) finish();
  }
  std::rethrow_exception(e);
}

void ActiveSession::dropStream(const std::shared_ptr<ScreenCaptureStream>& stream) {
  if (stream) capture_->stopStream(stream);
}

asio::awaitable<void> ActiveSession::runPreparation(uint32_t displayID, int fps, CaptureLimits limits,
                                                    std::optional<PixelSize> maxSize, bool showCursor) {
  auto self = shared_from_this();
  try {
    co_await capture_->configure(displayID, fps, limits, maxSize, showCursor);
  } catch (...) {
    failureReport(std::current_exception());
  }
  if (closed_ || !capture_->stream()) {
    dropStream(capture_->detachStream());
    failureReport(std::make_exception_ptr(MediaError("Session closed.")));
  }
  auto stream = capture_->stream();
  try {
    capture_->startStream(stream);
  } catch (...) {
    failureReport(std::current_exception());
  }
  if (closed_) {
    capture_->stopStream(stream);
    dropStream(capture_->detachStream());
    throw MediaError("Session closed.");
  }
  captureStarted_ = true;
  if (connected_) {
    capture_->requestKeyframe();
    if (auto start = didStart) start();
  }
}

asio::awaitable<void> ActiveSession::awaitPrepared() {
  auto done = prepare_;
  if (!done) co_return;
  if (!done->done) {
    auto slot = OnceSlot<bool>::make();
    done->waiters.push_back(slot);
    co_await slot->wait();
  }
  if (done->error) std::rethrow_exception(done->error);
}

// ---- connection and messages

void ActiveSession::transportDidConnect() {
  if (closed_ || connected_) return;
  connected_ = true;
  startCursorTask();
  if (captureStarted_) {
    capture_->requestKeyframe();
    if (auto start = didStart) start();
  }
}

void ActiveSession::handleDataChannelMessage(const std::vector<uint8_t>& bytes) {
  if (closed_) return;
  const bool binaryInput = !bytes.empty() && bytes[0] >= 1 && bytes[0] <= 6;
  if (!binaryInput) {
    if (equalsWord(bytes, "video-ready")) {
      capture_->endFirstPictureHold();
      return;
    }
    if (equalsWord(bytes, "request-keyframe")) {
      capture_->requestKeyframe();
      return;
    }
  }
  if (controls_) controls_->receive(InputBytes(bytes.data(), bytes.size()));
}

void ActiveSession::startCursorTask() {
  if (cursorTask_.valid() || !cursorShape_) return;
  auto body = [](std::weak_ptr<ActiveSession> weak, Clock* clock, std::function<std::string()> shape,
                 std::weak_ptr<MediaTransportSession> transport) -> asio::awaitable<void> {
    CursorShapeReporter reporter(std::move(shape), [transport](const std::string& notice) {
      if (auto t = transport.lock()) t->sendDataChannelMessage(notice);
    });
    std::function<bool()> sessionOpen = [weak] {
      auto s = weak.lock();
      return s && !s->closed_;
    };
    co_await reportCursorShapes(*clock, reporter, std::move(sessionOpen));
  };
  cursorTask_ = spawnTask(main_, body(weak_from_this(), &clock_, cursorShape_, transport_), "cursor shape");
}

// ---- restarts

asio::awaitable<void> ActiveSession::startCaptureAttempt(uint32_t displayID) {
  try {
    co_await capture_->reconfigure(displayID);
  } catch (...) {
    dropStream(capture_->detachStream());
    throw;
  }
  auto stream = capture_->stream();
  if (!closed_ && stream) {
    try {
      capture_->startStream(stream);
    } catch (...) {
      dropStream(capture_->detachStream());
      throw;
    }
    if (closed_) {
      capture_->stopStream(stream);
      dropStream(capture_->detachStream());
      co_return;
    }
    captureStarted_ = true;
    co_return;
  }
  dropStream(capture_->detachStream());
}

asio::awaitable<void> ActiveSession::restartCapture() {
  auto self = shared_from_this();
  auto old = capture_->detachStream();
  if (old) {
    captureStarted_ = false;
    capture_->stopStream(old);
  }
  capture_->clearForRestart();
  if (closed_) co_return;
  std::exception_ptr last;
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (attempt > 0) {
      try {
        co_await clock_.sleep(std::chrono::milliseconds(kRestartRetryDelaysMs[attempt - 1]));
      } catch (...) {
        // An interrupted wait goes on to the next attempt.
      }
      if (closed_) co_return;
    }
    try {
      co_await startCaptureAttempt(displayID_);
      if (captureStarted_) {
        ++captureRestarts_;
        logLine(kLogArea, "Screen capture restarted.");
      }
      co_return;
    } catch (...) {
      last = std::current_exception();
    }
  }
  if (!closed_) {
    noteDisplayGone();
    if (didFail) didFail(last);
    logLine(kLogArea, "Screen capture restart failed: " + describe(last));
    if (auto finish = didFinish) finish();
  }
}

asio::awaitable<void> ActiveSession::restartOnDisplay(uint32_t displayID, std::optional<int> fps,
                                                      std::optional<bool> showCursor) {
  if (closed_) throw MediaError("Session closed.");
  if (fps || showCursor) co_await capture_->update(fps, showCursor);
  capture_->clearForRestart();
  co_await startCaptureAttempt(displayID);
}

// ---- close

void ActiveSession::close() {
  closed_ = true;
  prepareTask_.cancel();
  prepareTask_ = Task();
  cursorTask_.cancel();
  cursorTask_ = Task();
  if (controls_) controls_->releaseAll();
  capture_->clearFrameState();
  // The last message before the transport's end, which still delivers it.
  if (endReason_) transport_->sendDataChannelMessage(sessionEndedNotice(*endReason_));
  transport_->close();
  auto stream = capture_->detachStream();
  if (stream) {
    captureStarted_ = false;
    capture_->stopStream(stream);
  }
  // The cancelled preparation ends at its next step and hands its outcome to whoever waits for it.
}

}  // namespace mk
