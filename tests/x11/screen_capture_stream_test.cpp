// The capture stream on a real X server, ticking in virtual time: the first tick and every drawn change give
// a complete NV12 picture, an unchanged screen gives idle samples, scaling gives the output size, the ticks
// keep to their deadlines whatever each tick's work takes, and a change of a still screen is grabbed when it is
// drawn.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "media/nv12_pool.h"
#include "media/screen_capture_stream.h"
#include "sys/codec/pixel_convert.h"
#include "sys/x11/x11_display.h"
#include "wait_until.h"
#include "x11_draw.h"
#include "xvnc_server.h"

namespace {

struct Samples {
  std::mutex lock;
  std::condition_variable cv;
  std::deque<mk::CaptureSample> queue;
  void push(const mk::CaptureSample& s) {
    std::lock_guard<std::mutex> g(lock);
    queue.push_back(s);
    cv.notify_all();
  }
  mk::CaptureSample next() {
    auto s = next(std::chrono::seconds(10));
    EXPECT_TRUE(s) << "no sample";
    return s.value_or(mk::CaptureSample{});
  }
  std::optional<mk::CaptureSample> next(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> g(lock);
    if (!cv.wait_for(g, limit, [&] { return !queue.empty(); })) return std::nullopt;
    auto s = queue.front();
    queue.pop_front();
    return s;
  }
};

using mk::test::fillRoot;

// Stops the stream and waits until its loop has left the queue, so that nothing on the capture queue reaches
// the clock once the test lets it go.
void stopOn(mk::ScreenCaptureStream& stream, mk::VirtualClock& clock) {
  stream.stop();
  mk::test::waitUntil([&] { return !stream.ticking(); }, std::chrono::seconds(20));
  EXPECT_FALSE(stream.ticking());
  EXPECT_EQ(clock.sleeperCount(), 0u);
}

// Moves the virtual clock on to the stream's next wake-up once it sleeps; gives that time.
int64_t advanceToNextWakeUp(mk::VirtualClock& clock) {
  mk::test::waitUntil([&] { return clock.sleeperCount() > 0; }, std::chrono::seconds(10));
  const int64_t at = int64_t(clock.nextDeadlineNs());
  clock.advance(mk::Nanos(at - int64_t(clock.nowNs())));
  return at;
}

// The next sample, moving the virtual clock on from one wake-up of the stream to the next until it comes.
mk::CaptureSample nextTick(mk::VirtualClock& clock, Samples& samples) {
  for (int i = 0; i < 100; ++i) {
    if (auto s = samples.next(std::chrono::milliseconds(20))) return *s;
    advanceToNextWakeUp(clock);
  }
  ADD_FAILURE() << "no sample";
  return {};
}

int lumaAt(const mk::CaptureSample& s, int x, int y) { return s.picture->view.y[size_t(y) * s.picture->view.yStride + x]; }

TEST(ScreenCaptureStream, DeliversChangedPicturesAndIdleTicksOnTheCaptureQueue) {
  mk::test::XvncServer server("640x360");
  Display* d = XOpenDisplay(server.name().c_str());
  ASSERT_TRUE(d);
  fillRoot(d, 0x0000FF, 0, 0, 640, 360);
  mk::VirtualClock clock;
  mk::ScreenCaptureConfig cfg;
  cfg.displayName = server.name();
  cfg.width = 640, cfg.height = 360;
  cfg.outputSize = {320, 180};
  cfg.fps = 30;
  auto stream = std::make_shared<mk::ScreenCaptureStream>(mk::makeCaptureQueue(), clock, cfg);
  Samples samples;
  stream->start([&](const mk::CaptureSample& s) { samples.push(s); }, nullptr);

  auto first = samples.next();
  ASSERT_EQ(first.status, mk::CaptureFrameStatus::complete);
  EXPECT_EQ(first.picture->view.width, 320);
  EXPECT_EQ(first.picture->view.height, 180);
  EXPECT_EQ(lumaAt(first, 100, 100), 32);  // blue
  first = {};

  auto advance = [&] {
    // Let the stream reach its sleep before moving time on.
    for (int i = 0; i < 1000 && clock.sleeperCount() == 0; ++i) std::this_thread::yield(), std::this_thread::sleep_for(std::chrono::milliseconds(1));
    clock.advance(std::chrono::milliseconds(34));
  };
  advance();
  EXPECT_EQ(samples.next().status, mk::CaptureFrameStatus::idle);

  // A change of a still screen is grabbed when it is drawn, not at the next tick: the clock stands still.
  const int64_t drawnAt = int64_t(clock.nowNs());
  fillRoot(d, 0xFF0000, 0, 0, 640, 360);  // red
  auto changed = samples.next();
  ASSERT_EQ(changed.status, mk::CaptureFrameStatus::complete);
  EXPECT_EQ(lumaAt(changed, 100, 100), 63);
  EXPECT_EQ(changed.presentationNs, drawnAt);

  stopOn(*stream, clock);
  XCloseDisplay(d);
}

TEST(ScreenCaptureStream, TicksKeepToTheirDeadlinesAndAStallIsNotCaughtUp) {
  mk::test::XvncServer server("320x180");
  mk::VirtualClock clock;
  mk::ScreenCaptureConfig cfg;
  cfg.displayName = server.name();
  cfg.width = 320, cfg.height = 180;
  cfg.fps = 30;
  // What each tick's work takes, in ms: the handler moves the virtual clock on by it. Tick 4 stalls.
  const std::vector<int> work = {20, 30, 5, 0, 150, 10, 10, 10};
  std::mutex lock;
  std::vector<int64_t> ticks;
  auto stream = std::make_shared<mk::ScreenCaptureStream>(mk::makeCaptureQueue(), clock, cfg);
  const int64_t start = int64_t(clock.nowNs());
  stream->start(
      [&](const mk::CaptureSample& s) {
        size_t n;
        {
          std::lock_guard<std::mutex> g(lock);
          ticks.push_back(s.presentationNs);
          n = ticks.size();
        }
        if (n <= work.size()) clock.advance(std::chrono::milliseconds(work[n - 1]));
      },
      nullptr);
  auto count = [&] {
    std::lock_guard<std::mutex> g(lock);
    return ticks.size();
  };
  // Whenever the stream waits, time moves on to its deadline.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (count() < work.size() && std::chrono::steady_clock::now() < end) {
    if (clock.sleeperCount() > 0) clock.advance(mk::Nanos(int64_t(clock.nextDeadlineNs()) - int64_t(clock.nowNs())));
    else std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stopOn(*stream, clock);
  std::lock_guard<std::mutex> g(lock);
  ASSERT_GE(ticks.size(), work.size());
  const int64_t ms = 1'000'000, stallEnd = start + 133'333'333 + 150 * ms;
  const std::vector<int64_t> expected = {start, start + 33'333'333, start + 66'666'666, start + 100'000'000,
                                         start + 133'333'333,
                                         // after the stall: one tick at once, then the grid from there
                                         stallEnd, stallEnd + 33'333'333, stallEnd + 66'666'666};
  EXPECT_EQ(std::vector<int64_t>(ticks.begin(), ticks.begin() + long(work.size())), expected);
}

// While the screen keeps changing, a change that is there early is grabbed up to 0.15 of an interval before
// its tick, and the ticks keep their rate.
TEST(ScreenCaptureStream, AChangeAfterAPictureIsGrabbedALittleEarlyInItsTicksPlace) {
  mk::test::XvncServer server("320x180");
  Display* d = XOpenDisplay(server.name().c_str());
  ASSERT_TRUE(d);
  mk::VirtualClock clock;
  mk::ScreenCaptureConfig cfg;
  cfg.displayName = server.name();
  cfg.width = 320, cfg.height = 180;
  cfg.fps = 30;
  auto stream = std::make_shared<mk::ScreenCaptureStream>(mk::makeCaptureQueue(), clock, cfg);
  Samples samples;
  const int64_t start = int64_t(clock.nowNs());
  stream->start([&](const mk::CaptureSample& s) { samples.push(s); }, nullptr);
  ASSERT_EQ(samples.next().status, mk::CaptureFrameStatus::complete);
  const unsigned long colours[] = {0xFF0000, 0x00FF00, 0x0000FF};
  // The grid's ticks at 30 fps come every 33.3 ms; each change is there before the window opens.
  const int64_t expected[] = {start + 28'333'333, start + 61'666'666, start + 95'000'000};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    fillRoot(d, colours[i], 0, 0, 320, 180);
    EXPECT_EQ(advanceToNextWakeUp(clock), expected[i]);
    const auto changed = samples.next();
    EXPECT_EQ(changed.status, mk::CaptureFrameStatus::complete);
    EXPECT_EQ(changed.presentationNs, expected[i]);
  }
  // Without a change the tick comes when it is due: the window opens and closes at the deadline.
  EXPECT_EQ(advanceToNextWakeUp(clock), start + 128'333'333);
  EXPECT_EQ(advanceToNextWakeUp(clock), start + 133'333'333);
  const auto idle = samples.next();
  EXPECT_EQ(idle.status, mk::CaptureFrameStatus::idle);
  EXPECT_EQ(idle.presentationNs, start + 133'333'333);
  stopOn(*stream, clock);
  XCloseDisplay(d);
}

