// The whole video send path of a real engine over loopback: kitertc_send_video packetises into the ring on
// the caller's thread, the engine thread paces, SRTP-protects and sends to the peer's UDP socket.
// - BM_SendPathOneCore: the process is held to one CPU; packets per second through the path.
// - BM_EngineCpuAt50Mbps: 50 Mbit/s in real time (60 frames a second); the engine thread's CPU time over the
//   wall time.
// The peer is the engine tests' one: a nominating ICE check and an in-memory DTLS client. It never reads
// its socket during the measurement: the kernel drops what does not fit, as a slow receiver would.
#include <gtest/gtest.h>  // the test peer's header checks with gtest macros
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "engine_peer.h"
#include "rtc/engine.h"

namespace {

using namespace mk::rtc;

std::vector<uint8_t> accessUnit(size_t bytes) {
  std::vector<uint8_t> au(4 + bytes, 0x5A);
  au[0] = uint8_t(bytes >> 24);
  au[1] = uint8_t(bytes >> 16);
  au[2] = uint8_t(bytes >> 8);
  au[3] = uint8_t(bytes);
  au[4] = 0x41;  // a non-IDR slice
  return au;
}

kitertc_video_frame frameOf(const std::vector<uint8_t>& au, uint32_t timestamp) {
  kitertc_video_frame f{};
  f.codec = KITERTC_CODEC_H264;
  f.data = au.data();
  f.length = au.size();
  f.length_prefixed = 1;
  f.rtp_timestamp = timestamp;
  return f;
}

uint64_t packetsSent(kitertc_engine* e) {
  kitertc_stats st;
  kitertc_get_stats(e, &st);
  return st.packets_sent;
}

double threadCpuSeconds(std::thread& t) {
  clockid_t id;
  if (pthread_getcpuclockid(t.native_handle(), &id) != 0) return 0;
  timespec ts;
  clock_gettime(id, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// A connected session whose bitrate bounds are both `bps`.
std::unique_ptr<test::Session> connectedSession(benchmark::State& state, uint32_t bps) {
  auto s = std::make_unique<test::Session>();
  if (!s->nominate() || !s->handshake()) {
    state.SkipWithError("no session");
    return nullptr;
  }
  kitertc_set_bitrate_limits(s->engine, bps, bps);
  return s;
}

void BM_SendPathOneCore(benchmark::State& state) {
  cpu_set_t before, one;
  sched_getaffinity(0, sizeof before, &before);
  CPU_ZERO(&one);
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &before)) {
      CPU_SET(c, &one);
      break;
    }
  sched_setaffinity(0, sizeof one, &one);  // the engine thread, made next, inherits it
  auto s = connectedSession(state, 4'000'000'000u);
  if (!s) return;
  const auto au = accessUnit(size_t(state.range(0)));
  uint32_t timestamp = 0;
  uint64_t queued = 0;
  const uint64_t startSent = packetsSent(s->engine);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // Keep the ring from overflowing: wait until the engine has taken most of what is queued.
    while (s->engine->video_ring->queued() > VideoRing::kSlots / 2) std::this_thread::yield();
    const kitertc_video_frame f = frameOf(au, timestamp += 1500);
    const int n = kitertc_send_video(s->engine, &f);
    if (n > 0) queued += uint64_t(n);
  }
  while (packetsSent(s->engine) - startSent < queued &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(30))
    std::this_thread::yield();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  kitertc_stats st;
  kitertc_get_stats(s->engine, &st);
  state.counters["packets_per_second"] = double(st.packets_sent - startSent) / seconds;
  state.counters["dropped"] = double(st.video_packets_dropped);
  s.reset();
  sched_setaffinity(0, sizeof before, &before);
}
BENCHMARK(BM_SendPathOneCore)->Arg(118'000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_EngineCpuAt50Mbps(benchmark::State& state) {
  auto s = connectedSession(state, 60'000'000);
  if (!s) return;
  constexpr int kFps = 60;
  const auto au = accessUnit(50'000'000 / 8 / kFps);
  uint32_t timestamp = 0;
  for (auto _ : state) {
    kitertc_stats before;
    kitertc_get_stats(s->engine, &before);
    const uint64_t sentBefore = before.packets_sent;
    const double cpuBefore = threadCpuSeconds(s->engine->thread);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 3 * kFps; ++i) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(1'000'000 / kFps) * i);  // the frame cadence
      const kitertc_video_frame f = frameOf(au, timestamp += 90000 / kFps);
      kitertc_send_video(s->engine, &f);
    }
    std::this_thread::sleep_until(start + std::chrono::seconds(3));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = threadCpuSeconds(s->engine->thread) - cpuBefore;
    kitertc_stats st;
    kitertc_get_stats(s->engine, &st);
    state.counters["engine_cpu_percent"] = 100.0 * cpu / wall;
    state.counters["mbit_per_second"] = double(st.bytes_sent - before.bytes_sent) * 8 / 1e6 / wall;
    state.counters["packets_per_second"] = double(st.packets_sent - sentBefore) / wall;
    state.counters["dropped"] = double(st.video_packets_dropped);
  }
}
BENCHMARK(BM_EngineCpuAt50Mbps)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
