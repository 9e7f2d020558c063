#include <gtest/gtest.h>
#include <opus/opus.h>

#include <asio/post.hpp>

#include <cmath>
#include <future>
#include <limits>
#include <random>
#include <vector>

#include "media/audio_opus_encoder.h"
#include "media/audio_pcm.h"
#include "media/audio_system.h"

using namespace std::chrono_literals;

namespace {

struct SentPacket {
  std::vector<uint8_t> bytes;
  uint32_t timestamp;
};

std::vector<int16_t> tone(size_t frames, double hz = 440.0, double level = 0.5, size_t startFrame = 0) {
  std::vector<int16_t> out(2 * frames);
  for (size_t i = 0; i < frames; ++i) {
    auto v = static_cast<int16_t>(level * 32767 * std::sin(2 * M_PI * hz * double(i + startFrame) / 48000.0));
    out[2 * i] = out[2 * i + 1] = v;
  }
  return out;
}

// Waits until everything posted to the audio queue so far has run.
void drain(mk::SystemAudio& audio) {
  std::promise<void> p;
  asio::post(audio.queue(), [&] { p.set_value(); });
  p.get_future().wait();
}

}  // namespace

TEST(AudioPcm, FloatSamplesBecomeSigned16BitAsSpecified) {
  struct Case {
    float in;
    int16_t out;
  } cases[] = {{1.5f, 32767},  {1.0f, 32767},   {-1.5f, -32767}, {-1.0f, -32767}, {0.5f, 16383},
               {-0.5f, -16383}, {0.0f, 0},       {-0.0f, 0},      {0.99999f, 32766},
               {std::numeric_limits<float>::quiet_NaN(), 0},
               {std::numeric_limits<float>::infinity(), 32767},
               {-std::numeric_limits<float>::infinity(), -32767}};
  for (const auto& c : cases) EXPECT_EQ(mk::pcm16FromFloat(c.in), c.out) << c.in;
}

TEST(AudioPcm, AcceptsOnlyFloatStereo48kInTheExpectedBufferShapes) {
  std::vector<float> inter = {0.5f, -0.5f, 1.5f, -1.5f};  // two frames, interleaved
  std::vector<float> left = {0.5f, 1.5f}, right = {-0.5f, -1.5f};
  const mk::AudioStreamFormat good{48000, 2, 32, true, false};
  const mk::AudioStreamFormat planar{48000, 2, 32, true, true};
  mk::AudioBufferView one[] = {{inter.data(), inter.size() * 4}};
  mk::AudioBufferView two[] = {{left.data(), 8}, {right.data(), 8}};
  mk::AudioBufferView shortOne[] = {{inter.data(), 12}};
  mk::AudioBufferView nullOne[] = {{nullptr, 16}};
  struct Case {
    const char* what;
    mk::AudioSampleBlock block;
    bool delivered;
  } cases[] = {
      {"interleaved in one buffer", {good, 2, one, 1}, true},
      {"planar in two buffers", {planar, 2, two, 2}, true},
      {"44.1 kHz", {{44100, 2, 32, true, false}, 2, one, 1}, false},
      {"mono", {{48000, 1, 32, true, false}, 2, one, 1}, false},
      {"16-bit integer", {{48000, 2, 16, false, false}, 2, one, 1}, false},
      {"32-bit integer", {{48000, 2, 32, false, false}, 2, one, 1}, false},
      {"interleaved in two buffers", {good, 2, two, 2}, false},
      {"planar in one buffer", {planar, 2, one, 1}, false},
      {"no frames", {good, 0, one, 1}, false},
      {"buffer shorter than the frames", {good, 2, shortOne, 1}, false},
      {"missing data pointer", {good, 2, nullOne, 1}, false},
      {"no buffer list", {good, 2, nullptr, 1}, false},
  };
  for (const auto& c : cases) {
    std::vector<int16_t> got;
    mk::SystemAudioOutput out([&](const int16_t* s, size_t n) { got.assign(s, s + n); });
    out.handleAudioSample(c.block);
    if (c.delivered)
      EXPECT_EQ(got, (std::vector<int16_t>{16383, -16383, 32767, -32767})) << c.what;
    else
      EXPECT_TRUE(got.empty()) << c.what;
  }
}

TEST(AudioPcm, ScratchGrowsForLargeBlocksAndIsReused) {
  std::vector<float> big(2 * 3000, 0.25f);
  mk::AudioBufferView view[] = {{big.data(), big.size() * 4}};
  size_t seen = 0;
  mk::SystemAudioOutput out([&](const int16_t*, size_t n) { seen = n; });
  EXPECT_EQ(out.scratchCapacity(), 2048u);
  out.handleAudioSample({{48000, 2, 32, true, false}, 3000, view, 1});
  EXPECT_EQ(seen, 6000u);
  EXPECT_EQ(out.scratchCapacity(), 6000u);
  out.handleAudioSample({{48000, 2, 32, true, false}, 10, view, 1});
  EXPECT_EQ(seen, 20u);
  EXPECT_EQ(out.scratchCapacity(), 6000u);
}

