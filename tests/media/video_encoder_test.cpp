// The software encoders against libavcodec's decoders: decodable access units, keyframes on request, parameter
// sets out of band, live bitrate changes; and the factory's refusal without permission for software encoding.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <cstring>
#include <random>
#include <vector>

#include "sys/codec/video_encoder.h"
#include "test_support.h"

namespace {

using namespace mk::codec;

struct Picture {
  int width, height;
  std::vector<uint8_t> y, uv;
  Picture(int w, int h) : width(w), height(h), y(size_t(w) * h), uv(size_t(w) * h / 2) {}
  Nv12ConstView view() const { return Nv12ConstView(Nv12View{const_cast<uint8_t*>(y.data()), width, const_cast<uint8_t*>(uv.data()), width, width, height}); }
  // Left half dark, right half light, with a bright square that moves with `frame`.
  void drawScene(int frame) {
    for (int row = 0; row < height; ++row)
      for (int x = 0; x < width; ++x) y[size_t(row) * width + x] = x < width / 2 ? 40 : 200;
    const int side = height / 4, ox = (frame * 8) % (width / 2), oy = height / 2;
    for (int row = oy; row < oy + side; ++row)
      for (int x = ox; x < ox + side; ++x) y[size_t(row) * width + x] = 235;
    for (size_t i = 0; i < uv.size(); i += 2) uv[i] = 110, uv[i + 1] = 150;
  }
  void drawNoise(std::mt19937& rng) {
    // Fine grain on a mid grey: costly at a high rate, cheap at the coarsest quantiser.
    for (auto& v : y) v = static_cast<uint8_t>(100 + rng() % 32);
    for (auto& v : uv) v = static_cast<uint8_t>(124 + rng() % 8);
  }
};

struct Unit {
  std::vector<uint8_t> data;
  bool keyframe;
  uint64_t frameRef;
  int64_t ptsNs;
  ParameterSets sets;
  bool hadSets;
};

std::vector<uint8_t> annexB(const Unit& u) {
  static const uint8_t start[] = {0, 0, 0, 1};
  std::vector<uint8_t> out;
  auto put = [&](const uint8_t* p, size_t n) {
    out.insert(out.end(), start, start + 4);
    out.insert(out.end(), p, p + n);
  };
  if (u.hadSets) {
    if (!u.sets.vps.empty()) put(u.sets.vps.data(), u.sets.vps.size());
    put(u.sets.sps.data(), u.sets.sps.size());
    put(u.sets.pps.data(), u.sets.pps.size());
  }
  size_t pos = 0;
  while (pos + 4 <= u.data.size()) {
    const size_t n = (size_t(u.data[pos]) << 24) | (size_t(u.data[pos + 1]) << 16) | (size_t(u.data[pos + 2]) << 8) | u.data[pos + 3];
    put(u.data.data() + pos + 4, n);
    pos += 4 + n;
  }
  return out;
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

class Decoder {
 public:
  explicit Decoder(VideoCodec codec) {
    const AVCodec* c = avcodec_find_decoder(codec == VideoCodec::hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    ctx_ = avcodec_alloc_context3(c);
    ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ctx_->thread_count = 1;
    EXPECT_EQ(avcodec_open2(ctx_, c, nullptr), 0);
    frame_ = av_frame_alloc();
    pkt_ = av_packet_alloc();
  }
  ~Decoder() {
    av_packet_free(&pkt_);
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
  }
  // Decodes one access unit; gives the mean luma of the rectangle, or -1 when no picture came out.
  double decode(const std::vector<uint8_t>& bytes, int x0, int y0, int w, int h) {
    av_new_packet(pkt_, static_cast<int>(bytes.size()));
    std::memcpy(pkt_->data, bytes.data(), bytes.size());
    const int sent = avcodec_send_packet(ctx_, pkt_);
    av_packet_unref(pkt_);
    if (sent < 0) return -2;
    if (avcodec_receive_frame(ctx_, frame_) < 0) return -1;
    width = frame_->width, height = frame_->height;
    double sum = 0;
    for (int row = y0; row < y0 + h; ++row)
      for (int x = x0; x < x0 + w; ++x) sum += frame_->data[0][size_t(row) * frame_->linesize[0] + x];
    av_frame_unref(frame_);
    return sum / (double(w) * h);
  }
  int width = 0, height = 0;

 private:
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* pkt_ = nullptr;
};

struct Backend {
  const char* name;
  VideoCodec codec;
  decltype(&createX264Encoder) create;
  const char* implementation;
};
const Backend kBackends[] = {{"x264", VideoCodec::h264, &createX264Encoder, "x264 (software)"},
                             {"x265", VideoCodec::hevc, &createX265Encoder, "x265 (software)"}};

std::unique_ptr<VideoEncoder> open(const Backend& b, int w, int h, std::vector<Unit>& units, int bitrate = 2'000'000) {
  VideoEncoderConfig cfg;
  cfg.codec = b.codec;
  cfg.width = w, cfg.height = h;
  cfg.expectedFps = 30;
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

// x264 only: Debian's libx265 3.5 accepts a rate reconfiguration but keeps coding at the old rate.
TEST(VideoEncoder, LoweredBitrateShrinksTheFramesWhileRunning) {
  for (const auto& b : {kBackends[0]}) {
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
    for (int i = 0; i < 30; ++i) {
      pic.drawNoise(rng);
      ASSERT_TRUE(enc->encode(pic.view(), t += kFrameNs, kFrameNs, false, i));
    }
    enc->setAverageBitRate(300'000);
    enc->setDataRateLimit(300'000 * 3 / 2 / 8 / 2, 0.5);
    for (int i = 0; i < 30; ++i) {
      pic.drawNoise(rng);
      ASSERT_TRUE(enc->encode(pic.view(), t += kFrameNs, kFrameNs, false, 100 + i));
    }
    ASSERT_EQ(units.size(), 60u);
    const double before = meanSize(10, 30), after = meanSize(45, 60);
    EXPECT_LT(after, before * 0.4) << "before " << before << " after " << after;
    // 300 kbit/s at 30 fps is 1250 bytes a picture; allow the rate control its slack.
    EXPECT_LT(after, 1250 * 3);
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

TEST(VideoEncoderFactory, GivesSoftwareOnlyWhenTheVariableIsExactlyOne) {
  struct Case {
    const char* value;  // nullptr: unset
    bool allowed;
  };
  const Case cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"true", false}, {" 1", false}, {"1 ", false}, {"1", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    mk::test::ScopedEnv env("MARROWKITE_ALLOW_SW_ENCODER", c.value);
    for (VideoCodec codec : {VideoCodec::h264, VideoCodec::hevc}) {
      VideoEncoderConfig cfg;
      cfg.codec = codec;
      cfg.width = 64, cfg.height = 64;
      std::string error;
      auto enc = createVideoEncoder(cfg, nullptr, &error);
      if (c.allowed) {
        ASSERT_TRUE(enc) << error;
        EXPECT_FALSE(enc->isHardware());
        EXPECT_EQ(enc->codec(), codec);
        EXPECT_NE(enc->implementationName().find("software"), std::string::npos);
      } else {
        EXPECT_FALSE(enc);
        EXPECT_EQ(error, kNoHardwareEncoderMessage);
        EXPECT_NE(error.find("MARROWKITE_ALLOW_SW_ENCODER=1"), std::string::npos);
      }
    }
  }
}

}  // namespace
