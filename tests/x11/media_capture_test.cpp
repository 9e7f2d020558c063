// A viewer session's capture on a real X server, with a transport of the test that records what reaches its
// encoder: grabbing goes on while the encoder is busy and the newest picture wins; a display switch to a
// display that cannot start keeps the running stream and reports the failure; a frame-rate or cursor change
// keeps the stream and its pictures and forces no keyframe; a bitrate-only update waits for a display switch
// before it; display events as the host watches them: a monitor that moves or changes its mode keeps its
// stream, which follows it, while a screen wake restarts the capture; the notice a session's viewer gets when
// the host ends it, or when its display goes.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "media/media_capture.h"
#include "media/media_engine_service.h"
#include "sys/process.h"
#include "test_support.h"
#include "wait_until.h"
#include "x11_draw.h"
#include "xvnc_server.h"

namespace {

using namespace mk;
using test::fillRoot;
using namespace std::chrono_literals;

// Luma of full red, green and blue in the capture's BT.709 video range.
constexpr int kRed = 63, kGreen = 173, kBlue = 32;

struct Frame {
  int luma;  // at the centre of the picture
  bool keyframe;
  int width, height;
};

// Records every picture its encoder is given; with the gate closed, each encode waits until it is let go.
class RecordingTransport final : public MediaTransportSession {
 public:
  bool hasAudio() const override { return false; }
  void setOnFrameDropped(std::function<void()>) override {}
  void setOnKeyframeRequest(std::function<void()>) override {}
  asio::awaitable<MediaTransportAnswerResult> negotiate(MediaTransportOfferOptions, PrepareCaptureHook hook) override {
    MediaTransportAnswerResult r;
    r.sdp = "v=0\r\n";
    r.limits = captureLimitsTable().at(153);
    if (hook) co_await hook(r.limits);
    co_return r;
  }
  asio::awaitable<std::optional<std::string>> renegotiateAudio(std::string) override { co_return std::nullopt; }
  bool applySettings(std::optional<int64_t> maxBitrateMbps, bool changeBitrate, std::optional<int64_t>) override {
    if (changeBitrate) bitrateCaps.push_back(maxBitrateMbps.value_or(-1));
    return true;
  }
  bool sendDataChannelMessage(std::string_view text) override {
    sent.emplace_back(closed ? "after close: " : "");
    sent.back() += text;
    return !closed;
  }
  asio::awaitable<MediaTransportSessionSnapshot> snapshot() override { co_return MediaTransportSessionSnapshot{}; }
  asio::awaitable<nlohmann::json> stats() override { co_return nlohmann::json::object(); }
  void close() override { closed = true; }

  // Main actor: the bitrate caps applied, in order (-1: none), and the data-channel messages.
  std::vector<int64_t> bitrateCaps;
  std::vector<std::string> sent;
  bool closed = false;
  void setPostStopSettle(bool) override {}

  void encode(const codec::Nv12ConstView& p, int64_t, bool keyframe) override {
    std::unique_lock lock(mutex_);
    inside_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !gated_ || passes_ > 0; });
    if (gated_) --passes_;
    inside_ = false;
    frames_.push_back({p.y[size_t(p.height / 2) * p.yStride + p.width / 2], keyframe, p.width, p.height});
    cv_.notify_all();
  }

  void gate() {
    std::lock_guard lock(mutex_);
    gated_ = true;
  }
  void pass(int n) {
    std::lock_guard lock(mutex_);
    passes_ += n;
    cv_.notify_all();
  }
  bool waitInside() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 20s, [&] { return inside_; });
  }
  // Waits for a frame whose luma is within 3 of `luma`, after the first `from` frames; gives its index.
  std::optional<size_t> waitForLuma(int luma, size_t from = 0) {
    std::unique_lock lock(mutex_);
    std::optional<size_t> found;
    cv_.wait_for(lock, 20s, [&] {
      for (size_t i = from; i < frames_.size(); ++i)
        if (std::abs(frames_[i].luma - luma) <= 3) return (found = i).has_value();
      return false;
    });
    return found;
  }
  std::vector<Frame> frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Frame> frames_;
  bool gated_ = false, inside_ = false;
  int passes_ = 0;
};

