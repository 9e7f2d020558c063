// The whole path in Chromium, through the real host at 1080p with software encoding. Runs inside a network
// namespace of its own (root); one harness serves every benchmark of the process.
// - Latency: a square in the middle of the screen changes colour, and the page resolves as soon as a presented
//   video frame (requestVideoFrameCallback) shows the new colour there. Each figure includes one DevTools round
//   trip (about a millisecond).
// - Frame rate: a full-screen animation changes every frame (bench/screen_animation.h); the figure is the
//   frames the browser decoded per second, against the rate the viewer asked for.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <vector>

#include "bench/screen_animation.h"
#include "tests/support/viewer_session_harness.h"

namespace {

using mk::test::Rgb;
using mk::test::ViewerSessionHarness;
using mk::test::ViewerSessionOptions;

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

// The process's harness, started at the first use; null with the reason in *error.
ViewerSessionHarness* harness(std::string* error) {
  static std::unique_ptr<ViewerSessionHarness> shared;
  static std::string failure;
  if (!shared && failure.empty()) {
    if (auto why = ViewerSessionHarness::unavailableReason()) {
      failure = *why;
    } else {
      auto h = std::make_unique<ViewerSessionHarness>();
      ViewerSessionOptions o;
      o.geometry = "1920x1080";
      if (h->start(o, &failure)) shared = std::move(h);
      else if (failure.empty()) failure = "the viewer session harness did not start";
    }
  }
  if (!shared) *error = failure;
  return shared.get();
}

// The harness, or null after telling the benchmark why there is none.
ViewerSessionHarness* harnessFor(benchmark::State& state) {
  std::string error;
  ViewerSessionHarness* h = harness(&error);
  if (!h) state.SkipWithError(error.c_str());
  return h;
}

// Closes the viewer's tab and ends its session, so the next benchmark has the host to itself.
void endViewer(ViewerSessionHarness& h, const mk::test::Browser::Page& page) {
  const std::string id = h.onlySessionID();
  h.browser().close(page);
  if (!id.empty()) h.api("DELETE", "/api/sessions/" + id);
}

void BM_ChangeToDecodedFrame1080p30(benchmark::State& state) {
  ViewerSessionHarness* hp = harnessFor(state);
  if (!hp) return;
  ViewerSessionHarness& h = *hp;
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
  endViewer(h, page);
}
BENCHMARK(BM_ChangeToDecodedFrame1080p30)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);

// Frames decoded over a window of the page's own clock: {"frames", "ms"}.
std::string decodedOver(int windowMs) {
  return "(async () => { const decoded = async () => { const pcs = window.__mkPCs || []; const pc = "
         "pcs[pcs.length - 1]; let n = 0; if (pc) (await pc.getStats()).forEach((s) => { if (s.type === "
         "'inbound-rtp' && s.kind === 'video') n = s.framesDecoded || 0; }); return n; }; const f0 = await "
         "decoded(); const t0 = performance.now(); await new Promise((r) => setTimeout(r, " +
         std::to_string(windowMs) +
         ")); const f1 = await decoded(); return {frames: f1 - f0, ms: performance.now() - t0}; })()";
}

void BM_DecodedFramesPerSecond1080pAnimation(benchmark::State& state) {
  const int fps = static_cast<int>(state.range(0));
  ViewerSessionHarness* hp = harnessFor(state);
  if (!hp) return;
  ViewerSessionHarness& h = *hp;
  auto page = h.openViewer(h.shareURL() + "&fps=" + std::to_string(fps), std::make_pair(1920, 1080));
  if (!h.waitForFrames(page, 1)) {
    state.SkipWithError("no video");
    endViewer(h, page);
    return;
  }
  {
    mk::bench::ScreenAnimation animation(h.display());
    h.evaluate(page, decodedOver(2000), std::chrono::seconds(20));  // warm-up: the motion reaches the page
    for (auto _ : state) {
      const uint64_t drawn = animation.frames();
      const auto r = h.evaluate(page, decodedOver(10000), std::chrono::seconds(30));
      const double seconds = r.value("ms", 0.0) / 1000.0;
      state.SetIterationTime(seconds);
      const double decoded = seconds > 0 ? r.value("frames", 0) / seconds : 0;
      state.counters["decoded_fps"] = decoded;
      state.counters["percent_of_requested"] = 100.0 * decoded / fps;
      state.counters["screen_changes_per_s"] = seconds > 0 ? double(animation.frames() - drawn) / seconds : 0;
    }
  }
  const auto stats = h.videoStats(page);
  state.counters["frameWidth"] = stats.value("frameWidth", 0);
  state.counters["frameHeight"] = stats.value("frameHeight", 0);
  endViewer(h, page);
}
BENCHMARK(BM_DecodedFramesPerSecond1080pAnimation)->Arg(30)->Arg(60)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