TEST(OpusPacketEncoder, AccumulatesTwentyMillisecondPacketsAcrossDeliveries) {
  auto enc = mk::OpusPacketEncoder::create();
  ASSERT_TRUE(enc);
  int packets = 0;
  auto count = [&](const uint8_t*, size_t) { ++packets; };
  auto pcm = tone(1000);
  enc->encode(pcm.data(), pcm.size(), count);
  EXPECT_EQ(packets, 1);
  EXPECT_EQ(enc->pendingFrames(), 40u);
  auto more = tone(919, 440, 0.5, 1000);
  enc->encode(more.data(), more.size(), count);
  EXPECT_EQ(packets, 1);
  EXPECT_EQ(enc->pendingFrames(), 959u);
  // A trailing odd value is not a frame.
  enc->encode(more.data(), 3, count);
  EXPECT_EQ(packets, 2);
  EXPECT_EQ(enc->pendingFrames(), 0u);
  enc->encode(more.data(), 1, count);
  EXPECT_EQ(enc->pendingFrames(), 0u);
}

TEST(OpusPacketEncoder, LoudNoiseStaysWithinThePacketCapAndDecodes) {
  auto enc = mk::OpusPacketEncoder::create();
  ASSERT_TRUE(enc);
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> dist(-32768, 32767);
  std::vector<int16_t> noise(2 * 48000);
  for (auto& v : noise) v = static_cast<int16_t>(dist(rng));
  int err = 0;
  OpusDecoder* dec = opus_decoder_create(48000, 2, &err);
  ASSERT_EQ(err, OPUS_OK);
  std::vector<int16_t> decoded(2 * 960);
  int packets = 0;
  double energy = 0;
  enc->encode(noise.data(), noise.size(), [&](const uint8_t* p, size_t n) {
    ++packets;
    EXPECT_LE(n, mk::OpusPacketEncoder::kMaxPacketBytes);
    int frames = opus_decode(dec, p, static_cast<opus_int32>(n), decoded.data(), 960, 0);
    ASSERT_EQ(frames, 960);
    for (int16_t s : decoded) energy += double(s) * s;
  });
  opus_decoder_destroy(dec);
  EXPECT_EQ(packets, 50);
  EXPECT_GT(energy / (50.0 * 1920), 1e6);  // far from silence
}

TEST(SystemAudioTimestamps, ElapsedTimeAdvancesIn48kHzTicksWithWrapAround) {
  struct Case {
    uint32_t from;
    uint64_t elapsedNs;
    uint32_t to;
  } cases[] = {
      {0, 500'000'000, 24000},
      {0, 1'999'999, 95},  // 1 ms x 48 + 999,999 ns x 48 / 1e6 = 48 + 47
      {100, 20'833, 100},  // just under one tick
      {100, 20'834, 101},
      {0xFFFFFF00u, 10'000'000, 0xFFFFFF00u + 480u},
  };
  for (const auto& c : cases) EXPECT_EQ(mk::advanceRtpTimestamp(c.from, c.elapsedNs), c.to) << c.elapsedNs;
}

class SystemAudioFixture : public ::testing::Test {
 protected:
  mk::VirtualClock clock;
  int factoryCalls = 0;
  std::shared_ptr<mk::SystemAudio> audio;
  std::vector<SentPacket> sent;

  void make(bool capture) {
    audio = mk::SystemAudio::make(clock, capture, [this] {
      ++factoryCalls;
      return std::make_unique<mk::NoneAudioTap>();
    });
    audio->setSender([this](const uint8_t* p, size_t n, uint32_t ts) { sent.push_back({{p, p + n}, ts}); });
  }
  void feed(size_t frames) {
    auto pcm = tone(frames);
    asio::post(audio->queue(), [a = audio, pcm]() { a->deliverPCM(pcm.data(), pcm.size()); });
    drain(*audio);
  }
};

TEST_F(SystemAudioFixture, PacketsCarryConsecutiveTimestampsAndPausesMoveTheLineOn) {
  make(false);
  audio->start();
  feed(960);
  feed(960);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].timestamp, 0u);
  EXPECT_EQ(sent[1].timestamp, 960u);
  // A pause of exactly 100 ms adds nothing beyond the 960 per packet.
  clock.advance(100ms);
  feed(960);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].timestamp, 1920u);
  // 500 ms of silence: the next packet comes 960 + 24,000 ticks later.
  clock.advance(500ms);
  feed(960);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[3].timestamp, 1920u + 960u + 24000u);
}

TEST_F(SystemAudioFixture, RestartContinuesTheTimestampLine) {
  make(false);
  audio->start();
  feed(960);
  audio->stop();
  EXPECT_FALSE(audio->hasAudio());
  feed(960);  // no encoder: dropped
  EXPECT_EQ(sent.size(), 1u);
  clock.advance(2s);
  audio->start();
  feed(960);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].timestamp, 960u + 96000u);
}

TEST_F(SystemAudioFixture, WithoutCaptureStartPreparesTheEncoderButOpensNoTap) {
  make(false);
  audio->start();
  drain(*audio);
  EXPECT_TRUE(audio->hasAudio());
  EXPECT_TRUE(audio->hasEncoder());
  EXPECT_EQ(factoryCalls, 0);
}

TEST_F(SystemAudioFixture, CaptureOpensTheTapOnceAndStopClosesIt) {
  make(true);
  audio->start();
  audio->start();
  drain(*audio);
  EXPECT_EQ(factoryCalls, 1);
  EXPECT_EQ(audio->tapName(), "none");
  audio->stop();
  drain(*audio);
  EXPECT_EQ(audio->tapName(), "");
  EXPECT_FALSE(audio->hasEncoder());
  audio->start();
  drain(*audio);
  EXPECT_EQ(factoryCalls, 2);
}

TEST_F(SystemAudioFixture, DetachedSenderDropsPackets) {
  make(false);
  audio->start();
  audio->setSender(nullptr);
  feed(2000);
  EXPECT_TRUE(sent.empty());
}
