// kitertc_send_video, kitertc_send_audio, kitertc_get_stats and kitertc_set_bitrate_limits from several
// threads at once on a connected engine whose thread is sending; the peer drains its socket meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine_peer.h"

namespace mk::rtc {
namespace {

// Each producer records what the engine accepted, and the main thread afterwards compares those
// totals with the engine's own statistics and with the packets that reached the peer.
TEST(EngineSendStress, SendingFunctionsFromManyThreads) {
  test::Session s(true);
  ASSERT_TRUE(s.nominate());
  ASSERT_TRUE(s.handshake());

  constexpr int kVideoThreads = 4, kAudioThreads = 2, kFrames = 150, kAudioFrames = 400;
  // The extra one is the statistics thread; the main thread keeps draining until this count
  // reaches zero.
  std::atomic<int> running{kVideoThreads + kAudioThreads + 1};
  std::atomic<uint64_t> framesQueued{0}, packetsQueued{0}, refusedFrames{0}, badResults{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kVideoThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<uint8_t> au;
      for (int i = 0; i < kFrames; ++i) {
        // Sizes range from 100 to 4099 bytes. Thread 1 at i = 7 gives 100 + 4388 % 4000 = 488,
        // written below as the big-endian prefix 00 00 01 E8.
        const size_t n = 100 + size_t((i * 613 + t * 97) % 4000);
        au.assign(4 + n, uint8_t(t));
        au[0] = uint8_t(n >> 24);
        au[1] = uint8_t(n >> 16);
        au[2] = uint8_t(n >> 8);
        au[3] = uint8_t(n);
        au[4] = 0x41;
        kitertc_video_frame f{};
        f.data = au.data();
        f.length = au.size();
        f.length_prefixed = 1;
        f.rtp_timestamp = uint32_t(i * 3000);
        const int rc = kitertc_send_video(s.engine, &f);
        // A positive result is added up as the number of packets queued. Zero counts as a bad
        // result, because each frame here has data to send.
        if (rc > 0) {
          framesQueued.fetch_add(1);
          packetsQueued.fetch_add(uint64_t(rc));
        } else if (rc == -2) {
          refusedFrames.fetch_add(1);  // the ring was full
        } else {
          badResults.fetch_add(1);
        }
      }
      running.fetch_sub(1);
    });
  }
  for (int t = 0; t < kAudioThreads; ++t) {
    threads.emplace_back([&] {
      uint8_t frame[160] = {};
      for (int i = 0; i < kAudioFrames; ++i) {
        const int rc = kitertc_send_audio(s.engine, frame, sizeof frame, uint32_t(i * 960));
        // Refused audio is tolerated but not counted, so the final checks ask only that some audio
        // got through.
        if (rc != 0 && rc != -2) badResults.fetch_add(1);
      }
      running.fetch_sub(1);
    });
  }
  threads.emplace_back([&] {
    kitertc_stats st;
    for (int i = 0; i < 500; ++i) {
      kitertc_get_stats(s.engine, &st);
      // The limit differs in each round, so the setting really changes while the senders run.
      kitertc_set_bitrate_limits(s.engine, 300'000 + uint32_t(i), 0);
    }
    running.fetch_sub(1);
  });

  uint64_t videoSeen = 0, audioSeen = 0;
  auto drain = [&](int waitMs) {
    // Only the first receive waits; the rest take what has already arrived.
    for (auto d = s.selected.receive(waitMs); !d.empty(); d = s.selected.receive(0)) {
      // Keeps RTP only: a first byte of 128 to 191 means version 2, and a second byte of 192 to
      // 223 marks RTCP.
      if (d.size() < 12 || d[0] < 128 || d[0] > 191 || (d[1] >= 192 && d[1] <= 223)) continue;
      ((d[1] & 0x7F) == 111 ? audioSeen : videoSeen)++;
    }
  };
  while (running.load() > 0) drain(1);
  for (auto& t : threads) t.join();
  // Let the engine thread finish the queue.
  kitertc_stats st{};
  // Bounds the wait, so packets that are never accounted for fail the checks below instead of
  // hanging the test.
  const uint64_t giveUp = test::nowMs() + 10000;
  do {
    drain(20);
    kitertc_get_stats(s.engine, &st);
  } while (st.packets_sent + st.video_packets_dropped < packetsQueued.load() && test::nowMs() < giveUp);

  EXPECT_EQ(badResults.load(), 0u);
  // Refused frames were left out of framesQueued, so the two counts must match exactly.
  EXPECT_EQ(st.frames_sent, framesQueued.load());
  EXPECT_GE(st.packets_sent + st.video_packets_dropped, packetsQueued.load());
  EXPECT_GT(st.audio_packets_sent, 0u);
  EXPECT_GT(videoSeen, 0u);
  EXPECT_GT(audioSeen, 0u);
}

}  // namespace
}  // namespace mk::rtc
