// The whole path in Chromium, through the real host at 1080p with software encoding. Runs inside a network
// namespace of its own (root); one harness serves every benchmark of the process.
// - Latency: a square in the middle of the screen changes colour, and the page resolves as soon as a presented
//   video frame (requestVideoFrameCallback) shows the new colour there. "median_ms" runs to that answer and so
//   includes the page's own check of the frame ("check_ms", from the frame's presentation until the answer) and
//   one DevTools round trip; "presented_median_ms" runs to the frame's presentation time.
//   The host writes the times of every picture's stages (media/stage_times.h) and a packet socket sees when
//   each frame's packets leave (bench/rtp_wire_times.h), so each change is also taken apart: waiting for the
//   capture, grab, conversion, waiting for the encoder's thread, encoding, the hand-over to the engine, the
//   pacer's queue, sending, and the browser (from the last packet to the presented frame).
// - Frame rate: a full-screen animation changes every frame (bench/screen_animation.h); the figure is the
//   frames the browser decoded per second, against the rate the viewer asked for, beside where the others went
//   (grabbed, skipped for want of a free picture, replaced before the encoder took them, sent, dropped by the
//   browser).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <thread>
#include <vector>

#include "bench/host_harness.h"
#include "bench/rtp_wire_times.h"
#include "bench/screen_animation.h"
#include "bench/stage_log.h"
#include "tests/support/viewer_session_harness.h"

namespace {

using mk::bench::RtpWireTimes;
using mk::bench::StageLog;
using mk::bench::endViewer;
using mk::test::Rgb;
using mk::test::ViewerSessionHarness;
using mk::test::ViewerSessionOptions;

int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A page's time (milliseconds since 1970) on the steady clock.
int64_t steadyFromPageMs(double epochMs) {
  const int64_t wall =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return int64_t(epochMs * 1e6) - (wall - steadyNs());
}

// Resolves when a presented frame shows `want` (within 40 per channel) at the centre of the picture, with
// {presented, now}: the frame's presentation time and the time of the check, in milliseconds since 1970.
std::string waitForCentre(const Rgb& want) {
  return "new Promise((resolve) => { const v = document.getElementById('screen'); const c = "
         "document.createElement('canvas'); const g = c.getContext('2d', {willReadFrequently: true}); const want = [" +
         std::to_string(want[0]) + "," + std::to_string(want[1]) + "," + std::to_string(want[2]) +
         "]; const check = (_, meta) => { c.width = 64; c.height = 64; g.drawImage(v, v.videoWidth / 2 - 32, "
         "v.videoHeight / 2 - 32, 64, 64, 0, 0, 64, 64); const d = g.getImageData(32, 32, 1, 1).data; "
         "if (want.every((w, i) => Math.abs(w - d[i]) <= 40)) resolve({presented: performance.timeOrigin + "
         "meta.presentationTime, now: performance.timeOrigin + performance.now()}); else v.requestVideoFrameCallback(check); }; v.requestVideoFrameCallback(check); })";
}

// What the process's harness measures with besides the page: the host's stage times and the wire times of the
// namespace's loopback. Made once the harness has started.
std::unique_ptr<StageLog> stageLog;
std::unique_ptr<RtpWireTimes> wireTimes;

// The process's harness at 1920x1080, its host writing the times of every picture's stages; null after telling
// the benchmark why there is none.
ViewerSessionHarness* harness(benchmark::State& state) {
  static const mk::test::TempDir dir;
  static const std::string stagePath = (dir / "stage-times.txt").string();
  ViewerSessionOptions o;
  o.geometry = "1920x1080";
  o.hostEnvironment.push_back("MARROWKITE_STAGE_TIMES=" + stagePath);
  return mk::bench::hostHarness(state, o, [](ViewerSessionHarness&) {
    stageLog = std::make_unique<StageLog>(stagePath);
    // The namespace exists now: its loopback carries the session.
    wireTimes = std::make_unique<RtpWireTimes>("lo");
    if (!wireTimes->error().empty()) std::cerr << "no wire times: " << wireTimes->error() << "\n";
  });
}

// The benchmark's viewer: 1920x1080, asking for the rate of the benchmark's argument, its first frame decoded;
// the wire times follow its video payload type. Nothing after telling the benchmark why.
struct Viewer {
  ViewerSessionHarness& h;
  StageLog& stages;
  RtpWireTimes& wire;
  mk::test::Browser::Page page;
  int fps;
};
std::optional<Viewer> openViewer(benchmark::State& state) {
  const int fps = static_cast<int>(state.range(0));
  ViewerSessionHarness* hp = harness(state);
  if (!hp) return std::nullopt;
  ViewerSessionHarness& h = *hp;
  auto page = h.openViewer(h.shareURL() + "&fps=" + std::to_string(fps), std::make_pair(1920, 1080));
  if (!h.waitForFrames(page, 1)) {
    state.SkipWithError("no video");
    endViewer(h, page);
    return std::nullopt;
  }
  const std::string answer = h.evaluate(page, "(() => { const pcs = window.__mkPCs || []; const pc = "
                                              "pcs[pcs.length - 1]; return pc && pc.remoteDescription ? "
                                              "pc.remoteDescription.sdp : ''; })()")
                                 .get<std::string>();
  std::smatch m;
  if (std::regex_search(answer, m, std::regex("a=rtpmap:(\\d+) H26[45]/90000"))) wireTimes->setPayloadType(std::stoi(m[1]));
  return Viewer{h, *stageLog, *wireTimes, page, fps};
}

double percentile(std::vector<double> v, int p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * size_t(p) / 100)];
}

