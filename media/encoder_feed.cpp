#include "media/encoder_feed.h"

#include <pthread.h>

#include "media/stage_times.h"
#include "sys/clock.h"

namespace mk {

EncoderFeed::EncoderFeed(EncoderSink sink) : sink_(std::move(sink)) {
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "mk-encode");
    run();
  });
}

EncoderFeed::~EncoderFeed() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    waiting_.reset();
  }
  wake_.notify_all();
  thread_.join();
}

void EncoderFeed::setPostStopSettle(bool value) {
  std::lock_guard lock(mutex_);
  postStopSettle_ = value;
}

void EncoderFeed::submit(std::shared_ptr<Nv12Buffer> picture, int64_t timestampNs, bool keyframe) {
  if (!picture) return;
  std::shared_ptr<Nv12Buffer> replaced;  // let go of outside the lock: it may go back to its pool
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    if (waiting_) {
      stage_times::replaced(waiting_->timestampNs);
      keyframe = keyframe || waiting_->keyframe;
      replaced = std::move(waiting_->picture);
      ++replaced_;
    }
    waiting_ = Job{std::move(picture), timestampNs, keyframe, postStopSettle_,
                   stage_times::enabled() ? int64_t(Clock::steady().nowNs()) : 0};
  }
  wake_.notify_one();
}

void EncoderFeed::dropWaiting() {
  std::optional<Job> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped = std::move(waiting_);
    waiting_.reset();
  }
  idle_.notify_all();
}

uint64_t EncoderFeed::replacedCount() const {
  std::lock_guard lock(mutex_);
  return replaced_;
}

void EncoderFeed::waitIdle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return stopping_ || (!waiting_ && !busy_); });
}

void EncoderFeed::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || waiting_.has_value(); });
    if (stopping_) break;
    Job job = std::move(*waiting_);
    waiting_.reset();
    busy_ = true;
    lock.unlock();
    if (job.submittedNs) stage_times::fed(job.timestampNs, job.submittedNs, int64_t(Clock::steady().nowNs()));
    if (sink_.setPostStopSettle) sink_.setPostStopSettle(job.postStopSettle);
    if (sink_.encode) sink_.encode(*job.picture, job.timestampNs, job.keyframe);
    job.picture.reset();
    lock.lock();
    busy_ = false;
    if (!waiting_) idle_.notify_all();
  }
  busy_ = false;
  idle_.notify_all();
}

}  // namespace mk
