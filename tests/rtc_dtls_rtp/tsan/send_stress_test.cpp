// Producers on several threads feed the video and audio rings while one engine-side thread drains them
// through the pacer and the audio sender. Every packet must arrive once, in sequence order, with nothing
// torn; under ThreadSanitizer the run must be free of races.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "rtc/audio_sender.h"
#include "rtc/ring.h"
#include "rtc/rtp_video_sender.h"
#include "rtc/video_pacer.h"

namespace mk::rtc {
namespace {

class CheckingTransport final : public RtpTransport {
 public:
  int protectRtp(uint8_t*, size_t length, size_t capacity) override {
    return length + 10 <= capacity ? int(length + 10) : -1;
  }
  long sendDatagram(const uint8_t* d, size_t length) override {
    const uint32_t ssrc = (uint32_t(d[8]) << 24) | (uint32_t(d[9]) << 16) | (uint32_t(d[10]) << 8) | d[11];
    const uint16_t seq = uint16_t((d[2] << 8) | d[3]);
    if (ssrc == 0xA0D10) {
      if (audioSeen && seq != uint16_t(lastAudio + 1)) ++errors;
      audioSeen = true;
      lastAudio = seq;
      ++audio;
    } else {
      if (videoSeen && seq != uint16_t(lastVideo + 1)) ++errors;
      videoSeen = true;
      lastVideo = seq;
      // Payload bytes carry the producer's tag: a torn packet shows mixed tags.
      const size_t header = 12 + 8;
      for (size_t i = header + 2; i + 10 < length; ++i)
        if (d[i] != d[header + 2]) {
          ++errors;
          break;
        }
      ++video;
    }
    return long(length);
  }
  uint64_t video = 0, audio = 0, errors = 0;
  bool videoSeen = false, audioSeen = false;
  uint16_t lastVideo = 0, lastAudio = 0;
};

void wake(void* user) { static_cast<std::atomic<uint64_t>*>(user)->fetch_add(1, std::memory_order_relaxed); }

TEST(SendStress, ProducersOnManyThreadsOneConsumer) {
  auto ring = std::make_unique<VideoRing>();
  auto history = std::make_unique<RetransmissionHistory>();
  auto audio = std::make_unique<AudioSender>();
  audio->configure(0xA0D10, 111);
  std::atomic<uint64_t> wakes{0};
  RtpVideoSender video(*ring, wake, &wakes);
  video.configure(0x51DE0, 102, 0, 3, 1200);

  constexpr int kVideoThreads = 4, kAudioThreads = 2, kFrames = 300, kAudioFrames = 2000;
  std::atomic<int> producersLeft{kVideoThreads + kAudioThreads};
  std::atomic<uint64_t> committed{0}, audioQueued{0};
  // The one monotonic clock both sides read; the engine side moves it.
  std::atomic<uint64_t> clockUs{1'000'000};
  std::vector<std::thread> producers;
  for (int t = 0; t < kVideoThreads; ++t) {
    producers.emplace_back([&, t] {
      std::vector<uint8_t> au;
      for (int i = 0; i < kFrames; ++i) {
        // One NAL unit of varying size, filled with this thread's tag.
        const size_t n = 200 + size_t((i * 997 + t * 131) % 6000);
        au.assign(4 + n, uint8_t(0x10 + t));
        au[0] = uint8_t(n >> 24);
        au[1] = uint8_t(n >> 16);
        au[2] = uint8_t(n >> 8);
        au[3] = uint8_t(n);
        au[4] = 0x41;
        VideoFrameView f;
        f.data = au.data();
        f.length = au.size();
        f.lengthPrefixed = true;
        f.rtpTimestamp = uint32_t(i * 3000);
        const auto r = video.send(f, clockUs.load() / 1000);
        committed.fetch_add(uint64_t(r.committed));
        if (r.ringFull) std::this_thread::yield();
      }
      producersLeft.fetch_sub(1);
    });
  }
  for (int t = 0; t < kAudioThreads; ++t) {
    producers.emplace_back([&] {
      uint8_t frame[120];
      memset(frame, 0x5A, sizeof frame);
      for (int i = 0; i < kAudioFrames; ++i) {
        if (audio->enqueue(frame, sizeof frame, uint32_t(i * 960)) == 0) audioQueued.fetch_add(1);
        else std::this_thread::yield();
      }
      producersLeft.fetch_sub(1);
    });
  }

  CheckingTransport transport;
  VideoPacer pacer;
  pacer.setRttMs(1);
  PacerRateState rate;
  rate.targetBps = 100'000'000;  // a full ring drains in well under the 180 ms stale limit
  uint16_t transportSequence = 1;
  uint64_t sent = 0, dropped = 0;
  // The engine side: drain until every producer is done and the rings are empty. The pacer gets virtual
  // time, stepped a millisecond per round, so that nothing goes stale however the threads are scheduled.
  for (;;) {
    const bool last = producersLeft.load() == 0;
    const uint64_t nowUs = clockUs.fetch_add(1000) + 1000;
    const auto o = pacer.drain(nowUs, true, true, rate, *ring, *history, transportSequence, transport, nullptr);
    sent += o.packetsSent;
    dropped += o.dropped;
    audio->drain(nowUs / 1000, true, 111, transport);
    (void)video.withPacketizer([](const RtpPacketizer& p) { return p.packetCount; });
    if (last && ring->queued() == 0) {
      audio->drain(clockUs.load() / 1000, true, 111, transport);
      break;
    }
    std::this_thread::yield();
  }
  for (auto& t : producers) t.join();

  EXPECT_EQ(transport.errors, 0u);
  EXPECT_EQ(dropped, 0u);
  EXPECT_EQ(sent, committed.load());
  EXPECT_EQ(transport.video, committed.load());
  EXPECT_EQ(transport.audio, audioQueued.load());
  EXPECT_GT(committed.load(), 0u);
  EXPECT_EQ(video.withPacketizer([](const RtpPacketizer& p) { return uint64_t(p.packetCount); }),
            committed.load());
}

}  // namespace
}  // namespace mk::rtc