class RecordingBackend final : public MediaTransportBackend {
 public:
  MediaTransportKind kind() const override { return MediaTransportKind::kiteRTC; }
  bool useSystemAudioCapture() const override { return false; }
  std::shared_ptr<MediaTransportSession> makeSession() override { return last = std::make_shared<RecordingTransport>(); }
  std::shared_ptr<RecordingTransport> last;
};

struct XFixture : ::testing::Test {
  void SetUp() override {
    ASSERT_FALSE(x.name().empty()) << x.error();
    d = XOpenDisplay(x.name().c_str());
    ASSERT_TRUE(d);
  }
  void TearDown() override {
    if (d) XCloseDisplay(d);
  }
  // Runs `aw` on the context until it is done (real time); rethrows its failure.
  template <typename T>
  T run(asio::awaitable<T> aw) {
    std::optional<T> out;
    std::exception_ptr error;
    bool done = false;
    asio::co_spawn(ctx, std::move(aw), [&](std::exception_ptr e, T v) {
      error = e;
      if (!e) out = std::move(v);
      done = true;
    });
    auto busy = asio::make_work_guard(ctx);  // work posted from other threads may come when it is idle
    ctx.restart();
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!done && std::chrono::steady_clock::now() < end) ctx.run_one_for(20ms);
    if (!done) throw std::runtime_error("not done within 30 s");
    if (error) std::rethrow_exception(error);
    return std::move(*out);
  }
  template <typename Pred>
  bool pump(Pred pred) {
    auto busy = asio::make_work_guard(ctx);
    ctx.restart();
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!pred() && std::chrono::steady_clock::now() < end) ctx.run_one_for(20ms);
    return pred();
  }

  test::XvncServer x{"640x360"};
  Display* d = nullptr;
  asio::io_context ctx;
};

TEST_F(XFixture, GrabbingGoesOnWhileTheEncoderIsBusyAndTheNewestPictureWins) {
  VirtualClock clock;
  auto transport = std::make_shared<RecordingTransport>();
  MediaCapture::Options o;
  o.displayName = x.name();
  o.clock = &clock;
  o.displays = [] { return std::vector<CaptureDisplay>{{1, 0, 0, 640, 360}}; };
  auto capture = MediaCapture::create(transport, o);
  run([&]() -> asio::awaitable<bool> {
    co_await capture->configure(1, 30, captureLimitsTable().at(153), std::nullopt, false);
    co_return true;
  }());
  fillRoot(d, 0xFF0000, 0, 0, 640, 360);
  transport->gate();
  const int64_t start = int64_t(clock.nowNs());
  capture->startStream(capture->stream());
  // The first tick's red picture is with the encoder, which does not let it go.
  ASSERT_TRUE(transport->waitInside());
  // Two more ticks while it is busy: green, then blue. Each is let run once the capture waits for it, and
  // done once the capture waits for the one after it.
  auto waitForDeadline = [&](int64_t deadline) {
    return test::waitUntil([&] { return int64_t(clock.nextDeadlineNs()) == deadline; }, 20s);
  };
  const int64_t deadlines[] = {start + 33'333'333, start + 66'666'666, start + 100'000'000};
  ASSERT_TRUE(waitForDeadline(deadlines[0]));
  fillRoot(d, 0x00FF00, 0, 0, 640, 360);
  clock.advance(Nanos(deadlines[0] - int64_t(clock.nowNs())));
  ASSERT_TRUE(waitForDeadline(deadlines[1])) << "the capture is not held up by the encoder";
  fillRoot(d, 0x0000FF, 0, 0, 640, 360);
  clock.advance(Nanos(deadlines[1] - int64_t(clock.nowNs())));
  ASSERT_TRUE(waitForDeadline(deadlines[2]));
  transport->pass(2);
  ASSERT_TRUE(transport->waitForLuma(kBlue));
  const auto frames = transport->frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_NEAR(frames[0].luma, kRed, 3);
  EXPECT_NEAR(frames[1].luma, kBlue, 3) << "the green picture was replaced while it waited";
  EXPECT_EQ(capture->encoderFeed().replacedCount(), 1u);
  transport->pass(100);  // settle re-sends from here on pass freely
  // No timer may be left on the clock when it goes: the capture queue cancels them on its own time.
  capture->clearFrameState();
  auto stream = capture->detachStream();
  capture->stopStream(stream);
  test::waitUntil([&] { return !stream->ticking() && clock.sleeperCount() == 0; }, 20s);
  EXPECT_FALSE(stream->ticking());
  EXPECT_EQ(clock.sleeperCount(), 0u);
}

