// The software encoders against libavcodec's decoders: decodable access units, keyframes on request, parameter
// sets out of band, live bitrate changes, x264's faster analysis under time pressure and back, the refusal of
// a picture of the wrong size or an odd one; and the factory serving the software encoders whatever the old
// permission variable says.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "av_test_support.h"
#include "sys/codec/encode_speed.h"
#include "sys/codec/video_encoder.h"
#include "test_support.h"

namespace {

using namespace mk::codec;
using mk::test::Decoder;
using mk::test::Picture;

struct Unit {
  std::vector<uint8_t> data;
  bool keyframe;
  uint64_t frameRef;
  int64_t ptsNs;
  ParameterSets sets;
  bool hadSets;
};

std::vector<uint8_t> annexB(const Unit& u) {
  if (!u.hadSets) return mk::test::annexB({}, u.data);
  return mk::test::annexB({u.sets.vps, u.sets.sps, u.sets.pps}, u.data);
}

// NAL unit types of a length-prefixed access unit; fails the test when the prefixes do not tile the data.
std::vector<int> nalTypes(const Unit& u, VideoCodec codec) {
  std::vector<int> types;
  size_t pos = 0;
  while (pos < u.data.size()) {
    EXPECT_LE(pos + 4, u.data.size());
    const size_t n = (size_t(u.data[pos]) << 24) | (size_t(u.data[pos + 1]) << 16) | (size_t(u.data[pos + 2]) << 8) | u.data[pos + 3];
    EXPECT_GE(n, 1u);
    EXPECT_LE(pos + 4 + n, u.data.size());
    if (n < 1 || pos + 4 + n > u.data.size()) return types;
    const uint8_t h = u.data[pos + 4];
    types.push_back(codec == VideoCodec::hevc ? (h >> 1) & 0x3F : h & 0x1F);
    pos += 4 + n;
  }
  return types;
}

struct Backend {
  const char* name;
  VideoCodec codec;
  decltype(&createX264Encoder) create;
  const char* implementation;
};
const Backend kBackends[] = {{"x264", VideoCodec::h264, &createX264Encoder, "x264 (software)"},
                             {"x265", VideoCodec::hevc, &createX265Encoder, "x265 (software)"}};

std::unique_ptr<VideoEncoder> open(const Backend& b, int w, int h, std::vector<Unit>& units, int bitrate = 2'000'000,
                                   int expectedFps = 30) {
  VideoEncoderConfig cfg;
  cfg.codec = b.codec;
  cfg.width = w, cfg.height = h;
  cfg.expectedFps = expectedFps;
  cfg.averageBitRate = bitrate;
  if (b.codec == VideoCodec::h264) cfg.profileLevel = {H264Profile::high, 31};
  std::string error;
  auto enc = b.create(cfg, [&units](const EncoderOutput& o) {
    EXPECT_EQ(o.status, 0);
    if (!o.data) return;
    Unit u{std::vector<uint8_t>(o.data, o.data + o.length), o.keyframe, o.frameRef, o.ptsNs, {}, o.parameterSets != nullptr};
    if (o.parameterSets) u.sets = *o.parameterSets;
    units.push_back(std::move(u));
  }, &error);
  EXPECT_TRUE(enc) << error;
  return enc;
}

constexpr int64_t kFrameNs = 33'333'333;

TEST(VideoEncoder, AccessUnitsDecodeWithOutOfBandParameterSetsAndKeyframesOnRequest) {
  for (const auto& b : kBackends) {
    SCOPED_TRACE(b.name);
    std::vector<Unit> units;
    auto enc = open(b, 320, 240, units);
    ASSERT_TRUE(enc);
    EXPECT_EQ(enc->implementationName(), b.implementation);
    EXPECT_FALSE(enc->isHardware());
    Picture pic(320, 240);
    const int frames = 12, forced = 7;
    for (int i = 0; i < frames; ++i) {
      pic.drawScene(i);
      ASSERT_TRUE(enc->encode(pic.view(), (i + 1) * kFrameNs, kFrameNs, i == forced, 1000 + i));
      ASSERT_EQ(units.size(), size_t(i + 1)) << "zero latency: one access unit per picture, at once";
    }
    Decoder dec(b.codec);
    for (int i = 0; i < frames; ++i) {
      SCOPED_TRACE(i);
      const Unit& u = units[i];
      EXPECT_EQ(u.frameRef, uint64_t(1000 + i));
      EXPECT_EQ(u.ptsNs, (i + 1) * kFrameNs);
      EXPECT_EQ(u.keyframe, i == 0 || i == forced);
      EXPECT_EQ(u.hadSets, u.keyframe);
      // Parameter sets travel beside the access unit, never inside it.
      for (int t : nalTypes(u, b.codec)) {
        if (b.codec == VideoCodec::h264) EXPECT_TRUE(t != 7 && t != 8) << t;
        else EXPECT_TRUE(t < 32 || t > 34) << t;
      }
      // Dark left half, light right half, as drawn.
      const double left = dec.decode(annexB(u), 8, 8, 64, 64);
      ASSERT_GE(left, 0) << "not decodable";
      EXPECT_NEAR(left, 40, 6);
    }
    EXPECT_EQ(dec.width, 320);
    EXPECT_EQ(dec.height, 240);
    // A keyframe alone, with its parameter sets, starts a fresh decoder.
    Decoder fresh(b.codec);
    EXPECT_GE(fresh.decode(annexB(units[forced]), 200, 8, 64, 64), 190);
  }
}

// A lowered rate while running: the frames shrink and the stream stays decodable. x265 restarts for a large
// change (a keyframe with its parameter sets) and not for a small one.
TEST(VideoEncoder, LoweredBitrateShrinksTheFramesWhileRunning) {
  for (const auto& b : kBackends) {
    SCOPED_TRACE(b.name);
    std::vector<Unit> units;
    auto enc = open(b, 320, 240, units, 3'000'000);
    ASSERT_TRUE(enc);
    std::mt19937 rng(99);
    Picture pic(320, 240);
    auto meanSize = [&](size_t from, size_t to) {
      double sum = 0;
      for (size_t i = from; i < to; ++i) sum += double(units[i].data.size());
      return sum / double(to - from);
    };
    int64_t t = 0;
    auto run = [&](int n) {
      for (int i = 0; i < n; ++i) {
        pic.drawNoise(rng);
        ASSERT_TRUE(enc->encode(pic.view(), t += kFrameNs, kFrameNs, false, units.size()));
      }
    };
    run(32);
    enc->setAverageBitRate(300'000);
    enc->setDataRateLimit(300'000 * 3 / 2 / 8 / 2, 0.5);
    run(30);
    ASSERT_EQ(units.size(), 62u);
    const double before = meanSize(10, 32), after = meanSize(47, 62);
    EXPECT_LT(after, before * 0.4) << "before " << before << " after " << after;
    // 300 kbit/s at 30 fps is 1250 bytes a picture; allow the rate control its slack.
    EXPECT_LT(after, 1250 * 3);
    // A small change a while later restarts nothing.
    enc->setAverageBitRate(280'000);
    run(40);
    if (b.codec == VideoCodec::hevc) {  // (x264 cuts to keyframes on its own when noise changes everything)
      EXPECT_TRUE(units[32].keyframe && units[32].hadSets) << "the restart begins with a keyframe";
      int keyframes = 0;
      for (const auto& u : units) keyframes += u.keyframe;
      EXPECT_EQ(keyframes, 2);
    }
    Decoder dec(b.codec);
    for (size_t i = 0; i < units.size(); ++i) ASSERT_GE(dec.decode(annexB(units[i]), 8, 8, 16, 16), 0) << i;
  }
}

// Pictures that take longer than their interval (an interval of 20 microseconds: 50,000 fps expected) turn
// x264 to its faster analysis while it runs, and pictures that take little of it (1 fps expected) turn it back
// to its full analysis, as x264 itself reports it; the stream decodes across both turns as drawn.
TEST(VideoEncoder, X264DecodesAcrossTheTurnToItsFasterAnalysisAndBack) {
  std::vector<Unit> units;
  auto enc = open(kBackends[0], 320, 240, units, 2'000'000, 50'000);
  ASSERT_TRUE(enc);
  EXPECT_TRUE(enc->fullAnalysis());
  Picture pic(320, 240);
  int i = 0;
  auto encodeOne = [&] {
    pic.drawScene(i);
    ASSERT_TRUE(enc->encode(pic.view(), (i + 1) * kFrameNs, kFrameNs, false, uint64_t(i)));
    ++i;
  };
  while (i < EncodeSpeed::kHoldPictures + 10) encodeOne();
  EXPECT_FALSE(enc->fullAnalysis());
  enc->setExpectedFrameRate(1);
  const int bound = i + 4 * EncodeSpeed::kHoldPictures;
  while (!enc->fullAnalysis() && i < bound) encodeOne();
  EXPECT_TRUE(enc->fullAnalysis()) << "still the faster analysis after " << i << " pictures";
  for (int k = 0; k < 10; ++k) encodeOne();
  ASSERT_EQ(units.size(), size_t(i));
  Decoder dec(VideoCodec::h264);
  for (int k = 0; k < i; ++k) {
    SCOPED_TRACE(k);
    // The moving square, where this picture drew it.
    EXPECT_NEAR(dec.decode(annexB(units[k]), (k * 8) % 160 + 4, 124, 32, 32), 235, 8);
  }
}

TEST(EncodeSpeed, TurnsFasterWhenPicturesTakeMostOfTheirIntervalAndBackWhenTheyTakeLittle) {
  struct Step {
    int pictures;
    double tookMs, intervalMs;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool fast;    // after the steps
    int changes;  // how often record() said the analysis changes
  };
  const int hold = EncodeSpeed::kHoldPictures;
  const Case cases[] = {
      {"quick pictures", {{300, 5, 16.7}}, false, 0},
      {"slow pictures, held", {{hold - 1, 12, 16.7}}, false, 0},
      {"slow pictures", {{hold, 12, 16.7}}, true, 1},
      {"one slow keyframe among quick pictures", {{30, 5, 16.7}, {1, 40, 16.7}, {100, 5, 16.7}}, false, 0},
      {"fast, still taking a third", {{hold, 12, 16.7}, {300, 6, 16.7}}, true, 1},
      {"fast, then quick", {{hold, 12, 16.7}, {hold + 20, 4, 16.7}}, false, 2},
      // A lower rate gives every picture a longer interval: the same work is quick then.
      {"slower rate", {{hold, 12, 16.7}, {hold + 20, 12, 200}}, false, 2},
      {"nonsense is ignored", {{hold, 12, 0}, {hold, -1, 16.7}, {hold, 5, 16.7}}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EncodeSpeed speed;
    int changes = 0;
    for (const auto& s : c.steps)
      for (int i = 0; i < s.pictures; ++i) changes += speed.record(s.tookMs, s.intervalMs);
    EXPECT_EQ(speed.fast(), c.fast);
    EXPECT_EQ(changes, c.changes);
  }
}

TEST(VideoEncoder, WrongPictureSizeIsRefused) {
  for (const auto& b : kBackends) {
    SCOPED_TRACE(b.name);
    std::vector<Unit> units;
    auto enc = open(b, 320, 240, units);
    ASSERT_TRUE(enc);
    Picture other(160, 120);
    EXPECT_FALSE(enc->encode(other.view(), kFrameNs, kFrameNs, false, 1));
    EXPECT_TRUE(units.empty());
    VideoEncoderConfig odd;
    odd.codec = b.codec;
    odd.width = 321, odd.height = 240;
    std::string error;
    EXPECT_FALSE(b.create(odd, nullptr, &error));
    EXPECT_FALSE(error.empty());
  }
}

// x264 and x265 are this platform's encoders: they serve without any setting, and the variable that once
// had to allow them changes nothing.
TEST(VideoEncoderFactory, SoftwareEncodersServeWhateverTheVariableSays) {
  for (const char* value : {static_cast<const char*>(nullptr), "", "0", "true", "1"}) {
    SCOPED_TRACE(value ? value : "(unset)");
    mk::test::ScopedEnv env("MARROWKITE_ALLOW_SW_ENCODER", value);
    for (VideoCodec codec : {VideoCodec::h264, VideoCodec::hevc}) {
      VideoEncoderConfig cfg;
      cfg.codec = codec;
      cfg.width = 64, cfg.height = 64;
      std::string error;
      auto enc = createVideoEncoder(cfg, nullptr, &error);
      ASSERT_TRUE(enc) << error;
      EXPECT_FALSE(enc->isHardware());
      EXPECT_EQ(enc->codec(), codec);
      EXPECT_EQ(enc->implementationName(), codec == VideoCodec::hevc ? "x265 (software)" : "x264 (software)");
      EXPECT_TRUE(videoEncoderAvailable(codec));
    }
  }
}

}  // namespace