// While every picture of the pool is still held downstream, a changed screen skips its tick; the changes drawn
// meanwhile do not make a tick each at once, but wait like those after a picture.
TEST(ScreenCaptureStream, ChangesWhileEveryPictureIsHeldTickNoFasterThanTheRate) {
  mk::test::XvncServer server("320x180");
  Display* d = XOpenDisplay(server.name().c_str());
  ASSERT_TRUE(d);
  mk::VirtualClock clock;
  mk::ScreenCaptureConfig cfg;
  cfg.displayName = server.name();
  cfg.width = 320, cfg.height = 180;
  cfg.fps = 30;
  auto stream = std::make_shared<mk::ScreenCaptureStream>(mk::makeCaptureQueue(), clock, cfg);
  Samples samples;
  stream->start([&](const mk::CaptureSample& s) { samples.push(s); }, nullptr);
  std::vector<mk::CaptureSample> held{samples.next()};
  ASSERT_EQ(held[0].status, mk::CaptureFrameStatus::complete);
  int colour = 0;
  auto draw = [&] { fillRoot(d, (++colour & 1) ? 0xFF0000 : 0x00FF00, 0, 0, 320, 180); };
  mk::CaptureSample skipped;
  for (int i = 0; i < 10 && skipped.presentationNs == 0; ++i) {
    draw();
    auto s = nextTick(clock, samples);
    if (s.status == mk::CaptureFrameStatus::complete) held.push_back(std::move(s));
    else if (held.size() == 6) skipped = s;
  }
  ASSERT_EQ(held.size(), 6u);
  ASSERT_EQ(skipped.status, mk::CaptureFrameStatus::idle);
  const int64_t interval = 1'000'000'000 / 30;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    draw();
    const auto next = nextTick(clock, samples);
    EXPECT_EQ(next.status, mk::CaptureFrameStatus::idle) << "still no free picture";
    EXPECT_GE(next.presentationNs - skipped.presentationNs, interval * 85 / 100);
    skipped = next;
  }
  // A picture let go is used at the next tick.
  held.clear();
  draw();
  EXPECT_EQ(nextTick(clock, samples).status, mk::CaptureFrameStatus::complete);
  stopOn(*stream, clock);
  XCloseDisplay(d);
}