// One session of the media engine service with the recording transport, capturing `displayID` of the
// service's displays; its first picture is red.
struct ServiceFixture : XFixture {
  void startSession(MediaEngineServiceOptions o, uint32_t displayID) {
    o.main = ctx.get_executor();
    o.backend = backend;
    o.displayName = x.name();
    service = std::make_unique<MediaEngineService>(std::move(o));
    SessionStartRequest r;
    r.offer = "v=0\r\n";
    r.displayID = displayID;
    r.fps = 30;
    r.direct = true;
    id = run(service->startSession(r)).sessionID;
    session = service->activeSession(id);
    ASSERT_TRUE(session);
    ASSERT_TRUE(pump([&] { return session->captureStarted(); }));
    streams.push_back(session->capture().stream());
    ASSERT_TRUE(backend->last->waitForLuma(kRed));
  }
  void TearDown() override {
    session.reset();
    service.reset();
    // The streams' loops leave the capture queue, and their X connections close, before the server goes.
    test::waitUntil(
        [&] { return std::none_of(streams.begin(), streams.end(), [](const auto& s) { return s->ticking(); }); }, 20s);
    streams.clear();
    XFixture::TearDown();
  }

  std::shared_ptr<RecordingBackend> backend = std::make_shared<RecordingBackend>();
  std::unique_ptr<MediaEngineService> service;
  std::string id;
  std::shared_ptr<ActiveSession> session;
  std::vector<std::shared_ptr<ScreenCaptureStream>> streams;  // every stream the session ran
};

// Fixed displays, no display watch: 1 and 2 are the left and right halves of the screen.
struct SessionFixture : ServiceFixture {
  void SetUp() override {
    XFixture::SetUp();
    fillRoot(d, 0xFF0000, 0, 0, 320, 360);    // display 1: left half, red
    fillRoot(d, 0x0000FF, 320, 0, 320, 360);  // display 2: right half, blue
    MediaEngineServiceOptions o;
    o.watchDisplays = false;
    o.captureDisplays = captureDisplays;
    startSession(std::move(o), 1);
  }

  // Display 3 is a monitor the screen no longer holds.
  CaptureDisplayLister captureDisplays = [] {
    return std::vector<CaptureDisplay>{{1, 0, 0, 320, 360}, {2, 320, 0, 320, 360}, {3, 1000, 0, 320, 360}};
  };
};

TEST_F(SessionFixture, DisplaySwitchThatCannotStartKeepsTheRunningStreamAndReportsTheError) {
  struct Case {
    uint32_t display;
    const char* error;
  };
  const Case cases[] = {{3, "The display is not part of the screen."}, {9, "Display not found."}};
  auto* running = session->capture().stream().get();
  int colour = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    try {
      run(service->switchSessionDisplay(id, c.display, std::nullopt, false, std::nullopt, std::nullopt));
      ADD_FAILURE() << "the switch succeeded";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
    EXPECT_EQ(session->capture().stream().get(), running);
    EXPECT_TRUE(session->capture().streamRunning(running));
    EXPECT_EQ(session->displayID(), 1u);
    EXPECT_EQ(session->capture().displayID(), 1u);
    // The old stream still captures: a change on display 1 reaches the encoder.
    const size_t before = backend->last->frames().size();
    const bool green = colour++ % 2 == 0;
    fillRoot(d, green ? 0x00FF00 : 0xFF0000, 0, 0, 320, 360);
    EXPECT_TRUE(backend->last->waitForLuma(green ? kGreen : kRed, before));
  }
  // A display that can start takes over, its first picture a keyframe.
  const size_t before = backend->last->frames().size();
  EXPECT_TRUE(run(service->switchSessionDisplay(id, 2, std::nullopt, false, std::nullopt, std::nullopt)));
  EXPECT_NE(session->capture().stream().get(), running);
  streams.push_back(session->capture().stream());
  EXPECT_EQ(session->displayID(), 2u);
  auto blue = backend->last->waitForLuma(kBlue, before);
  ASSERT_TRUE(blue);
  EXPECT_TRUE(backend->last->frames()[*blue].keyframe);
}

