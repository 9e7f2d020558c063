#include "media/capture_pacing.h"

#include <asio/post.hpp>

#include <algorithm>

namespace mk {
namespace {

// Gaps before the 2nd to 9th settle re-send, in ms (the 1st follows the settle delay).
constexpr int kSettleSchedule[] = {35, 45, 55, 65, 80, 95, 110, 120};
constexpr int kPostStopDropDelayMs = 4;

}  // namespace

std::shared_ptr<CapturePacing> CapturePacing::create(Executor queue, Clock& clock, PacingTarget target, int fps) {
  return std::shared_ptr<CapturePacing>(new CapturePacing(std::move(queue), clock, std::move(target), fps));
}

CapturePacing::CapturePacing(Executor queue, Clock& clock, PacingTarget target, int fps)
    : queue_(std::move(queue)), clock_(clock), target_(std::move(target)), queueFps_(std::max(fps, 1)) {}

CapturePacing::~CapturePacing() {
  settleTimer_.task.cancel();
  dropRetryTimer_.task.cancel();
}

int CapturePacing::settleDelayMs() const {
  if (!lastFrameWasMotion_) return 30;
  const int period = (1000 + std::max(queueFps_, 1) - 1) / std::max(queueFps_, 1);
  return std::max(std::max(recentMotionIntervalMs_, period) * 2 + 12, 30);
}

void CapturePacing::submit(const std::shared_ptr<Nv12Buffer>& p, int64_t t, bool k) {
  lastSubmissionNs_ = std::max(lastSubmissionNs_ + kSubmissionSpacingNs, t);
  if (target_.encode) target_.encode(p, lastSubmissionNs_, k);
}

void CapturePacing::setPostStopSettle(bool v) {
  if (target_.setPostStopSettle) target_.setPostStopSettle(v);
}

void CapturePacing::handleSample(const void* stream, const CaptureSample& sample) {
  if (!stream || stream != activeStream_) return;
  const int64_t t = sample.presentationNs;
  switch (sample.status) {
    case CaptureFrameStatus::complete:
      if (sample.picture) handleContent(sample.picture, t);
      return;
    case CaptureFrameStatus::idle:
      // Signed: a last submission that ran ahead of this tick (1 ms spacing) counts as recent.
      if (t - lastSubmissionNs_ < kIdleResendNs) return;
      if (firstPictureBuffer_) {
        const bool k = forceNextKeyframe_;
        forceNextKeyframe_ = false;
        auto p = firstPictureBuffer_;
        submit(p, t, k);
      }
      return;
    default:
      cancelSettleTimer();
      cancelDropRetryTimer();
      dropPictures();
      return;
  }
}

void CapturePacing::handleContent(const std::shared_ptr<Nv12Buffer>& p, int64_t t) {
  if (awaitingFirstPicture_) firstPictureBuffer_ = p;
  bool motion = false;
  if (lastContentFrameNs_ >= 1) {
    const int64_t d = t - lastContentFrameNs_;
    motion = d <= kMotionWindowNs;
    if (d >= 1 && d <= kIntervalWindowNs) recentMotionIntervalMs_ = static_cast<int>((d + 999'999) / 1'000'000);
  }
  lastContentFrameNs_ = t;
  lastContentHostNs_ = hostNow();
  lastFrameWasMotion_ = motion;
  lastPixelBuffer_ = p;
  cancelDropRetryTimer();
  inPostStopPhase_ = false;
  setPostStopSettle(false);
  dropRetriesRemaining_ = kDropBudget;
  if (motion) {
    settleFramesRemaining_ = kSettleResends;
    armSettleTimer();
  } else {
    cancelSettleTimer();
  }
  const bool k = forceNextKeyframe_;
  forceNextKeyframe_ = false;
  submit(p, t, k);
}

void CapturePacing::armSettleTimer() {
  stopTimer(settleTimer_);
  const int n = settleFramesRemaining_;
  if (n < 1 || !lastPixelBuffer_) {
    settleFramesRemaining_ = 0;
    return;
  }
  const int delay = n >= kSettleResends ? settleDelayMs() : kSettleSchedule[kSettleResends - 1 - n];
  startTimer(Which::settle, delay);
}

void CapturePacing::cancelSettleTimer() {
  stopTimer(settleTimer_);
  settleFramesRemaining_ = 0;
}

void CapturePacing::onSettleTimer() {
  if (settleFramesRemaining_ > 0 && lastPixelBuffer_) {
    --settleFramesRemaining_;
    inPostStopPhase_ = true;
    setPostStopSettle(true);
    auto p = lastPixelBuffer_;
    submit(p, hostNow(), false);
    if (settleFramesRemaining_ > 0) armSettleTimer();
  } else {
    settleFramesRemaining_ = 0;
  }
}

void CapturePacing::armDropRetryTimer() {
  if (!lastPixelBuffer_ || dropRetriesRemaining_ < 1) return;
  const int delay = inPostStopPhase_ ? kPostStopDropDelayMs : settleDelayMs();
  --dropRetriesRemaining_;
  stopTimer(settleTimer_);  // the settle count stays; the re-send re-arms the schedule
  stopTimer(dropRetryTimer_);
  startTimer(Which::dropRetry, delay);
}

void CapturePacing::cancelDropRetryTimer() { stopTimer(dropRetryTimer_); }

void CapturePacing::onDropRetryTimer() {
  if (!lastPixelBuffer_) return;
  const int64_t now = hostNow();
  auto p = lastPixelBuffer_;
  // Signed, like the idle check: a content time stamp ahead of now counts as very recent.
  if (!inPostStopPhase_ && lastFrameWasMotion_ && now - lastContentHostNs_ < int64_t(settleDelayMs()) * 1'000'000) {
    submit(p, now, false);  // still moving
  } else {
    inPostStopPhase_ = true;
    setPostStopSettle(true);
    submit(p, now, false);
  }
  armSettleTimer();
}

void CapturePacing::startTimer(Which which, int delayMs) {
  Timer& timer = which == Which::settle ? settleTimer_ : dropRetryTimer_;
  const uint64_t generation = ++timer.generation;
  timer.task = spawnTask(queue_, runTimer(weak_from_this(), &clock_, which, generation, Nanos(int64_t(delayMs) * 1'000'000)),
                         "capture pacing");
}

void CapturePacing::stopTimer(Timer& t) {
  ++t.generation;  // a wake-up already on its way finds a newer generation and does nothing
  t.task.cancel();
  t.task = Task();
}

asio::awaitable<void> CapturePacing::runTimer(std::weak_ptr<CapturePacing> weak, Clock* clock, Which which,
                                              uint64_t generation, Nanos delay) {
  co_await clock->sleep(delay);
  auto self = weak.lock();
  if (!self) co_return;
  Timer& timer = which == Which::settle ? self->settleTimer_ : self->dropRetryTimer_;
  if (timer.generation != generation) co_return;
  timer.task = Task();
  if (which == Which::settle) self->onSettleTimer();
  else self->onDropRetryTimer();
}

void CapturePacing::dropPictures() {
  firstPictureBuffer_.reset();
  lastPixelBuffer_.reset();
}

void CapturePacing::post(void (CapturePacing::*fn)()) {
  asio::post(queue_, [weak = weak_from_this(), fn] {
    if (auto self = weak.lock()) ((*self).*fn)();
  });
}

void CapturePacing::scheduleDropRetry() { post(&CapturePacing::armDropRetryTimer); }

void CapturePacing::requestKeyframe() {
  asio::post(queue_, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || !self->lastPixelBuffer_) return;
    self->dropRetriesRemaining_ = std::max(self->dropRetriesRemaining_, kDropBudget);
    self->setPostStopSettle(false);
    auto p = self->lastPixelBuffer_;
    self->submit(p, self->hostNow(), true);
  });
}

void CapturePacing::endFirstPictureHold() {
  asio::post(queue_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->awaitingFirstPicture_ = false;
      self->firstPictureBuffer_.reset();
    }
  });
}

void CapturePacing::clearFrameState() {
  asio::post(queue_, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    self->cancelSettleTimer();
    self->cancelDropRetryTimer();
    self->inPostStopPhase_ = false;
    self->lastFrameWasMotion_ = false;
    self->lastContentHostNs_ = 0;
    self->dropPictures();
  });
}

void CapturePacing::clearForRestart() {
  cancelSettleTimer();
  cancelDropRetryTimer();
  inPostStopPhase_ = false;
  lastFrameWasMotion_ = false;
  lastContentHostNs_ = 0;
  dropPictures();
  forceNextKeyframe_ = true;
}

void CapturePacing::clearForDisplaySwitch(int fps) {
  queueFps_ = std::max(fps, 1);
  recentMotionIntervalMs_ = 0;
  cancelSettleTimer();
  cancelDropRetryTimer();
  dropPictures();
  forceNextKeyframe_ = true;
}

void CapturePacing::setFrameRate(int fps) {
  queueFps_ = std::max(fps, 1);
  recentMotionIntervalMs_ = 0;
}

}  // namespace mk
