#pragma once
// Hands the pictures of one capture to its encoder on a thread of their own, so that grabbing and converting
// the next picture on the capture queue overlaps the encoding of the last one. At most one picture waits for
// the encoder: a newer one takes its place (a keyframe asked for the replaced one carries over), so a slow
// encoder drops stale pictures instead of falling behind.
//
// submit(), setPostStopSettle() and dropWaiting() may be called from any thread, one at a time (the capture
// queue); the sink is called on the feed's thread only, never concurrently with itself.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "media/nv12_pool.h"

namespace mk {

struct EncoderSink {
  std::function<void(const Nv12Buffer& picture, int64_t timestampNs, bool keyframe)> encode;
  std::function<void(bool)> setPostStopSettle;  // told before each picture, with the state it was submitted in
};

class EncoderFeed {
 public:
  explicit EncoderFeed(EncoderSink sink);
  // Waits for a picture being encoded; a waiting one is dropped.
  ~EncoderFeed();
  EncoderFeed(const EncoderFeed&) = delete;
  EncoderFeed& operator=(const EncoderFeed&) = delete;

  // Whether the pictures submitted from now on are re-sends of a still screen.
  void setPostStopSettle(bool value);
  void submit(std::shared_ptr<Nv12Buffer> picture, int64_t timestampNs, bool keyframe);
  // Forgets the waiting picture (the display it shows is no longer captured).
  void dropWaiting();

  // Pictures that were replaced by a newer one before the encoder took them.
  uint64_t replacedCount() const;
  // Waits until no picture waits and none is being encoded (tests and benchmarks).
  void waitIdle();

 private:
  struct Job {
    std::shared_ptr<Nv12Buffer> picture;
    int64_t timestampNs = 0;
    bool keyframe = false;
    bool postStopSettle = false;
    int64_t submittedNs = 0;  // steady clock, only while stage times are written
  };
  void run();

  EncoderSink sink_;
  mutable std::mutex mutex_;
  std::condition_variable wake_, idle_;
  std::optional<Job> waiting_;
  bool busy_ = false;
  bool stopping_ = false;
  bool postStopSettle_ = false;
  uint64_t replaced_ = 0;
  std::thread thread_;
};

}  // namespace mk
