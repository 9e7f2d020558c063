#pragma once
// Frame pacing of one capture, on its capture queue: passes on every content picture with strictly increasing
// time stamps, re-sends the last picture on a slowing schedule after motion stops (settle re-sends), after the
// transport reports a dropped frame, and on idle ticks until the viewer reports video showing, and produces a
// keyframe on request. Timers run on the injectable clock.
//
// Everything except the hop methods (scheduleDropRetry, requestKeyframe, endFirstPictureHold, clearFrameState)
// must be called on the queue.
#include <cstdint>
#include <functional>
#include <memory>

#include "media/nv12_pool.h"
#include "media/screen_capture_stream.h"
#include "sys/clock.h"
#include "sys/runtime.h"

namespace mk {

// Where the pictures go: the transport's encoder (through the capture's encoder feed).
struct PacingTarget {
  std::function<void(const std::shared_ptr<Nv12Buffer>& picture, int64_t timestampNs, bool keyframe)> encode;
  std::function<void(bool)> setPostStopSettle;  // the following pictures are re-sends of a still screen
};

class CapturePacing : public std::enable_shared_from_this<CapturePacing> {
 public:
  static constexpr int64_t kMotionWindowNs = 300'000'000;
  static constexpr int64_t kIntervalWindowNs = 60'000'000;
  static constexpr int64_t kIdleResendNs = 250'000'000;
  static constexpr int64_t kSubmissionSpacingNs = 1'000'000;
  static constexpr int kSettleResends = 9;
  static constexpr int kDropBudget = 96;

  static std::shared_ptr<CapturePacing> create(Executor queue, Clock& clock, PacingTarget target, int fps);
  ~CapturePacing();

  // The stream whose samples are accepted; samples of any other are ignored. Null accepts none.
  void setActiveStream(const void* stream) { activeStream_ = stream; }
  void handleSample(const void* stream, const CaptureSample& sample);

  // Hops onto the queue (the capture held weakly).
  void scheduleDropRetry();
  void requestKeyframe();
  void endFirstPictureHold();
  void clearFrameState();  // session close

  // On the queue (the callers' synchronous hops).
  void clearForRestart();
  void clearForDisplaySwitch(int fps);
  void setFrameRate(int fps);

  int settleDelayMs() const;

  // For tests and statistics (queue only).
  int settleFramesRemaining() const { return settleFramesRemaining_; }
  int dropRetriesRemaining() const { return dropRetriesRemaining_; }
  bool inPostStopPhase() const { return inPostStopPhase_; }
  bool awaitingFirstPicture() const { return awaitingFirstPicture_; }
  bool hasLastPicture() const { return lastPixelBuffer_ != nullptr; }

 private:
  enum class Which { settle, dropRetry };
  struct Timer {
    uint64_t generation = 0;
    Task task;
  };

  CapturePacing(Executor queue, Clock& clock, PacingTarget target, int fps);
  int64_t hostNow() const { return static_cast<int64_t>(clock_.nowNs()); }
  void submit(const std::shared_ptr<Nv12Buffer>& p, int64_t t, bool k);
  void setPostStopSettle(bool v);
  void handleContent(const std::shared_ptr<Nv12Buffer>& p, int64_t t);
  void armSettleTimer();
  void cancelSettleTimer();  // also zeroes the settle count
  void armDropRetryTimer();
  void cancelDropRetryTimer();
  void onSettleTimer();
  void onDropRetryTimer();
  void startTimer(Which which, int delayMs);
  void stopTimer(Timer& t);
  static asio::awaitable<void> runTimer(std::weak_ptr<CapturePacing> weak, Clock* clock, Which which, uint64_t generation,
                                        Nanos delay);
  void dropPictures();
  void post(void (CapturePacing::*fn)());

  Executor queue_;
  Clock& clock_;
  PacingTarget target_;

  bool awaitingFirstPicture_ = true;
  bool forceNextKeyframe_ = false;
  std::shared_ptr<Nv12Buffer> firstPictureBuffer_;
  std::shared_ptr<Nv12Buffer> lastPixelBuffer_;
  int64_t lastSubmissionNs_ = 0;
  int64_t lastContentFrameNs_ = 0;
  int64_t lastContentHostNs_ = 0;
  bool lastFrameWasMotion_ = false;
  int queueFps_ = 60;
  int recentMotionIntervalMs_ = 0;
  int settleFramesRemaining_ = 0;
  Timer settleTimer_;
  int dropRetriesRemaining_ = 0;
  Timer dropRetryTimer_;
  bool inPostStopPhase_ = false;
  const void* activeStream_ = nullptr;
};

}  // namespace mk