TEST_F(SessionFixture, FrameRateAndCursorChangesKeepTheStreamAndForceNoKeyframe) {
  auto* running = session->capture().stream().get();
  const size_t before = backend->last->frames().size();
  EXPECT_TRUE(run(service->updateSessionSettings(id, std::nullopt, false, 60, std::nullopt)));
  EXPECT_TRUE(run(service->updateSessionSettings(id, std::nullopt, false, std::nullopt, true)));
  EXPECT_EQ(session->capture().stream().get(), running) << "reconfigured, not replaced";
  EXPECT_EQ(running->config().fps, 60);
  EXPECT_TRUE(running->config().showCursor);
  fillRoot(d, 0x00FF00, 0, 0, 320, 360);
  ASSERT_TRUE(backend->last->waitForLuma(kGreen, before));
  const auto frames = backend->last->frames();
  for (size_t i = before; i < frames.size(); ++i) EXPECT_FALSE(frames[i].keyframe) << i;
  // The held picture is still there for a keyframe re-send.
  const size_t now = frames.size();
  session->capture().requestKeyframe();
  ASSERT_TRUE(pump([&] {
    const auto f = backend->last->frames();
    for (size_t i = now; i < f.size(); ++i)
      if (f[i].keyframe) return true;
    return false;
  }));
}

// A bitrate-only update takes its turn behind a display switch asked for before it, also while that switch
// still waits for an operation of the session under way: the switch's own bitrate settings cannot
// overwrite the newer ones.
TEST_F(SessionFixture, BitrateOnlyUpdateWaitsForTheDisplaySwitchBeforeIt) {
  auto& transport = *backend->last;
  transport.bitrateCaps.clear();
  auto gate = OnceSlot<bool>::make();
  bool earlier = false, switched = false, updated = false;
  std::function<asio::awaitable<void>()> underWay = [gate, &earlier]() -> asio::awaitable<void> {
    earlier = true;
    co_await gate->wait();
  };
  asio::co_spawn(ctx, session->serial().run<void>(std::move(underWay)), [](std::exception_ptr) {});
  ASSERT_TRUE(pump([&] { return earlier; }));
  asio::co_spawn(ctx, service->switchSessionDisplay(id, 2, 8, true, std::nullopt, std::nullopt),
                 [&](std::exception_ptr e, bool ok) { switched = !e && ok; });
  asio::co_spawn(ctx, service->updateSessionSettings(id, 3, true, std::nullopt, std::nullopt),
                 [&](std::exception_ptr e, bool ok) { updated = !e && ok; });
  ctx.restart();
  ctx.poll();  // everything that can run now
  EXPECT_FALSE(updated) << "applied at once, ahead of the switch";
  EXPECT_TRUE(transport.bitrateCaps.empty());
  gate->resume(true);
  ASSERT_TRUE(pump([&] { return switched && updated; }));
  streams.push_back(session->capture().stream());
  EXPECT_EQ(transport.bitrateCaps, (std::vector<int64_t>{8, 3})) << "the newer cap is the one that holds";
  EXPECT_EQ(session->displayID(), 2u);
}

// The viewer hears why its session ends just before the transport closes: the host's decision (a delete),
// or its display gone when the capture cannot come back.
TEST_F(SessionFixture, ViewerIsToldWhyTheHostEndsItsSessionBeforeTheTransportCloses) {
  auto& transport = *backend->last;
  service->removeSession(id);
  EXPECT_TRUE(transport.closed);
  EXPECT_EQ(transport.sent, (std::vector<std::string>{R"({"type":"session-ended","reason":"ended-by-host"})"}));
  EXPECT_EQ(service->sessionCount(), 0u);
}

struct GoneDisplayFixture : SessionFixture {
  void SetUp() override {
    // Display 1 disappears from the list once `gone` is set.
    captureDisplays = [this] {
      std::vector<CaptureDisplay> list = {{2, 320, 0, 320, 360}};
      if (!gone) list.insert(list.begin(), CaptureDisplay{1, 0, 0, 320, 360});
      return list;
    };
    SessionFixture::SetUp();
  }
  bool gone = false;
};

