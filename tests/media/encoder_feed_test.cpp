// The hand-over from the capture queue to the encoder's own thread: submitting never waits for the encoder,
// one picture at most waits and the newest wins (a keyframe asked for a replaced picture carries over), the
// still-screen flag travels with each picture, a display switch drops the waiting picture, and destruction waits
// for the picture being encoded.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "media/encoder_feed.h"

namespace {

using namespace mk;
using namespace std::chrono_literals;

struct Encoded {
  const Nv12Buffer* picture;
  int64_t ts;
  bool keyframe;
  bool settle;
  std::thread::id thread;
};

// An encoder that holds each picture until the test lets it go.
struct GatedEncoder {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Encoded> done;
  const Nv12Buffer* inside = nullptr;  // the picture being encoded now
  int releases = 0;
  bool settle = false;

  EncoderSink sink() {
    EncoderSink s;
    s.setPostStopSettle = [this](bool v) {
      std::lock_guard lock(mutex);
      settle = v;
    };
    s.encode = [this](const Nv12Buffer& p, int64_t ts, bool k) {
      std::unique_lock lock(mutex);
      inside = &p;
      cv.notify_all();
      cv.wait(lock, [&] { return releases > 0; });
      --releases;
      inside = nullptr;
      done.push_back({&p, ts, k, settle, std::this_thread::get_id()});
      cv.notify_all();
    };
    return s;
  }
  // Waits until the encoder holds `p`.
  bool holds(const Nv12Buffer* p) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 10s, [&] { return inside == p; });
  }
  void release(int n = 1) {
    std::lock_guard lock(mutex);
    releases += n;
    cv.notify_all();
  }
  std::vector<Encoded> results() {
    std::lock_guard lock(mutex);
    return done;
  }
};

std::shared_ptr<Nv12Buffer> picture() { return std::make_shared<Nv12Buffer>(); }

TEST(EncoderFeed, NewestPictureWinsWhileTheEncoderIsBusy) {
  GatedEncoder enc;
  auto feed = std::make_unique<EncoderFeed>(enc.sink());
  auto a = picture(), b = picture(), c = picture();
  feed->submit(a, 1, false);
  ASSERT_TRUE(enc.holds(a.get()));
  // The encoder is busy with a: the capture side goes on without waiting.
  std::weak_ptr<Nv12Buffer> weakB = b;
  feed->submit(std::move(b), 2, true);
  feed->submit(c, 3, false);
  EXPECT_TRUE(weakB.expired()) << "the replaced picture goes back at once";
  EXPECT_EQ(feed->replacedCount(), 1u);
  enc.release(2);
  feed->waitIdle();
  const auto got = enc.results();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].picture, a.get());
  EXPECT_EQ(got[0].ts, 1);
  EXPECT_FALSE(got[0].keyframe);
  EXPECT_EQ(got[1].picture, c.get());
  EXPECT_EQ(got[1].ts, 3);
  EXPECT_TRUE(got[1].keyframe) << "the keyframe asked for the replaced picture";
  EXPECT_NE(got[0].thread, std::this_thread::get_id());
}

TEST(EncoderFeed, StillScreenFlagTravelsWithEachPicture) {
  GatedEncoder enc;
  EncoderFeed feed(enc.sink());
  auto a = picture(), b = picture(), c = picture();
  feed.setPostStopSettle(false);
  feed.submit(a, 1, false);
  ASSERT_TRUE(enc.holds(a.get()));
  // Flags given while a is encoded apply to the pictures submitted after them, not to a.
  feed.setPostStopSettle(true);
  feed.submit(b, 2, false);
  feed.setPostStopSettle(false);
  enc.release();
  ASSERT_TRUE(enc.holds(b.get()));
  feed.submit(c, 3, false);
  enc.release(2);
  feed.waitIdle();
  const auto got = enc.results();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_FALSE(got[0].settle);
  EXPECT_TRUE(got[1].settle);
  EXPECT_FALSE(got[2].settle);
}

TEST(EncoderFeed, DroppedAndUnfinishedPicturesAreNotEncoded) {
  GatedEncoder enc;
  auto feed = std::make_unique<EncoderFeed>(enc.sink());
  auto a = picture(), b = picture();
  feed->submit(a, 1, false);
  ASSERT_TRUE(enc.holds(a.get()));
  feed->submit(b, 2, true);
  feed->dropWaiting();
  enc.release();
  feed->waitIdle();
  ASSERT_EQ(enc.results().size(), 1u);
  // Destruction waits for the picture being encoded: the sink is never called after it returns.
  feed->submit(a, 3, false);
  ASSERT_TRUE(enc.holds(a.get()));
  std::thread finisher([&] { enc.release(2); });
  feed.reset();
  finisher.join();
  const auto got = enc.results();
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[1].ts, 3);
}

}  // namespace