// Pictures of changes that cover a few rows (only those are read and converted) are the pictures a whole grab
// gives, with and without scaling.
TEST(ScreenCaptureStream, PicturesOfChangedRowsEqualWholeGrabs) {
  mk::test::XvncServer server("640x360");
  Display* d = XOpenDisplay(server.name().c_str());
  ASSERT_TRUE(d);
  fillRoot(d, 0x2040C0, 0, 0, 640, 360);
  fillRoot(d, 0xE0E020, 0, 300, 640, 60);
  struct Change {
    unsigned long rgb;
    int x, y, w, h;
  };
  // Bands that start and end on odd rows, the first row, the last row, and two far apart at once.
  const std::vector<std::vector<Change>> changes = {
      {{0xFF0000, 100, 101, 50, 3}}, {{0x00FF00, 0, 0, 640, 1}}, {{0xFFFFFF, 600, 359, 40, 1}},
      {{0x000000, 10, 20, 5, 5}, {0x808080, 300, 250, 30, 31}}};
  for (const mk::PixelSize output : {mk::PixelSize{640, 360}, mk::PixelSize{320, 180}}) {
    SCOPED_TRACE(output.width);
    mk::VirtualClock clock;
    mk::ScreenCaptureConfig cfg;
    cfg.displayName = server.name();
    cfg.width = 640, cfg.height = 360;
    cfg.outputSize = output;
    cfg.fps = 30;
    auto stream = std::make_shared<mk::ScreenCaptureStream>(mk::makeCaptureQueue(), clock, cfg);
    Samples samples;
    stream->start([&](const mk::CaptureSample& s) { samples.push(s); }, nullptr);
    ASSERT_EQ(samples.next().status, mk::CaptureFrameStatus::complete);
    mk::x11::ScreenGrabber whole(server.name(), 0, 0, 640, 360);
    std::vector<uint8_t> y(640 * 360), uv(640 * 180), sy(size_t(output.width) * output.height),
        suv(size_t(output.width) * output.height / 2);
    ASSERT_EQ(nextTick(clock, samples).status, mk::CaptureFrameStatus::idle);
    for (const auto& change : changes) {
      // Drawn on a still screen (the last tick was idle).
      for (const auto& c : change) fillRoot(d, c.rgb, c.x, c.y, c.w, c.h);
      // The first rectangle's damage may be grabbed before the next one is drawn: the picture to compare is
      // the last before the screen is still again.
      auto got = samples.next();
      ASSERT_EQ(got.status, mk::CaptureFrameStatus::complete);
      for (;;) {
        auto more = nextTick(clock, samples);
        if (more.status != mk::CaptureFrameStatus::complete) break;
        got = std::move(more);
      }
      const mk::x11::Grab g = whole.grab();
      mk::codec::Nv12View full{y.data(), 640, uv.data(), 640, 640, 360};
      mk::codec::bgrxToNv12(g.data, g.stride, full);
      mk::codec::Nv12View expected = full;
      if (output.width != 640) {
        expected = {sy.data(), output.width, suv.data(), output.width, output.width, output.height};
        ASSERT_TRUE(mk::codec::scaleNv12(mk::codec::Nv12ConstView(full), expected));
      }
      const auto& v = got.picture->view;
      int wrongRows = 0;
      for (int r = 0; r < output.height; ++r)
        wrongRows += std::memcmp(v.y + size_t(r) * v.yStride, expected.y + size_t(r) * expected.yStride, size_t(output.width)) != 0;
      for (int r = 0; r < output.height / 2; ++r)
        wrongRows += std::memcmp(v.uv + size_t(r) * v.uvStride, expected.uv + size_t(r) * expected.uvStride, size_t(output.width)) != 0;
      EXPECT_EQ(wrongRows, 0) << "after drawing at row " << change[0].y;
    }
    stopOn(*stream, clock);
  }
  XCloseDisplay(d);
}

TEST(Nv12Pool, HandsOutAtMostItsCapacityAndTakesPicturesBack) {
  mk::Nv12Pool pool(101, 51, 2);
  auto a = pool.acquire();
  auto b = pool.acquire();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(pool.acquire());
  EXPECT_EQ(a->view.width, 101);
  EXPECT_GE(a->view.uvStride, 102);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a->view.y) % 64, 0u);
  EXPECT_NE(a->view.y, b->view.y);
  a.reset();
  EXPECT_EQ(pool.available(), 1u);
  EXPECT_TRUE(pool.acquire());
  // A picture that outlives its pool is simply freed.
  auto pool2 = std::make_unique<mk::Nv12Pool>(16, 16, 1);
  auto kept = pool2->acquire();
  pool2.reset();
  kept->view.y[0] = 1;
  kept.reset();
}

}  // namespace
