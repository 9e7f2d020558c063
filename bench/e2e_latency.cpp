// From a change drawn on the X server to the frame decoded in Chromium, through the real host at 1080p30 with
// software encoding: a square in the middle of the screen changes colour, and the page resolves as soon as a
// presented video frame (requestVideoFrameCallback) shows the new colour there. Each figure includes one
// DevTools round trip (about a millisecond). Runs inside a network namespace of its own (root).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <vector>

#include "tests/support/viewer_session_harness.h"

namespace {

using mk::test::Rgb;
using mk::test::ViewerSessionHarness;

// Resolves when a presented frame shows `want` (within 40 per channel) at the centre of the picture.
std::string waitForCentre(const Rgb& want) {
  return "new Promise((resolve) => { const v = document.getElementById('screen'); const c = "
         "document.createElement('canvas'); const g = c.getContext('2d', {willReadFrequently: true}); const want = [" +
         std::to_string(want[0]) + "," + std::to_string(want[1]) + "," + std::to_string(want[2]) +
         "]; const check = () => { c.width = 64; c.height = 64; g.drawImage(v, v.videoWidth / 2 - 32, "
         "v.videoHeight / 2 - 32, 64, 64, 0, 0, 64, 64); const d = g.getImageData(32, 32, 1, 1).data; "
         "if (want.every((w, i) => Math.abs(w - d[i]) <= 40)) resolve(true); else v.requestVideoFrameCallback(check); "
         "}; v.requestVideoFrameCallback(check); })";
}

void BM_ChangeToDecodedFrame1080p30(benchmark::State& state) {
  if (auto why = ViewerSessionHarness::unavailableReason()) {
    state.SkipWithError(why->c_str());
    return;
  }
  ViewerSessionHarness h;
  std::string error;
  mk::test::ViewerSessionOptions options;
  options.geometry = "1920x1080";
  if (!h.start(options, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  auto page = h.openViewer(h.shareURL() + "&fps=30", std::make_pair(1920, 1080));
  if (!h.waitForFrames(page, 1)) {
    state.SkipWithError("no video");
    return;
  }
  const Rgb colours[2] = {{255, 255, 0}, {0, 0, 255}};
  std::vector<double> ms;
  int i = 0;
  for (auto _ : state) {
    const Rgb& c = colours[i++ % 2];
    const auto t0 = std::chrono::steady_clock::now();
    h.paintRect(960 - 100, 540 - 100, 200, 200, c);
    h.evaluate(page, waitForCentre(c), std::chrono::seconds(10));
    const double d = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    ms.push_back(d);
    state.SetIterationTime(d / 1000.0);
  }
  std::sort(ms.begin(), ms.end());
  const auto stats = h.videoStats(page);
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  state.counters["frameWidth"] = stats.value("frameWidth", 0);
  state.counters["frameHeight"] = stats.value("frameHeight", 0);
}
BENCHMARK(BM_ChangeToDecodedFrame1080p30)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
