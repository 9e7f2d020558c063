// The per-picture decisions of the encoder session against a recording encoder (frame rates, rates, limits,
// durations, keyframes, drops), the engine-side gates, and the whole path with real x264 and x265 decoded by
// libavcodec.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "av_test_support.h"
#include "media/video_encoder_session.h"
#include "test_support.h"

namespace {

using namespace mk;
using namespace mk::codec;
using mk::test::Decoder;
using mk::test::Picture;

// Records every control call and answers each picture as told.
struct FakeEncoder : VideoEncoder {
  // Answer for one picture: code yields data, drop sets the dropped flag, fail gives status -1,
  // nothing calls the handler with no data and no flag, and refuse makes encode return false
  // without calling the handler.
  enum class Answer { code, drop, fail, nothing, refuse };
  struct Submission {
    int64_t pts, duration;
    bool forced;
    uint64_t frameRef;
  };
  // Outlives the single encoders, so a test can still read the calls made to one that the session
  // has since replaced or closed.
  struct Shared {
    // Encoders that exist right now. The constructor adds and the destructor removes, so its size
    // shows whether the session let go of an old one.
    std::vector<FakeEncoder*> live;
    std::vector<VideoEncoderConfig> configs;
    std::vector<int> expectedFps, averageBitRate, dataRateLimit;
    std::vector<Submission> submissions;
    // Holds for one picture only: encode sets it back to code before answering, so a test sets it
    // right before the picture it is meant for.
    Answer next = Answer::code;
    bool lowLatency = false;
    // A length prefix of 2 and two bytes. Forced and ordinary pictures get the same data, so only
    // the keyframe flag and the parameter sets tell them apart.
    std::vector<uint8_t> payload{0, 0, 0, 2, 0x65, 0x88};
    ParameterSets sets{{}, {0x67, 1, 2}, {0x68, 3}};
  };
  FakeEncoder(Shared& s, VideoEncoderConfig c, EncoderOutputHandler h) : shared(s), config(c), handler(std::move(h)) {
    shared.live.push_back(this);
  }
  ~FakeEncoder() override { std::erase(shared.live, this); }
  std::string implementationName() const override { return "fake"; }
  bool isHardware() const override { return false; }
  bool lowLatencyRateControl() const override { return shared.lowLatency; }
  VideoCodec codec() const override { return config.codec; }
  void setExpectedFrameRate(int fps) override { shared.expectedFps.push_back(fps); }
  void setAverageBitRate(int bps) override { shared.averageBitRate.push_back(bps); }
  // The bytes are per window of half a second, checked here so that the tests can compare byte
  // counts alone.
  void setDataRateLimit(int bytes, double window) override {
    EXPECT_EQ(window, 0.5);
    shared.dataRateLimit.push_back(bytes);
  }
  bool encode(const Nv12ConstView& p, int64_t pts, int64_t duration, bool forced, uint64_t ref) override {
    // Recorded before the answer is chosen, so a refused picture counts as a submission too.
    shared.submissions.push_back({pts, duration, forced, ref});
    const Answer a = shared.next;
    shared.next = Answer::code;
    if (a == Answer::refuse) return false;
    EncoderOutput o;
    o.frameRef = ref;
    o.ptsNs = pts;
    if (a == Answer::fail) o.status = -1;
    if (a == Answer::drop) o.dropped = true;
    if (a == Answer::code) {
      o.keyframe = forced;
      o.data = shared.payload.data();
      o.length = shared.payload.size();
      // A pointer into shared, given with forced pictures only. An ordinary picture has none, and
      // its frame should reach the sink with empty sets.
      o.parameterSets = forced ? &shared.sets : nullptr;
    }
    // Runs inside encode, so the session has dealt with the output by the time its own encode call
    // returns and the tests need no waiting.
    handler(o);
    return true;
  }
  Shared& shared;
  VideoEncoderConfig config;
  EncoderOutputHandler handler;
};

// Owned copies of what the sink was given, so frames can be compared or decoded after the sink
// call has returned.
struct Sent {
  uint32_t codec, rtp, keyframe;
  std::vector<uint8_t> data, vps, sps, pps;
};

// The factory and the sink capture this, so a Fixture has to stay where it was built. Members are
// destroyed in reverse order: the session goes first, while the clock and the shared record that
// its encoders write to still exist.
struct Fixture {
  VirtualClock clock;
  FakeEncoder::Shared fake;
  std::vector<Sent> sent;
  // What the sink tells the session: 0 means the transport did not take the frame, 1 that it did.
  int sinkAnswer = 1;
  bool failCreation = false;
  std::shared_ptr<VideoEncoderSession> session = VideoEncoderSession::create(
      clock, [this](const VideoEncoderConfig& c, EncoderOutputHandler h, std::string* error) -> std::unique_ptr<VideoEncoder> {
        // Read at each creation, so a test can make the factory fail for a while and then let it
        // succeed.
        if (failCreation) {
          *error = "No encoder here.";
          return nullptr;
        }
        fake.configs.push_back(c);
        return std::make_unique<FakeEncoder>(fake, c, std::move(h));
      });
  // The order here is target, frame rate, cap, while applyNegotiation takes frame rate, cap,
  // target. All are plain ints, so a swap would compile without a word.
  Fixture(int target = 4'000'000, int fps = 30, int cap = 25'000'000) {
    session->applyNegotiation(VideoCodec::h264, {H264Profile::high, 50}, fps, cap, target);
    session->setFrameSink([this](const EncodedVideoFrame& f) {
      // A null pointer becomes an empty vector, which is how the tests see that a parameter set
      // was not sent.
      auto bytes = [](const uint8_t* p, uint64_t n) { return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>(); };
      // Recorded whatever sinkAnswer is, so sent also holds frames the transport did not take.
      sent.push_back({f.codec, f.rtpTimestamp, f.keyframe, bytes(f.data, f.length), bytes(f.vps, f.vpsLength),
                      bytes(f.sps, f.spsLength), bytes(f.pps, f.ppsLength)});
      EXPECT_EQ(f.lengthPrefixed, 1u);
      return sinkAnswer;
    });
  }
  void encode(int w, int h, int64_t pts, bool force = false) {
    Nv12ConstView v;
    v.width = w, v.height = h;  // the fake never reads the planes
    session->encode(v, pts, force);
  }
  // Leaves configs and live alone, since those count encoders over the whole test and not the
  // calls for one picture.
  void clearCalls() {
    fake.expectedFps.clear();
    fake.averageBitRate.clear();
    fake.dataRateLimit.clear();
    fake.submissions.clear();
  }
};

constexpr int64_t kT0 = 5'000'000'000;

TEST(VideoEncoderSession, PerPictureFrameRateAndRateDecisions) {
  struct Case {
    const char* name;
    int w, h;
    int estimate;  // the engine's target before the picture
    int cap;
    bool settle, force, dropOutstanding;
    int expectedFps;  // 0: the expected frame rate is not touched
    // In bits per second. An ordinary picture gets 80 % of the target: 4,000,000 gives 3,200,000.
    // At 300,000 that would be 240,000, so the floor of 300,000 holds.
    int averageBitRate;
    // Bytes per half second. An ordinary picture may use 1.5 times its rate: 3,200,000 bit/s is
    // 200,000 bytes in half a second, so 300,000. At 300,000 bit/s this would be 28,125, and the
    // floor of 30,000 applies.
    int limitBytes;
  };
  // Still re-sends, and keyframes that also lower the expected frame rate, get the full target and
  // twice the half second's bytes: 2,500,000 bit/s is 156,250 bytes, so 312,500. A still picture's
  // target is first raised to a floor for its size, then cut to the cap: 1,500,000 at 1080p
  // becomes 2,500,000, or 2,000,000 under a cap of 2,000,000.
  const Case cases[] = {
      {"still re-send 1080p at 1.5 Mbit/s", 1920, 1080, 1'500'000, 25'000'000, true, false, false, 5, 2'500'000, 312'500},
      {"still re-send under a lower cap", 1920, 1080, 1'500'000, 2'000'000, true, false, false, 5, 2'000'000, 250'000},
      {"still re-send 1440p takes the middle floor", 2560, 1440, 1'500'000, 25'000'000, true, false, false, 5, 3'500'000, 437'500},
      {"still re-send 4K at 5 Mbit/s", 3840, 2160, 5'000'000, 25'000'000, true, false, false, 6, 5'000'000, 625'000},
      {"still re-send 1080p at 4 Mbit/s has no cap", 1920, 1080, 4'000'000, 25'000'000, true, false, false, 0, 4'000'000, 500'000},
      {"forced keyframe at 1 Mbit/s", 1280, 720, 1'000'000, 25'000'000, false, true, false, 6, 1'000'000, 125'000},
      {"keyframe at 2.5 Mbit/s after a dropped keyframe", 1280, 720, 2'500'000, 25'000'000, false, true, true, 12, 2'500'000, 312'500},
      {"keyframe at 2.5 Mbit/s, no drops, no settle", 1280, 720, 2'500'000, 25'000'000, false, true, false, 0, 2'000'000, 187'500},
      {"keyframe during settle", 1280, 720, 2'500'000, 25'000'000, true, true, false, 12, 2'500'000, 312'500},
      {"ordinary picture at 4 Mbit/s", 1280, 720, 4'000'000, 25'000'000, false, false, false, 0, 3'200'000, 300'000},
      {"ordinary picture at a tiny rate keeps the floors", 640, 360, 300'000, 25'000'000, false, false, false, 0, 300'000, 30'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(4'000'000, 30, c.cap);
    // Uses up the keyframe that the negotiation asks for. Otherwise the measured picture would be
    // forced in every case.
    f.encode(c.w, c.h, kT0);  // creates the session; the negotiation's keyframe
    ASSERT_EQ(f.fake.submissions.size(), 1u);
    EXPECT_TRUE(f.fake.submissions[0].forced);
    if (c.dropOutstanding) {
      f.fake.next = FakeEncoder::Answer::drop;
      f.encode(c.w, c.h, kT0 + 40'000'000, true);
      EXPECT_TRUE(f.session->pendingKeyFrame()) << "a dropped forced keyframe is tried again";
    }
    // Drops the calls made for the earlier pictures, so the lists below hold those of the measured
    // picture alone.
    f.clearCalls();
    // Leaves a rate pending, so the next picture sets rate and limit again even when they match
    // what the encoder has, as in the ordinary case at 4 Mbit/s.
    f.session->handleTargetBitrate(c.estimate);
    f.session->setPostStopSettle(c.settle);
    f.encode(c.w, c.h, kT0 + 100'000'000, c.force);
    ASSERT_EQ(f.fake.submissions.size(), 1u);
    // A keyframe the encoder dropped is still owed, so it is forced here with or without a new
    // request.
    EXPECT_EQ(f.fake.submissions[0].forced, c.force || c.dropOutstanding);
    // The lowest bit of frameRef carries the forced flag through the encoder and back.
    EXPECT_EQ(f.fake.submissions[0].frameRef & 1, f.fake.submissions[0].forced ? 1u : 0u);
    EXPECT_EQ(f.fake.expectedFps, c.expectedFps ? std::vector<int>{c.expectedFps} : std::vector<int>{});
    EXPECT_EQ(f.fake.averageBitRate, std::vector<int>{c.averageBitRate});
    EXPECT_EQ(f.fake.dataRateLimit, std::vector<int>{c.limitBytes});
    // The picture has taken the pending rate, so the one after it has nothing new to apply.
    EXPECT_FALSE(f.session->pendingBitrateBps());
  }
}

TEST(VideoEncoderSession, SessionCreationSettingsAndReuse) {
  struct Case {
    VideoCodec codec;
    int w, h;
    int maxFrameDelay;
  };
  // The frame delay is 1 only for HEVC at 3840x2160. The same codec at 2560x1440 and the same size
  // in H.264 both keep 0, so codec and size count together.
  const Case cases[] = {{VideoCodec::h264, 3840, 2160, 0}, {VideoCodec::hevc, 2560, 1440, 0}, {VideoCodec::hevc, 3840, 2160, 1}};
  for (const auto& c : cases) {
    Fixture f;
    // Replaces the fixture's own negotiation. No picture has been encoded yet, so the one encoder
    // is created with these values.
    f.session->applyNegotiation(c.codec, {H264Profile::high, 51}, 60, 25'000'000, 4'000'000);
    f.encode(c.w, c.h, kT0);
    f.encode(c.w, c.h, kT0 + 16'000'000);
    ASSERT_EQ(f.fake.configs.size(), 1u) << "one compression session per size";
    const auto& cfg = f.fake.configs[0];
    EXPECT_EQ(cfg.codec, c.codec);
    EXPECT_EQ(cfg.expectedFps, 60);
    // At 60 fps, 7200 pictures are 120 s, so this limit is reached before the one of 240 s.
    EXPECT_EQ(cfg.maxKeyFrameInterval, 7200);
    EXPECT_EQ(cfg.maxKeyFrameIntervalSeconds, 240);
    EXPECT_EQ(cfg.maxFrameDelayCount, c.maxFrameDelay);
    EXPECT_EQ(cfg.maxQp, 51);
    EXPECT_EQ(cfg.profileLevel.levelIdc, 51);
    // The target at creation: 80 % of 4 Mbit/s, with its data-rate limit.
    EXPECT_EQ(f.fake.averageBitRate, std::vector<int>{3'200'000});
    EXPECT_EQ(f.fake.dataRateLimit, std::vector<int>{300'000});
    ASSERT_EQ(f.sent.size(), 2u);
    EXPECT_EQ(f.sent[0].codec, c.codec == VideoCodec::hevc ? 1u : 0u);
    const auto stats = f.session->stats();
    EXPECT_EQ(stats.width, c.w);
    EXPECT_EQ(stats.height, c.h);
    EXPECT_EQ(stats.encoderImplementation, "fake");
    EXPECT_EQ(stats.framesEncoded, 2);
  }
  // With the encoder's own low-latency rate control no data-rate limit is set.
  Fixture f;
  f.fake.lowLatency = true;
  f.encode(640, 360, kT0);
  EXPECT_EQ(f.fake.averageBitRate, std::vector<int>{3'200'000});
  EXPECT_TRUE(f.fake.dataRateLimit.empty());
}

TEST(VideoEncoderSession, PictureDurations) {
  // 30 fps: T = 33,333,333 ns; normal pictures last T..2T, still re-sends up to 250 ms.
  struct Step {
    int64_t offsetNs;
    bool settle;
    int64_t duration;
  };
  // The gap is measured from the latest time seen. After 1,040 ms the step back to 1,000 ms must
  // not move that time: 1,050 ms is then 10 ms on and lasts T. Had it moved, the gap would be 50
  // ms and the duration 50,000,000.
  const Step steps[] = {
      {0, false, 33'333'333},            // first picture: T
      {10'000'000, false, 33'333'333},   // closer than T: T
      {60'000'000, false, 50'000'000},   // the gap
      {500'000'000, false, 66'666'666},  // long gap, normal: 2T
      {1'000'000'000, true, 250'000'000},
      {1'040'000'000, true, 40'000'000},
      {1'000'000'000, false, 33'333'333},  // a time behind the last: T, and the last time stays
      {1'050'000'000, false, 33'333'333},
  };
  Fixture f;
  f.encode(640, 360, kT0);  // negotiation's keyframe, then the steps start fresh on a new size
  for (const auto& s : steps) {
    SCOPED_TRACE(s.offsetNs);
    f.fake.submissions.clear();
    f.session->setPostStopSettle(s.settle);
    // The first step changes the size, which clears the last time. Without that, the gap of 10 s
    // since the picture above would give 2T and not T.
    f.encode(1280, 720, kT0 + 10'000'000'000 + s.offsetNs);
    ASSERT_EQ(f.fake.submissions.size(), 1u);
    EXPECT_EQ(f.fake.submissions[0].duration, s.duration);
    EXPECT_EQ(f.fake.submissions[0].pts, kT0 + 10'000'000'000 + s.offsetNs);
  }
}

TEST(VideoEncoderSession, KeyframeNeedFromHandoffDropsAndFailures) {
  // Until the transport takes video every picture is a forced keyframe; the first frame it takes is one.
  {
    Fixture f;
    f.sinkAnswer = 0;
    for (int i = 0; i < 3; ++i) f.encode(640, 360, kT0 + i * 33'000'000);
    f.sinkAnswer = 1;
    // Still forced, because the frame before it was not taken. Once this one is taken the need is
    // met, and the next picture is ordinary.
    f.encode(640, 360, kT0 + 3 * 33'000'000);
    f.encode(640, 360, kT0 + 4 * 33'000'000);
    ASSERT_EQ(f.fake.submissions.size(), 5u);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(f.fake.submissions[i].forced) << i;
    EXPECT_FALSE(f.fake.submissions[4].forced);
    // The sink was offered all five frames, though it took just the last two.
    ASSERT_EQ(f.sent.size(), 5u);
    EXPECT_EQ(f.sent[3].keyframe, 1u);
    EXPECT_EQ(f.sent[3].sps, f.fake.sets.sps);
    EXPECT_EQ(f.sent[3].pps, f.fake.sets.pps);
    EXPECT_TRUE(f.sent[3].vps.empty());
    EXPECT_EQ(f.sent[4].keyframe, 0u);
    EXPECT_TRUE(f.sent[4].sps.empty());
    EXPECT_EQ(f.session->stats().framesEncoded, 2) << "only frames the transport took count";
  }
  struct Case {
    const char* name;
    FakeEncoder::Answer answer;
    bool forced;
    bool keyframeNext;
    int droppedNotices;
  };
  // An error or a missing output makes the next picture a keyframe. A dropped or refused picture
  // does so only if it was itself a forced keyframe, since that need is still unmet. The notice
  // goes out for drops alone.
  const Case cases[] = {
      {"encoder error", FakeEncoder::Answer::fail, false, true, 0},
      {"no output", FakeEncoder::Answer::nothing, false, true, 0},
      {"dropped ordinary picture", FakeEncoder::Answer::drop, false, false, 1},
      {"dropped forced keyframe", FakeEncoder::Answer::drop, true, true, 1},
      {"refused keyframe submission", FakeEncoder::Answer::refuse, true, true, 0},
      {"refused ordinary submission", FakeEncoder::Answer::refuse, false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    int notices = 0;
    f.session->setOnFrameDropped([&] { ++notices; });
    // Meets the negotiation's keyframe first, so a forced third picture can come only from the
    // answer to the second.
    f.encode(640, 360, kT0);
    f.fake.next = c.answer;
    f.encode(640, 360, kT0 + 33'000'000, c.forced);
    EXPECT_EQ(notices, c.droppedNotices);
    f.encode(640, 360, kT0 + 66'000'000);
    EXPECT_EQ(f.fake.submissions.back().forced, c.keyframeNext);
  }
}

TEST(VideoEncoderSession, ReplacedOrClosedCompressionSessionOutputsAreIgnored) {
  Fixture f;
  f.encode(640, 360, kT0);
  ASSERT_EQ(f.fake.live.size(), 1u);
  FakeEncoder* first = f.fake.live[0];
  // Copied before the size change, because that destroys the encoder and leaves first dangling.
  EncoderOutputHandler oldHandler = first->handler;  // a late output of the old session
  f.encode(1280, 720, kT0 + 33'000'000);
  ASSERT_EQ(f.fake.configs.size(), 2u);
  EXPECT_EQ(f.fake.live.size(), 1u) << "the old compression session is gone";
  // A new size does not force a keyframe by itself. A new encoder starts its stream with one, as
  // the end-to-end test checks with x264 and x265.
  EXPECT_EQ(f.fake.submissions.back().forced, false);
  EXPECT_EQ(f.session->stats().width, 1280);
  const size_t before = f.sent.size();
  EncoderOutput late;
  late.data = f.fake.payload.data();
  late.length = f.fake.payload.size();
  late.frameRef = 2;
  oldHandler(late);
  EXPECT_EQ(f.sent.size(), before);

  // Another copy, since close destroys this encoder as well. Calling it afterwards must be
  // harmless and send nothing.
  EncoderOutputHandler current = f.fake.live[0]->handler;
  f.session->close();
  EXPECT_TRUE(f.fake.live.empty());
  current(late);
  f.encode(1280, 720, kT0 + 66'000'000);
  EXPECT_EQ(f.sent.size(), before);
  EXPECT_EQ(f.fake.configs.size(), 2u) << "nothing is encoded after close";
}

TEST(VideoEncoderSession, MissingEncoderIsReportedAndRetriedEachPicture) {
  Fixture f;
  f.failCreation = true;
  std::vector<std::string> reports;
  f.session->setOnEncoderUnavailable([&](const std::string& m) { reports.push_back(m); });
  f.encode(640, 360, kT0);
  f.encode(640, 360, kT0 + 33'000'000);
  // The same message twice: each picture that finds no encoder reports it again, with no merging
  // of repeats.
  EXPECT_EQ(reports, (std::vector<std::string>{"No encoder here.", "No encoder here."}));
  EXPECT_TRUE(f.sent.empty());
  f.failCreation = false;
  f.encode(640, 360, kT0 + 66'000'000);
  EXPECT_EQ(f.sent.size(), 1u) << "the next picture tries again and succeeds";

  // The real factory: an odd picture size no encoder takes is reported with the encoder's own reason.
  VirtualClock clock;
  auto real = VideoEncoderSession::create(clock);
  std::string message;
  real->setOnEncoderUnavailable([&](const std::string& m) { message = m; });
  real->applyNegotiation(VideoCodec::h264, {}, 30, 25'000'000, 4'000'000);
  Picture odd(63, 64);
  real->encode(odd.view(), kT0, false);
  EXPECT_FALSE(message.empty());
  EXPECT_EQ(real->stats().encoderImplementation, "");
}

TEST(VideoEncoderSession, KeyframeRequestGate) {
  struct Case {
    double rttMs;
    uint64_t intervalNs;
  };
  // The expected intervals stay within 150 ms and 400 ms: an RTT of 200 ms gives 300 ms, and 1000
  // ms is held at 400 ms. Zero and negative values give the shortest.
  const Case cases[] = {{0, 150'000'000}, {-5, 150'000'000}, {50, 150'000'000}, {200, 300'000'000}, {1000, 400'000'000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rttMs);
    EXPECT_EQ(VideoEncoderSession::keyframeGateIntervalNs(c.rttMs), c.intervalNs);
    Fixture f;
    int calls = 0;
    f.session->setOnKeyframeRequest([&] { ++calls; });
    f.session->updateRtt(c.rttMs);
    // Clears the negotiation's keyframe, so that pendingKeyFrame below speaks for the requests
    // alone.
    f.encode(640, 360, kT0);
    ASSERT_FALSE(f.session->pendingKeyFrame());
    const uint64_t t = 7'000'000'000;
    auto request = [&](uint64_t at) {
      // The gate only hands back the callback, and the caller runs it. An empty result means the
      // request came too soon.
      if (auto cb = f.session->keyframeRequestGate(at)) cb();
    };
    request(t);  // the first always passes
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(f.session->pendingKeyFrame());
    // Meets the first request, so the check after the two early ones can show that they left no
    // keyframe pending.
    f.encode(640, 360, kT0 + 33'000'000);
    request(t + c.intervalNs - 1);
    // The times are unsigned: a plain subtraction would wrap to a huge gap and let this request
    // through.
    request(t - 1'000'000);  // a clock read behind the last request
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(f.session->pendingKeyFrame());
    // Passes at exactly the interval, counted from the last request that passed. The early ones in
    // between did not start it anew.
    request(t + c.intervalNs);
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(f.session->pendingKeyFrame());
  }
  // A positive RTT replaces the cached one; zero and negative ones leave it.
  Fixture f;
  f.session->updateRtt(200);
  f.session->updateRtt(0);
  int calls = 0;
  f.session->setOnKeyframeRequest([&] { ++calls; });
  if (auto cb = f.session->keyframeRequestGate(1'000'000'000)) cb();
  // One nanosecond short of the 300 ms for an RTT of 200 ms. Had the zero replaced it, the
  // interval would be 150 ms and this call would pass.
  if (auto cb = f.session->keyframeRequestGate(1'000'000'000 + 299'999'999)) cb();
  EXPECT_EQ(calls, 1);
}

TEST(VideoEncoderSession, TargetBitrateFromTheEngine) {
  struct Case {
    int64_t oldTarget, cap, estimate;
    int newTarget;
    bool pressure;
  };
  // Pressure means a fall to 95 % or less: 3,800,000 of 4,000,000 counts, one bit more does not.
  // Targets stay between 300,000 and the cap, and the estimate of 90,000,000,000, too large for an
  // int, has to be limited before it is narrowed.
  const Case cases[] = {
      {4'000'000, 25'000'000, 3'800'000, 3'800'000, true},
      {4'000'000, 25'000'000, 3'800'001, 3'800'001, false},
      {4'000'000, 25'000'000, 200'000, 300'000, true},
      {4'000'000, 25'000'000, 9'000'000, 9'000'000, false},
      {4'000'000, 5'000'000, 90'000'000'000, 5'000'000, false},
      {8'000'000, 5'000'000, 4'750'000, 4'750'000, true},  // compared with the smaller of cap and old target
      {8'000'000, 5'000'000, 4'750'001, 4'750'001, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.estimate);
    Fixture f(int(c.oldTarget), 30, int(c.cap));
    int pressure = 0;
    f.session->setOnBitratePressure([&] { ++pressure; });
    f.session->handleTargetBitrate(c.estimate);
    EXPECT_EQ(f.session->targetBitrateBps(), c.newTarget);
    // The target changes at once, while the encoder hears of it with the next picture. Until then
    // the rate is pending.
    EXPECT_EQ(f.session->pendingBitrateBps(), c.newTarget);
    EXPECT_EQ(pressure, c.pressure ? 1 : 0);
  }
  for (int64_t ignored : {0LL, -1LL}) {
    Fixture f;
    f.session->handleTargetBitrate(ignored);
    EXPECT_EQ(f.session->targetBitrateBps(), 4'000'000);
    EXPECT_FALSE(f.session->pendingBitrateBps());
  }
}

TEST(VideoEncoderSession, BitrateCapFromSettings) {
  struct Case {
    int target;
    std::optional<int> pending;
    int cap;
    int newTarget;
    std::optional<int> newPending;
  };
  // A cap below the target lowers it and leaves the new rate pending for the encoder. A cap above
  // the target changes neither.
  const Case cases[] = {
      {4'000'000, std::nullopt, 2'000'000, 2'000'000, 2'000'000},
      {4'000'000, 6'000'000, 5'000'000, 5'000'000, 5'000'000},  // below the pending rate: both fall to the cap
      {4'000'000, std::nullopt, 10'000'000, 4'000'000, std::nullopt},  // a raised cap never raises the target
  };
  for (const auto& c : cases) {
    Fixture f(c.target);
    if (c.pending) {
      f.session->handleTargetBitrate(*c.pending);
      // An estimate moves the target as well as the pending rate, so the second case starts from
      // 6,000,000 and not from 4,000,000.
      EXPECT_EQ(f.session->targetBitrateBps(), *c.pending);
    }
    f.session->applyBitrateCap(c.cap);
    EXPECT_EQ(f.session->maxBitrateCapBps(), c.cap);
    EXPECT_EQ(f.session->pendingBitrateBps(), c.newPending);
    EXPECT_EQ(f.session->targetBitrateBps(), c.newTarget);
  }
}

TEST(VideoEncoderSession, RtpTimestamps) {
  struct Case {
    int64_t ns;
    uint32_t rtp;
  };
  const int64_t big = 9'000'000'000'000'000'123LL;  // far past where ns x 90 overflows 64 bits
  // The 90 kHz clock rounds down: 11,111 x 90 is 999,990, short of the million for one tick, and
  // 11,112 x 90 is 1,000,080. Negative times give 0, and large ones wrap to the low 32 bits.
  const Case cases[] = {{0, 0},
                        {11'111, 0},
                        {11'112, 1},
                        {1'000'000'000, 90'000},
                        {-5, 0},
                        {big, static_cast<uint32_t>(static_cast<unsigned __int128>(big) * 90 / 1'000'000)}};
  for (const auto& c : cases) EXPECT_EQ(VideoEncoderSession::rtpTimestampFromNs(c.ns), c.rtp) << c.ns;
}

// The real encoders: what the transport receives decodes, keyframes carry their parameter sets, a size change
// starts a new stream, and a lowered estimate shrinks the frames.
TEST(VideoEncoderSession, RealEncodersEndToEnd) {
  for (VideoCodec codec : {VideoCodec::h264, VideoCodec::hevc}) {
    const bool hevc = codec == VideoCodec::hevc;
    SCOPED_TRACE(hevc ? "x265" : "x264");
    VirtualClock clock;
    auto session = VideoEncoderSession::create(clock);
    session->applyNegotiation(codec, {H264Profile::high, 31}, 30, 25'000'000, 3'000'000);
    std::vector<Sent> sent;
    int accept = 0;
    session->setFrameSink([&](const EncodedVideoFrame& f) {
      auto bytes = [](const uint8_t* p, uint64_t n) { return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>(); };
      // Unlike the fixture's sink, this one leaves out frames it does not take, so sent is exactly
      // the stream a receiver would get.
      if (!accept) return 0;
      sent.push_back({f.codec, f.rtpTimestamp, f.keyframe, bytes(f.data, f.length), bytes(f.vps, f.vpsLength),
                      bytes(f.sps, f.spsLength), bytes(f.pps, f.ppsLength)});
      // 3 has to count as taken just as 1 does in the fixture.
      return 3;
    });
    Picture pic(320, 240);
    int64_t t = kT0;
    for (int i = 0; i < 3; ++i) {  // not taken yet
      pic.drawScene(i);
      clock.advance(Nanos(33'333'333));
      // The time is advanced before it is passed on, so the first picture is at kT0 plus one
      // interval.
      session->encode(pic.view(), t += 33'333'333, false);
    }
    accept = 1;
    for (int i = 3; i < 12; ++i) {
      pic.drawScene(i);
      session->encode(pic.view(), t += 33'333'333, false);
    }
    ASSERT_EQ(sent.size(), 9u);
    EXPECT_EQ(session->stats().encoderImplementation, hevc ? "x265 (software)" : "x264 (software)");
    EXPECT_EQ(session->stats().framesEncoded, 9);
    // It never sees the three frames that were not taken, so decoding from sent[0] shows that the
    // stream can start there.
    Decoder dec(codec);
    for (size_t i = 0; i < sent.size(); ++i) {
      SCOPED_TRACE(i);
      const Sent& s = sent[i];
      EXPECT_EQ(s.codec, hevc ? 1u : 0u);
      EXPECT_EQ(s.keyframe, i == 0 ? 1u : 0u);
      // sent[i] is picture i + 3, and the time was advanced once more before its encode, hence i +
      // 4.
      EXPECT_EQ(s.rtp, VideoEncoderSession::rtpTimestampFromNs(kT0 + int64_t(i + 4) * 33'333'333));
      if (s.keyframe) {
        EXPECT_FALSE(s.sps.empty());
        EXPECT_FALSE(s.pps.empty());
        EXPECT_EQ(s.vps.empty(), !hevc);
      }
      // Mean brightness of a patch in the dark left half of the scene, with some room for coding
      // loss.
      EXPECT_NEAR(dec.decode(mk::test::annexB({s.vps, s.sps, s.pps}, s.data), 8, 8, 64, 64), 40, 6);
    }

    // A new size: a fresh stream starting with a keyframe that a fresh decoder takes.
    Picture wide(480, 240);
    wide.drawScene(0);
    session->encode(wide.view(), t += 33'333'333, false);
    ASSERT_EQ(sent.size(), 10u);
    EXPECT_EQ(sent.back().keyframe, 1u);
    Decoder fresh(codec);
    // Reads the light right half. Only this one frame has gone in, so the keyframe and its
    // parameter sets must be enough.
    EXPECT_GE(fresh.decode(mk::test::annexB({sent.back().vps, sent.back().sps, sent.back().pps}, sent.back().data), 400, 8, 64, 64), 190);
    EXPECT_EQ(fresh.width, 480);
    EXPECT_EQ(session->stats().width, 480);

    // The engine's estimate falls tenfold: the frames follow, and the stream stays decodable.
    std::mt19937 rng(7);
    auto meanSize = [&](size_t from, size_t to) {
      double sum = 0;
      for (size_t i = from; i < to; ++i) sum += double(sent[i].data.size());
      return sum / double(to - from);
    };
    const size_t start = sent.size();
    for (int i = 0; i < 30; ++i) {
      // Fresh noise is hard to predict from the picture before, so the frame sizes follow the rate
      // and not the content.
      wide.drawNoise(rng);
      session->encode(wide.view(), t += 33'333'333, false);
    }
    session->handleTargetBitrate(300'000);
    for (int i = 0; i < 30; ++i) {
      wide.drawNoise(rng);
      session->encode(wide.view(), t += 33'333'333, false);
    }
    ASSERT_EQ(sent.size(), start + 60);
    // Skips 10 pictures before the first mean and 15 after the change, which gives the rate
    // control time to settle.
    const double before = meanSize(start + 10, start + 30), after = meanSize(start + 45, start + 60);
    // The rate set falls from 80 % of 3,000,000, which is 2,400,000, to the floor of 300,000: at
    // 30 fps, from 10,000 to 1,250 bytes a picture. The bound of 40 % leaves wide room.
    EXPECT_LT(after, before * 0.4) << "before " << before << " after " << after;
    // Goes on with the decoder that took the wide keyframe. Each frame has to be fed in order, as
    // later ones may refer to it.
    for (size_t i = start; i < sent.size(); ++i)
      ASSERT_GE(fresh.decode(mk::test::annexB({sent[i].vps, sent[i].sps, sent[i].pps}, sent[i].data), 8, 8, 16, 16), 0) << i;
  }
}

}  // namespace