double median(std::vector<double> v) { return percentile(std::move(v), 50); }

void BM_ChangeToPresentedFrame1080p(benchmark::State& state) {
  auto viewer = openViewer(state);
  if (!viewer) return;
  ViewerSessionHarness& h = viewer->h;
  StageLog& stages = viewer->stages;
  const auto* page = &viewer->page;
  const int pauseMs = static_cast<int>(state.range(1));
  const Rgb colours[2] = {{255, 255, 0}, {0, 0, 255}};
  std::vector<double> ms, presented, check;
  std::map<std::string, std::vector<double>> stage;
  int i = 0;
  for (auto _ : state) {
    const Rgb& c = colours[i++ % 2];
    // Each change comes as soon as the last one was seen, or after the screen has been still for a while.
    if (pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    const auto t0 = std::chrono::steady_clock::now();
    const int64_t t0ns = steadyNs();
    h.paintRect(960 - 100, 540 - 100, 200, 200, c);
    const auto r = h.evaluate(*page, waitForCentre(c), std::chrono::seconds(10));
    const int64_t endNs = steadyNs();
    const double d = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    ms.push_back(d);
    state.SetIterationTime(d / 1000.0);
    const double checkMs = r.value("now", 0.0) - r.value("presented", 0.0);
    check.push_back(checkMs);
    const int64_t presentedNs = steadyFromPageMs(r.value("presented", 0.0));
    presented.push_back(double(presentedNs - t0ns) / 1e6);

    // The stages of the picture that carried the change: the first grab after the paint began (nothing else
    // changes the screen, and a grab may start before the painter has heard that its paint is done).
    stages.take();
    const StageLog::Grab* g = stages.grabAfter(t0ns);
    if (!g || g->start > endNs) continue;
    const auto* fed = StageLog::carrying(stages.fed, g->pts);
    const auto* enc = StageLog::carrying(stages.encoded, g->pts);
    auto msBetween = [](int64_t a, int64_t b) { return double(b - a) / 1e6; };
    stage["wait_ms"].push_back(msBetween(t0ns, g->start));
    stage["grab_ms"].push_back(msBetween(g->start, g->end));
    stage["convert_ms"].push_back(msBetween(g->end, g->converted));
    if (fed) stage["feed_ms"].push_back(msBetween(g->converted, fed->taken));
    if (!enc) continue;
    stage["encode_ms"].push_back(msBetween(enc->start, enc->end));
    stage["handoff_ms"].push_back(msBetween(enc->end, enc->handedOver));
    const auto sent = viewer->wire.frame(enc->rtp);
    if (!sent) continue;
    stage["pacer_ms"].push_back(msBetween(enc->handedOver, sent->firstNs));
    stage["send_ms"].push_back(msBetween(sent->firstNs, sent->lastNs));
    // From the last packet to the presented frame.
    stage["browser_ms"].push_back(msBetween(sent->lastNs, presentedNs));
    stage["host_ms"].push_back(msBetween(g->start, sent->lastNs));
  }
  const auto stats = h.videoStats(*page);
  state.counters["median_ms"] = median(ms);
  state.counters["p95_ms"] = percentile(ms, 95);
  state.counters["presented_median_ms"] = median(presented);
  state.counters["check_ms"] = median(check);
  for (const auto& [name, values] : stage) state.counters[name] = median(values);
  state.counters["frameWidth"] = stats.value("frameWidth", 0);
  state.counters["frameHeight"] = stats.value("frameHeight", 0);
  endViewer(h, *page);
}
// Arguments: the rate asked for, and the pause before each change in ms. Back to back, changes come about as
// often as the picture is presented, which at 30 fps is more often than the capture's rate allows pictures: a
// change then waits for its frame's turn. After a pause of 100 ms the screen is still when it changes (as when
// typing or clicking).
BENCHMARK(BM_ChangeToPresentedFrame1080p)
    ->Args({30, 0})
    ->Args({60, 0})
    ->Args({30, 100})
    ->Args({60, 100})
    ->Iterations(30)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_DecodedFramesPerSecond1080pAnimation(benchmark::State& state) {
  auto viewer = openViewer(state);
  if (!viewer) return;
  ViewerSessionHarness& h = viewer->h;
  StageLog& stages = viewer->stages;
  const int fps = viewer->fps;
  const auto* page = &viewer->page;
  {
    mk::bench::ScreenAnimation animation(h.display());
    // Warm-up: the motion reaches the page and the bitrate estimate has grown.
    h.evaluate(*page, "new Promise((r) => setTimeout(r, 3000))", std::chrono::seconds(20));
    for (auto _ : state) {
      stages.take();
      const uint64_t drawn = animation.frames();
      const auto before = h.videoStats(*page);
      const int64_t from = steadyNs();
      h.evaluate(*page, "new Promise((r) => setTimeout(r, 10000))", std::chrono::seconds(30));
      const auto after = h.videoStats(*page);
      const int64_t to = steadyNs();
      const double seconds = (after.value("at", 0.0) - before.value("at", 0.0)) / 1000.0;
      state.SetIterationTime(seconds);
      auto perSecond = [&](double n) { return seconds > 0 ? n / seconds : 0; };
      auto delta = [&](const char* key) { return perSecond(after.value(key, 0.0) - before.value(key, 0.0)); };
      const double decoded = delta("framesDecoded");
      state.counters["decoded_fps"] = decoded;
      state.counters["percent_of_requested"] = 100.0 * decoded / fps;
      state.counters["received_fps"] = delta("framesReceived");
      state.counters["dropped_fps"] = delta("framesDropped");
      state.counters["packets_lost_per_s"] = delta("packetsLost");
      state.counters["screen_changes_per_s"] = perSecond(double(animation.frames() - drawn));
      stages.take();
      int grabbed = 0, encoded = 0;
      double bytes = 0;
      std::vector<double> grabMs, convertMs, encodeMs;
      for (const auto& g : stages.grabs)
        if (g.start >= from && g.start < to) {
          ++grabbed;
          grabMs.push_back(double(g.end - g.start) / 1e6);
          convertMs.push_back(double(g.converted - g.end) / 1e6);
        }
      for (const auto& e : stages.encoded)
        if (e.start >= from && e.start < to) {
          ++encoded;
          bytes += double(e.bytes);
          encodeMs.push_back(double(e.end - e.start) / 1e6);
        }
      state.counters["grab_ms"] = median(grabMs);
      state.counters["convert_ms"] = median(convertMs);
      state.counters["encode_ms"] = median(encodeMs);
      state.counters["encode_p90_ms"] = percentile(encodeMs, 90);
      state.counters["encoded_mbps"] = bytes * 8 / 1e6 / (double(to - from) / 1e9);
      const double hostSeconds = double(to - from) / 1e9;
      state.counters["grabbed_fps"] = grabbed / hostSeconds;
      state.counters["skipped_per_s"] = StageLog::countBetween(stages.skipped, from, to) / hostSeconds;
      state.counters["replaced_per_s"] = StageLog::countBetween(stages.replaced, from, to) / hostSeconds;
      state.counters["encoded_fps"] = encoded / hostSeconds;
      state.counters["refused_per_s"] = StageLog::countBetween(stages.refused, from, to) / hostSeconds;
      state.counters["sent_fps"] = viewer->wire.framesBetween(from, to) / hostSeconds;
    }
  }
  const auto stats = h.videoStats(*page);
  state.counters["frameWidth"] = stats.value("frameWidth", 0);
  state.counters["frameHeight"] = stats.value("frameHeight", 0);
  endViewer(h, *page);
}
BENCHMARK(BM_DecodedFramesPerSecond1080pAnimation)->Arg(30)->Arg(60)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
