// SRTP protect of 1,200-byte RTP packets on one core, ours against libsrtp2 in the same run. The last line
// gives both rates and their ratio (target: at least 400,000 packets/s and at least libsrtp2's rate).
#include <benchmark/benchmark.h>
#include <sched.h>
#include <srtp2/srtp.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "rtc/srtp.h"

namespace {

constexpr size_t kPacket = 1200;
const uint8_t kKey[30] = {0xE1, 0xF9, 0x7A, 0x0D, 0x3E, 0x01, 0x8B, 0xE0, 0xD6, 0x4F, 0xA3, 0x2C, 0x06, 0xDE, 0x41,
                          0x39, 0x0E, 0xC6, 0x75, 0xAD, 0x49, 0x8A, 0xFE, 0xEB, 0xB6, 0x96, 0x0B, 0x3A, 0xAB, 0xE6};

std::vector<uint8_t> packet() {
  std::vector<uint8_t> p(kPacket + 16);
  p[0] = 0x80;
  p[1] = 96;
  p[8] = 0x12;
  p[11] = 0x34;
  for (size_t i = 12; i < kPacket; ++i) p[i] = static_cast<uint8_t>(i);
  return p;
}

void setSequence(uint8_t* p, uint16_t seq) {
  p[2] = static_cast<uint8_t>(seq >> 8);
  p[3] = static_cast<uint8_t>(seq);
}

void BM_Protect_Kitertc(benchmark::State& state) {
  mk::rtc::SrtpKeying keys{};
  std::memcpy(keys.outbound, kKey, 30);
  std::memcpy(keys.inbound, kKey, 30);
  keys.outbound_length = keys.inbound_length = 30;
  mk::rtc::SrtpSession* ctx = mk::rtc::srtpCreate(&keys);
  const std::vector<uint8_t> plain = packet();
  std::vector<uint8_t> buf = plain;
  uint16_t seq = 0;
  for (auto _ : state) {
    std::memcpy(buf.data(), plain.data(), kPacket);
    setSequence(buf.data(), seq++);
    size_t len = kPacket;
    if (mk::rtc::srtpProtect(ctx, buf.data(), &len, buf.size()) != 0) state.SkipWithError("protect failed");
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetItemsProcessed(state.iterations());
  mk::rtc::srtpDestroy(ctx);
}

void BM_Protect_Libsrtp2(benchmark::State& state) {
  srtp_init();
  srtp_policy_t policy;
  std::memset(&policy, 0, sizeof policy);
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
  policy.ssrc.type = ssrc_any_outbound;
  policy.key = const_cast<uint8_t*>(kKey);
  policy.window_size = 128;
  srtp_t session = nullptr;
  if (srtp_create(&session, &policy) != srtp_err_status_ok) {
    state.SkipWithError("srtp_create failed");
    return;
  }
  const std::vector<uint8_t> plain = packet();
  std::vector<uint8_t> buf(kPacket + SRTP_MAX_TRAILER_LEN);
  uint16_t seq = 0;
  for (auto _ : state) {
    std::memcpy(buf.data(), plain.data(), kPacket);
    setSequence(buf.data(), seq++);
    int len = static_cast<int>(kPacket);
    if (srtp_protect(session, buf.data(), &len) != srtp_err_status_ok) state.SkipWithError("protect failed");
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetItemsProcessed(state.iterations());
  srtp_dealloc(session);
}

BENCHMARK(BM_Protect_Kitertc)->MinTime(2.0);
BENCHMARK(BM_Protect_Libsrtp2)->MinTime(2.0);

// Keeps the console output and remembers each benchmark's packets per second.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rates[r.benchmark_name()] = it->second.value;
    }
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu() >= 0 ? sched_getcpu() : 0, &one);
  sched_setaffinity(0, sizeof one, &one);  // one core
  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double ours = 0, theirs = 0;
  for (const auto& [name, rate] : reporter.rates) {
    if (name.find("Kitertc") != std::string::npos) ours = rate;
    if (name.find("Libsrtp2") != std::string::npos) theirs = rate;
  }
  if (ours > 0 && theirs > 0)
    std::printf("srtp protect, 1200-byte packets, one core: kitertc %.0f pkt/s, libsrtp2 %.0f pkt/s, ratio %.2f\n",
                ours, theirs, ours / theirs);
  benchmark::Shutdown();
  return 0;
}
