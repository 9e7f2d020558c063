// The video send path without the network: packetising an access unit into the ring on the caller's thread,
// and the pacer draining the ring (history copy, transport-wide stamp, protection stand-in, send stand-in).
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "rtc/ring.h"
#include "rtc/rtp_video_sender.h"
#include "rtc/video_pacer.h"

namespace {

using namespace mk::rtc;

std::vector<uint8_t> accessUnit(size_t bytes) {
  std::vector<uint8_t> au(4 + bytes, 0x5A);
  au[0] = uint8_t(bytes >> 24);
  au[1] = uint8_t(bytes >> 16);
  au[2] = uint8_t(bytes >> 8);
  au[3] = uint8_t(bytes);
  au[4] = 0x65;
  return au;
}

class NullTransport final : public RtpTransport {
 public:
  int protectRtp(uint8_t*, size_t length, size_t capacity) override {
    return length + 10 <= capacity ? int(length + 10) : -1;
  }
  long sendDatagram(const uint8_t*, size_t length) override { return long(length); }
};

void BM_PacketizeH264(benchmark::State& state) {
  auto ring = std::make_unique<VideoRing>();
  RtpVideoSender sender(*ring, nullptr, nullptr);
  sender.configure(1, 102, 2, 3, 1200);
  const auto au = accessUnit(size_t(state.range(0)));
  VideoFrameView f;
  f.data = au.data();
  f.length = au.size();
  f.lengthPrefixed = true;
  for (auto _ : state) {
    benchmark::DoNotOptimize(sender.send(f, 1).packets);
    ring->discardAll();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_PacketizeH264)->Arg(20'000)->Arg(200'000);

void BM_PacerDrain(benchmark::State& state) {
  auto ring = std::make_unique<VideoRing>();
  auto history = std::make_unique<RetransmissionHistory>();
  RtpVideoSender sender(*ring, nullptr, nullptr);
  sender.configure(1, 102, 2, 3, 1200);
  const auto au = accessUnit(size_t(state.range(0)));
  VideoFrameView f;
  f.data = au.data();
  f.length = au.size();
  f.lengthPrefixed = true;
  VideoPacer pacer;
  pacer.setRttMs(1);
  PacerRateState rate;
  rate.targetBps = 1'000'000'000;  // the bucket never runs dry here
  NullTransport transport;
  uint16_t tw = 1;
  uint64_t now = 1'000'000;
  for (auto _ : state) {
    state.PauseTiming();
    sender.send(f, now / 1000);
    state.ResumeTiming();
    now += 50'000;
    benchmark::DoNotOptimize(pacer.drain(now, true, true, rate, *ring, *history, tw, transport, nullptr));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_PacerDrain)->Arg(20'000)->Arg(200'000);

}  // namespace

BENCHMARK_MAIN();
