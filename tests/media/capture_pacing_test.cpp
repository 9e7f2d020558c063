// Capture frame pacing in virtual time: the capture's tick schedule, submission time stamps, the settle schedule
// after motion stops, drop re-sends and their budget, idle re-sends before "video-ready", keyframe requests and
// the clearing forms.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <string>
#include <vector>

#include "media/capture_pacing.h"
#include "test_support.h"

namespace {

using namespace mk;
constexpr int64_t kMs = 1'000'000;

struct Submission {
  int64_t at;  // clock time of the submission
  int64_t ts;
  bool keyframe;
  const Nv12Buffer* picture;
  bool settleFlag;  // the last post-stop flag the encoder heard
};

struct Fixture {
  asio::io_context ctx;
  VirtualClock clock;
  std::vector<Submission> subs;
  std::vector<bool> settleCalls;
  bool settle = false;
  int stream = 0;  // its address is the stream identity
  std::shared_ptr<CapturePacing> pacing;

  explicit Fixture(int fps = 60) {
    PacingTarget target;
    target.encode = [this](const std::shared_ptr<Nv12Buffer>& p, int64_t ts, bool k) {
      subs.push_back({now(), ts, k, p.get(), settle});
    };
    target.setPostStopSettle = [this](bool v) {
      settle = v;
      settleCalls.push_back(v);
    };
    pacing = CapturePacing::create(ctx.get_executor(), clock, target, fps);
    pacing->setActiveStream(&stream);
  }
  int64_t now() const { return static_cast<int64_t>(clock.nowNs()); }
  void poll() {
    ctx.restart();
    ctx.poll();
  }
  // Moves virtual time to `t`, running every timer due on the way.
  void advanceTo(int64_t t) {
    poll();
    for (;;) {
      const uint64_t next = clock.nextDeadlineNs();
      if (next == 0 || int64_t(next) > t) break;
      clock.advance(Nanos(int64_t(next) - now()));
      poll();
    }
    if (t > now()) clock.advance(Nanos(t - now()));
    poll();
  }
  void advanceBy(int64_t d) { advanceTo(now() + d); }
  std::shared_ptr<Nv12Buffer> content(int64_t presentation = -1) {
    auto p = std::make_shared<Nv12Buffer>();
    CaptureSample s;
    s.status = CaptureFrameStatus::complete;
    s.presentationNs = presentation < 0 ? now() : presentation;
    s.picture = p;
    pacing->handleSample(&stream, s);
    return p;
  }
  void tick(CaptureFrameStatus status, int64_t presentation = -1) {
    CaptureSample s;
    s.status = status;
    s.presentationNs = presentation < 0 ? now() : presentation;
    pacing->handleSample(&stream, s);
  }
  // Content every `intervalNs` for `count` pictures, ending now.
  std::shared_ptr<Nv12Buffer> motion(int count, int64_t intervalNs) {
    std::shared_ptr<Nv12Buffer> last;
    for (int i = 0; i < count; ++i) {
      if (i) advanceBy(intervalNs);
      last = content();
    }
    return last;
  }
};

TEST(CaptureDeadlines, TicksKeepToTheGridWithoutDriftWhileTheWorkFitsTheInterval) {
  struct Case {
    int fps;
    int64_t workNs;  // time each tick's work takes
  };
  const Case cases[] = {{30, 25 * kMs}, {60, 12 * kMs}, {60, 0}, {90, 11 * kMs}, {120, 8 * kMs}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fps);
    const int64_t start = 7'000 * kMs;
    CaptureDeadlines d(c.fps, start);
    int64_t next = start;
    for (int i = 0; i < c.fps * 60; ++i) next = d.advance(next + c.workNs);
    // A minute of ticks ends exactly a minute later, though 10^9 / fps is not a whole number of ns.
    EXPECT_EQ(next, start + 60'000 * kMs);
  }
}

TEST(CaptureDeadlines, AStallGivesOneTickAtOnceAndNoCatchUpBurst) {
  const int64_t start = 7'000 * kMs;
  CaptureDeadlines d(30, start);
  int64_t t = d.advance(start + 5 * kMs);  // the tick at 0 took 5 ms
  ASSERT_EQ(t, start + 33'333'333);
  // The tick at 33 ms stalls for 200 ms: six deadlines are gone. The next tick comes at once, then the grid
  // starts again from there: four ticks in the next 100 ms, not the missed ones in a row.
  const int64_t stallEnd = t + 200 * kMs;
  std::vector<int64_t> ticks{d.advance(stallEnd)};
  while (ticks.size() < 4) ticks.push_back(d.advance(ticks.back() + kMs));
  EXPECT_EQ(ticks, (std::vector<int64_t>{stallEnd, stallEnd + 33'333'333, stallEnd + 66'666'666, stallEnd + 100'000'000}));
  // Work a little over the interval: ticks follow each other as fast as the work allows, never faster.
  int64_t now = ticks.back();
  for (int i = 0; i < 5; ++i) {
    const int64_t done = now + 40 * kMs;
    EXPECT_EQ(d.advance(done), done);
    now = done;
  }
}

TEST(CaptureDeadlines, ANewRateStartsTheGridAtTheCurrentDeadline) {
  const int64_t start = 7'000 * kMs;
  CaptureDeadlines d(30, start);
  const int64_t second = d.advance(start);
  d.setFrameRate(60);
  EXPECT_EQ(d.current(), second);
  EXPECT_EQ(d.advance(second), second + 16'666'666);
  EXPECT_EQ(d.advance(second), second + 33'333'333);
  d.setFrameRate(60);  // the same rate changes nothing
  EXPECT_EQ(d.advance(second), second + 50'000'000);
}

TEST(CapturePacing, SubmittedTimeStampsStrictlyIncreaseAtLeastOneMillisecondApart) {
  struct Case {
    const char* name;
    std::vector<int64_t> presentation;
    std::vector<int64_t> submitted;
  };
  const int64_t b = 5'000 * kMs;
  const Case cases[] = {
      {"same time twice", {b, b}, {b, b + kMs}},
      {"closer than a millisecond", {b, b + 300'000, b + 600'000}, {b, b + kMs, b + 2 * kMs}},
      {"going backwards", {b, b - 10 * kMs, b + 5 * kMs}, {b, b + kMs, b + 5 * kMs}},
      {"ordinary spacing", {b, b + 16 * kMs, b + 33 * kMs}, {b, b + 16 * kMs, b + 33 * kMs}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    for (int64_t t : c.presentation) f.content(t);
    std::vector<int64_t> got;
    for (const auto& s : f.subs) got.push_back(s.ts);
    EXPECT_EQ(got, c.submitted);
  }
}

TEST(CapturePacing, SettleResendsAfterMotionStops) {
  struct Case {
    const char* name;
    int fps;
    int64_t intervalNs;
    int settleDelayMs;
  };
  const Case cases[] = {
      {"60 fps", 60, 16'666'667, 46},
      {"30 fps", 30, 33'333'333, 80},
      {"motion slower than the interval window", 60, 100 * kMs, 46},
      {"15 fps at 60 ms", 15, 60 * kMs, 146},
  };
  const int gaps[] = {35, 45, 55, 65, 80, 95, 110, 120};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.pacing->setFrameRate(c.fps);
    auto last = f.motion(5, c.intervalNs);
    EXPECT_EQ(f.pacing->settleDelayMs(), c.settleDelayMs);
    const int64_t stop = f.now();
    f.subs.clear();
    f.advanceBy(3'000 * kMs);
    ASSERT_EQ(f.subs.size(), 9u);
    int64_t expected = stop + c.settleDelayMs * kMs;
    for (size_t i = 0; i < f.subs.size(); ++i) {
      SCOPED_TRACE(i);
      if (i) expected += gaps[i - 1] * kMs;
      EXPECT_EQ(f.subs[i].at, expected);
      EXPECT_EQ(f.subs[i].ts, expected);
      EXPECT_EQ(f.subs[i].picture, last.get());
      EXPECT_FALSE(f.subs[i].keyframe);
      EXPECT_TRUE(f.subs[i].settleFlag) << "the encoder hears these are re-sends";
    }
    EXPECT_EQ(f.pacing->settleFramesRemaining(), 0);
    // New content ends the post-stop phase.
    f.content();
    EXPECT_FALSE(f.settle);
    EXPECT_FALSE(f.pacing->inPostStopPhase());
  }
}

TEST(CapturePacing, LoneContentPictureIsNotMotion) {
  Fixture f;
  f.content();
  f.advanceBy(1'000 * kMs);
  f.content();
  EXPECT_EQ(f.pacing->settleDelayMs(), 30);
  f.advanceBy(2'000 * kMs);
  EXPECT_EQ(f.subs.size(), 2u) << "no settle re-sends";
  // A drop notice re-sends after the 30 ms settle delay, as a still re-send.
  f.pacing->scheduleDropRetry();
  f.poll();
  const int64_t asked = f.now();
  f.advanceBy(100 * kMs);
  ASSERT_EQ(f.subs.size(), 3u);
  EXPECT_EQ(f.subs[2].at, asked + 30 * kMs);
  EXPECT_TRUE(f.subs[2].settleFlag);
}

TEST(CapturePacing, DropNoticeDuringSettlingResendsAfterFourMsAndKeepsTheSchedule) {
  Fixture f;
  f.motion(5, 16'666'667);
  const int64_t stop = f.now();
  f.subs.clear();
  // Three settle re-sends: at 46, 81 and 126 ms.
  f.advanceTo(stop + 126 * kMs);
  ASSERT_EQ(f.subs.size(), 3u);
  EXPECT_EQ(f.pacing->settleFramesRemaining(), 6);
  f.advanceBy(10 * kMs);
  f.pacing->scheduleDropRetry();
  f.poll();
  const int64_t asked = f.now();
  f.advanceBy(3'000 * kMs);
  ASSERT_EQ(f.subs.size(), 10u);
  EXPECT_EQ(f.subs[3].at, asked + 4 * kMs);
  // The schedule goes on at the same step: 55, 65, 80, 95, 110, 120 ms after the drop re-send.
  int64_t t = asked + 4 * kMs;
  const int rest[] = {55, 65, 80, 95, 110, 120};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(f.subs[4 + i].at, t += rest[i] * kMs) << i;
}

TEST(CapturePacing, DropResendRightAfterMotionStartsThePostStopPhase) {
  Fixture f;
  f.motion(5, 16'666'667);
  f.pacing->scheduleDropRetry();
  f.poll();
  const int64_t asked = f.now();
  f.subs.clear();
  // The re-send follows the settle delay (46 ms) in place of the first settle re-send, as a still re-send, and
  // the settle schedule starts over from its count.
  f.advanceTo(asked + 46 * kMs);
  ASSERT_EQ(f.subs.size(), 1u);
  EXPECT_TRUE(f.subs[0].settleFlag);
  EXPECT_TRUE(f.pacing->inPostStopPhase());
  EXPECT_EQ(f.pacing->settleFramesRemaining(), 9);
  f.advanceBy(3'000 * kMs);
  EXPECT_EQ(f.subs.size(), 10u);
}

TEST(CapturePacing, DropResendBudget) {
  Fixture f;
  f.content();
  for (int i = 0; i < CapturePacing::kDropBudget; ++i) f.pacing->scheduleDropRetry();
  f.poll();
  EXPECT_EQ(f.pacing->dropRetriesRemaining(), 0);
  f.advanceBy(100 * kMs);
  ASSERT_EQ(f.subs.size(), 2u) << "each notice replaces the pending re-send";
  f.pacing->scheduleDropRetry();  // the 97th
  f.poll();
  f.advanceBy(100 * kMs);
  EXPECT_EQ(f.subs.size(), 2u);
  // A keyframe request renews the budget.
  f.pacing->requestKeyframe();
  f.poll();
  ASSERT_EQ(f.subs.size(), 3u);
  EXPECT_TRUE(f.subs[2].keyframe);
  EXPECT_EQ(f.pacing->dropRetriesRemaining(), CapturePacing::kDropBudget);
  f.pacing->scheduleDropRetry();
  f.poll();
  f.advanceBy(100 * kMs);
  EXPECT_EQ(f.subs.size(), 4u);
  // So does new content.
  Fixture g;
  g.content();
  for (int i = 0; i < 10; ++i) g.pacing->scheduleDropRetry();
  g.poll();
  g.content();
  EXPECT_EQ(g.pacing->dropRetriesRemaining(), CapturePacing::kDropBudget);
}

TEST(CapturePacing, IdleTicksResendTheFirstPictureUntilVideoReady) {
  struct Case {
    const char* name;
    int contentCount;    // content pictures with one presentation time (each pushes the submission 1 ms on)
    int64_t idleAfterNs;  // idle tick this long after that presentation time
    bool videoReady;
    bool resend;
  };
  const Case cases[] = {
      {"250 ms after", 1, 250 * kMs, false, true},
      {"just under 250 ms", 1, 250 * kMs - 1, false, false},
      {"after video-ready", 1, 2'000 * kMs, true, false},
      {"last submission ahead of the tick", 5, 1 * kMs, false, false},
      {"250 ms after a submission that ran ahead", 5, 254 * kMs, false, true},
      {"just under 250 ms after it", 5, 254 * kMs - 1, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const int64_t t0 = f.now();
    std::shared_ptr<Nv12Buffer> first;
    for (int i = 0; i < c.contentCount; ++i) first = f.content(t0);
    if (c.videoReady) f.pacing->endFirstPictureHold();
    f.poll();
    const size_t before = f.subs.size();
    f.tick(CaptureFrameStatus::idle, t0 + c.idleAfterNs);
    ASSERT_EQ(f.subs.size(), before + (c.resend ? 1 : 0));
    if (c.resend) {
      EXPECT_EQ(f.subs.back().picture, first.get());
      EXPECT_EQ(f.subs.back().ts, t0 + c.idleAfterNs);
    }
  }
}

TEST(CapturePacing, KeyframeRequestsAndClearing) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> before;  // after one content picture unless said otherwise
    bool resends;
  };
  const Case cases[] = {
      {"after content", [](Fixture&) {}, true},
      {"blank stream", [](Fixture& f) { f.tick(CaptureFrameStatus::stopped); }, false},
      {"session close", [](Fixture& f) { f.pacing->clearFrameState(); }, false},
      {"capture restart", [](Fixture& f) { f.pacing->clearForRestart(); }, false},
      {"display switch", [](Fixture& f) { f.pacing->clearForDisplaySwitch(30); }, false},
      {"frame-rate change", [](Fixture& f) { f.pacing->setFrameRate(30); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto p = f.content();
    c.before(f);
    f.poll();
    f.settle = true;  // as if the encoder had heard of a still screen
    const size_t before = f.subs.size();
    f.pacing->requestKeyframe();
    f.poll();
    ASSERT_EQ(f.subs.size(), before + (c.resends ? 1 : 0));
    if (c.resends) {
      EXPECT_TRUE(f.subs.back().keyframe);
      EXPECT_EQ(f.subs.back().picture, p.get());
      EXPECT_FALSE(f.subs.back().settleFlag) << "a keyframe re-send is not a still re-send";
    }
  }
  // Before any content a request does nothing.
  Fixture f;
  f.pacing->requestKeyframe();
  f.poll();
  EXPECT_TRUE(f.subs.empty());
}

TEST(CapturePacing, RestartAndDisplaySwitchMakeTheNextPictureAKeyframe) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> clear;
    int settleDelayAfterMotion;
  };
  const Case cases[] = {
      {"capture restart", [](Fixture& f) { f.pacing->clearForRestart(); }, 46},
      {"display switch to 30 fps", [](Fixture& f) { f.pacing->clearForDisplaySwitch(30); }, 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.motion(5, 16'666'667);
    c.clear(f);
    f.subs.clear();
    f.advanceBy(2'000 * kMs);
    EXPECT_TRUE(f.subs.empty()) << "no settle re-sends of a cleared picture";
    f.content();
    ASSERT_EQ(f.subs.size(), 1u);
    EXPECT_TRUE(f.subs[0].keyframe);
    f.advanceBy(16'666'667);
    f.content();
    f.advanceBy(16'666'667);
    f.content();
    EXPECT_FALSE(f.subs.back().keyframe);
    EXPECT_EQ(f.pacing->settleDelayMs(), c.settleDelayAfterMotion);
  }
}

TEST(CapturePacing, SamplesOfOtherStreamsAndTimersOfAGoneCaptureDoNothing) {
  Fixture f;
  int other = 0;
  CaptureSample s;
  s.status = CaptureFrameStatus::complete;
  s.presentationNs = f.now();
  s.picture = std::make_shared<Nv12Buffer>();
  f.pacing->handleSample(&other, s);
  f.pacing->handleSample(nullptr, s);
  EXPECT_TRUE(f.subs.empty());
  EXPECT_FALSE(f.pacing->hasLastPicture());
  // Settle timers armed, then the capture goes away.
  f.motion(5, 16'666'667);
  f.subs.clear();
  f.pacing.reset();
  f.advanceBy(2'000 * kMs);
  EXPECT_TRUE(f.subs.empty());
}

}  // namespace
