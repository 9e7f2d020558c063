// The picture under random loss, in Chromium through the real host at 1280x720 and 30 fps with software
// encoding and a full-screen animation (bench/screen_animation.h). Runs inside a network namespace of its own
// (root); one harness serves every benchmark of the process. Loss is made there with nftables: a share of the
// UDP datagrams arriving at any process of the namespace is dropped on its way in (the sender's send succeeds,
// as on a real network), so the host's media and the browser's feedback lose the same share (HTTP and the
// DevTools connection, on TCP, are left alone).
//
// Each run measures 20 s of the browser's own clock with the loss switched on and reports what Chromium's
// receiver counted over that window: freezes and the time spent frozen (and its share of the window), decoded
// frames per second, keyframes decoded, NACKs and PLIs sent, packets lost and retransmissions received.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <string>

#include "bench/host_harness.h"
#include "bench/screen_animation.h"
#include "tests/support/viewer_session_harness.h"

namespace {

using mk::test::ViewerSessionHarness;
using nlohmann::json;

constexpr int kWindowMs = 20'000;

// Drops `percent` of the UDP datagrams received in this namespace from now on; 0 drops none. False when nft
// refused the rule.
bool setUdpLoss(int percent) {
  mk::test::runProgram({"nft", "delete", "table", "inet", "mkloss"});
  if (percent <= 0) return true;
  return mk::test::runProgram({"nft", "add", "table", "inet", "mkloss"}) == 0 &&
         mk::test::runProgram({"nft", "add", "chain", "inet", "mkloss", "in",
                               "{ type filter hook input priority 0; policy accept; }"}) == 0 &&
         mk::test::runProgram({"nft", "add", "rule", "inet", "mkloss", "in", "meta", "l4proto", "udp", "numgen",
                               "random", "mod", "100", "<", std::to_string(percent), "drop"}) == 0;
}

std::string waitMs(int ms) {
  return "new Promise((r) => setTimeout(() => r(true), " + std::to_string(ms) + "))";
}

double delta(const json& a, const json& b, const char* key) { return b.value(key, 0.0) - a.value(key, 0.0); }

double loadAverage() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

void BM_FrozenTimeUnderUdpLoss720p30(benchmark::State& state) {
  const int percent = static_cast<int>(state.range(0));
  if (::access("/usr/sbin/nft", X_OK) != 0) {
    state.SkipWithError("no nft (package nftables) to drop datagrams with");
    return;
  }
  ViewerSessionHarness* hp = mk::bench::hostHarness(state);  // a 1280x720 screen
  if (!hp) return;
  ViewerSessionHarness& h = *hp;
  auto page = h.openViewer(h.shareURL() + "&fps=30", std::make_pair(1280, 720));
  if (!h.waitForFrames(page, 1)) {
    state.SkipWithError("no video");
    mk::bench::endViewer(h, page);
    return;
  }
  {
    mk::bench::ScreenAnimation animation(h.display());
    h.evaluate(page, waitMs(3000), std::chrono::seconds(20));  // the motion reaches the page, the rate settles
    for (auto _ : state) {
      if (!setUdpLoss(percent)) {
        state.SkipWithError("nft refused the loss rule");
        break;
      }
      const json before = h.videoStats(page);
      h.evaluate(page, waitMs(kWindowMs), std::chrono::milliseconds(kWindowMs + 20'000));
      const json after = h.videoStats(page);
      setUdpLoss(0);
      const double seconds = delta(before, after, "at") / 1000.0;
      state.SetIterationTime(seconds);
      const double frozen = delta(before, after, "totalFreezesDuration");
      state.counters["loss_percent"] = percent;
      state.counters["freezes"] = delta(before, after, "freezeCount");
      state.counters["frozen_s"] = frozen;
      state.counters["frozen_percent"] = seconds > 0 ? 100.0 * frozen / seconds : 0;
      state.counters["decoded_fps"] = seconds > 0 ? delta(before, after, "framesDecoded") / seconds : 0;
      state.counters["keyframes"] = delta(before, after, "keyFramesDecoded");
      state.counters["nacks"] = delta(before, after, "nackCount");
      state.counters["plis"] = delta(before, after, "pliCount");
      state.counters["lost"] = delta(before, after, "packetsLost");
      state.counters["rtx_received"] = delta(before, after, "retransmittedPacketsReceived");
      state.counters["frameWidth"] = after.value("frameWidth", 0);
      state.counters["load_1min"] = loadAverage();
      std::cerr << percent << "% loss: " << before.dump() << " -> " << after.dump() << "\n";
    }
  }
  mk::bench::endViewer(h, page);
}
BENCHMARK(BM_FrozenTimeUnderUdpLoss720p30)
    ->Arg(0)
    ->Arg(5)
    ->Arg(10)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
