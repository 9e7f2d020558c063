// System audio against a real PulseAudio server that the test starts with a null sink.
#include <gtest/gtest.h>
#include <opus/opus.h>
#include <sys/stat.h>

#include <asio/post.hpp>

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>

#include "media/audio_system.h"
#include "sys/audio/audio_tap_pulse.h"
#include "pulse_server.h"
#include "test_process.h"
#include "test_support.h"

using namespace std::chrono_literals;

using mk::test::onPath;
using mk::test::PulseServer;

namespace {

struct PacketLog {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::vector<uint8_t>> packets;
  std::vector<uint32_t> timestamps;
};

double rmsOf(OpusDecoder* dec, const std::vector<uint8_t>& packet) {
  std::vector<int16_t> pcm(2 * 960);
  int n = opus_decode(dec, packet.data(), static_cast<opus_int32>(packet.size()), pcm.data(), 960, 0);
  if (n <= 0) return -1;
  double sum = 0;
  for (int i = 0; i < 2 * n; ++i) sum += double(pcm[i]) * pcm[i];
  return std::sqrt(sum / (2 * n));
}

}  // namespace

TEST(PulseAudioTap, ToneIntoTheNullSinkArrivesAsDecodableOpusPackets) {
  if (!onPath("pulseaudio") || !onPath("pacat")) GTEST_SKIP() << "pulseaudio and pacat are not installed";
  mk::test::TempDir dir;
  PulseServer pulse(dir);
  mk::test::ScopedEnv server("PULSE_SERVER", pulse.server().c_str());
  ASSERT_TRUE(mk::test::waitUntil([&] { return mk::PulseAudioTap::serverAvailable() || !pulse.running(); }, 20s));
  ASSERT_TRUE(pulse.running()) << "pulseaudio ended early";
  EXPECT_EQ(mk::makeSystemAudioTap()->name(), "pulse");

  PacketLog log;
  auto audio = mk::SystemAudio::make(mk::Clock::steady(), true);
  audio->setSender([&](const uint8_t* p, size_t n, uint32_t ts) {
    std::lock_guard lock(log.mutex);
    log.packets.emplace_back(p, p + n);
    log.timestamps.push_back(ts);
    log.cv.notify_all();
  });
  audio->start();
  {
    std::promise<std::string> name;
    asio::post(audio->queue(), [&] { name.set_value(audio->tapName()); });
    ASSERT_EQ(name.get_future().get(), "pulse");
  }

  const std::string tonePath = (dir / "tone.raw").string();
  mk::test::writeToneFile(tonePath, 4.0, 440.0, 0.5);
  auto player = pulse.play(tonePath, (dir / "pacat.log").string());
  ASSERT_GT(player.pid(), 0);

  int err = 0;
  OpusDecoder* dec = opus_decoder_create(48000, 2, &err);
  ASSERT_EQ(err, OPUS_OK);
  size_t checked = 0;
  int loud = 0;
  {
    std::unique_lock lock(log.mutex);
    log.cv.wait_for(lock, 30s, [&] {
      for (; checked < log.packets.size(); ++checked) {
        EXPECT_LE(log.packets[checked].size(), 480u);
        EXPECT_GT(log.packets[checked].size(), 0u);
        if (rmsOf(dec, log.packets[checked]) > 2000) ++loud;
      }
      return loud >= 25;
    });
  }
  opus_decoder_destroy(dec);
  audio->stop();
  EXPECT_GE(loud, 25) << "packets seen: " << checked;

  std::lock_guard lock(log.mutex);
  for (size_t i = 1; i < log.timestamps.size(); ++i) {
    uint32_t step = log.timestamps[i] - log.timestamps[i - 1];
    EXPECT_GE(step, 960u) << "timestamps move forward by at least one packet";
  }
}

TEST(PulseAudioTap, WithoutAServerTheNoneTapIsChosen) {
  mk::test::TempDir dir;
  const std::string absent = "unix:" + (dir / "no-server").string();
  mk::test::ScopedEnv server("PULSE_SERVER", absent.c_str());
  EXPECT_FALSE(mk::PulseAudioTap::serverAvailable());
  EXPECT_EQ(mk::makeSystemAudioTap()->name(), "none");

  // A session on such a machine still starts, prepares its encoder and simply sends nothing.
  auto audio = mk::SystemAudio::make(mk::Clock::steady(), true);
  int sent = 0;
  audio->setSender([&](const uint8_t*, size_t, uint32_t) { ++sent; });
  audio->start();
  std::promise<std::string> name;
  asio::post(audio->queue(), [&] { name.set_value(audio->tapName()); });
  EXPECT_EQ(name.get_future().get(), "none");
  EXPECT_TRUE(audio->hasEncoder());
  audio->stop();
  EXPECT_EQ(sent, 0);
}