TEST_F(GoneDisplayFixture, ViewerIsToldItsDisplayWasRemovedWhenTheCaptureCannotComeBack) {
  auto& transport = *backend->last;
  gone = true;
  // As after a stop of the stream: the restart's attempts find no display, and the session ends.
  spawnTask(ctx.get_executor(), session->restartCapture(), "test restart");
  ASSERT_TRUE(pump([&] { return transport.closed; }));
  EXPECT_EQ(transport.sent, (std::vector<std::string>{R"({"type":"session-ended","reason":"display-removed"})"}));
  EXPECT_EQ(service->lastSessionError(), "The selected display is no longer available.");
}

// Sessions on a RandR monitor of the test's own on the Xvnc screen, watched as the host watches its displays.
struct DisplayEventsFixture : ServiceFixture {
  struct Rect {
    int x, y, w, h;
  };
  void SetUp() override {
    XFixture::SetUp();
    fillRoot(d, 0xFF0000, 0, 0, 320, 360);      // left half: red
    fillRoot(d, 0x00FF00, 320, 0, 320, 180);    // right half, top: green
    fillRoot(d, 0x0000FF, 320, 180, 320, 180);  // right half, bottom: blue
    monitor = XInternAtom(d, "MKTEST", False);
    placeMonitor({0, 0, 320, 360}, false);
    startSession({}, uint32_t(monitor));
  }
  // The test's monitor at `r`, in one step for every other client (the server refuses to replace a monitor in
  // place, so it is taken down and set again under a grab).
  void placeMonitor(Rect r, bool exists = true) {
    XGrabServer(d);
    if (exists) XRRDeleteMonitor(d, DefaultRootWindow(d), monitor);
    XRRMonitorInfo* m = XRRAllocateMonitor(d, 0);
    m->name = monitor;
    m->x = r.x, m->y = r.y, m->width = r.w, m->height = r.h;
    m->mwidth = r.w / 4, m->mheight = r.h / 4;
    XRRSetMonitor(d, DefaultRootWindow(d), m);
    XRRFreeMonitors(m);
    XUngrabServer(d);
    XSync(d, False);
  }

  Atom monitor = 0;
};

TEST_F(DisplayEventsFixture, MonitorThatMovesOrChangesItsModeKeepsItsStreamWhichFollowsIt) {
  auto* running = session->capture().stream().get();
  struct Step {
    const char* what;
    Rect to;
    int luma;
    int width, height;
  } steps[] = {{"moved right", {320, 0, 320, 360}, kBlue, 320, 360},
               {"smaller: a mode change", {320, 0, 320, 180}, kGreen, 320, 180},
               {"moved back, larger again", {0, 0, 320, 360}, kRed, 320, 360}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    const size_t before = backend->last->frames().size();
    placeMonitor(step.to);
    // The picture follows, at its new size once the watcher's refresh has given the stream its output size.
    ASSERT_TRUE(pump([&] {
      const auto f = backend->last->frames();
      return !f.empty() && f.back().width == step.width && f.back().height == step.height &&
             std::abs(f.back().luma - step.luma) <= 3;
    })) << backend->last->frames().back().width << "x" << backend->last->frames().back().height;
    const auto frames = backend->last->frames();
    for (size_t i = before; i < frames.size(); ++i) EXPECT_FALSE(frames[i].keyframe) << "frame " << i;
  }
  EXPECT_EQ(session->capture().stream().get(), running) << "followed, not replaced";
  EXPECT_TRUE(running->ticking());
  EXPECT_EQ(session->captureRestarts(), 0u);
  EXPECT_EQ(service->sessionCount(), 1u);
}

TEST_F(DisplayEventsFixture, ScreenWakeRestartsTheCapture) {
  auto* running = session->capture().stream().get();
  for (const char* arg : {"activate", "reset"})
    ASSERT_EQ(runProcess({.argv = {"xset", "-display", x.name(), "s", arg}}).exitStatus, 0);
  ASSERT_TRUE(pump([&] { return session->captureRestarts() == 1; }));
  EXPECT_NE(session->capture().stream().get(), running);
  streams.push_back(session->capture().stream());
  const size_t before = backend->last->frames().size();
  fillRoot(d, 0x00FF00, 0, 0, 320, 360);
  EXPECT_TRUE(backend->last->waitForLuma(kGreen, before)) << "the new stream captures";
}

}  // namespace
