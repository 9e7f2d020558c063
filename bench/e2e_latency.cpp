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

#include "bench/rtp_wire_times.h"
#include "bench/screen_animation.h"
#include "bench/stage_log.h"
#include "tests/support/viewer_session_harness.h"

namespace {

using mk::bench::RtpWireTimes;
using mk::bench::StageLog;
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

struct Shared {
  std::unique_ptr<mk::test::TempDir> dir;
  std::unique_ptr<ViewerSessionHarness> harness;
  std::unique_ptr<StageLog> stages;
  std::unique_ptr<RtpWireTimes> wire;
};

// The process's harness, started at the first use; null with the reason in *error.
Shared* shared(std::string* error) {
  static Shared s;
  static std::string failure;
  if (!s.harness && failure.empty()) {
    if (auto why = ViewerSessionHarness::unavailableReason()) {
      failure = *why;
    } else {
      s.dir = std::make_unique<mk::test::TempDir>();
      const std::string stagePath = (*s.dir / "stage-times.txt").string();
      auto h = std::make_unique<ViewerSessionHarness>();
      ViewerSessionOptions o;
      o.geometry = "1920x1080";
      o.hostEnvironment.push_back("MARROWKITE_STAGE_TIMES=" + stagePath);
      if (h->start(o, &failure)) {
        s.harness = std::move(h);
        s.stages = std::make_unique<StageLog>(stagePath);
        // The namespace exists now: its loopback carries the session.
        s.wire = std::make_unique<RtpWireTimes>("lo");
        if (!s.wire->error().empty()) std::cerr << "no wire times: " << s.wire->error() << "\n";
      } else if (failure.empty()) {
        failure = "the viewer session harness did not start";
      }
    }
  }
  if (!s.harness) *error = failure;
  return s.harness ? &s : nullptr;
}

// The harness, or null after telling the benchmark why there is none.
Shared* sharedFor(benchmark::State& state) {
  std::string error;
  Shared* s = shared(&error);
  if (!s) state.SkipWithError(error.c_str());
  return s;
}

// Closes the viewer's tab and ends its session, so the next benchmark has the host to itself.
void endViewer(ViewerSessionHarness& h, const mk::test::Browser::Page& page) {
  const std::string id = h.onlySessionID();
  h.browser().close(page);
  if (!id.empty()) h.api("DELETE", "/api/sessions/" + id);
}

// The benchmark's viewer: 1920x1080, asking for the rate of the benchmark's argument, its first frame decoded;
// the wire times follow its video payload type. Nothing after telling the benchmark why.
struct Viewer {
  Shared& s;
  ViewerSessionHarness& h;
  mk::test::Browser::Page page;
  int fps;
};
std::optional<Viewer> openViewer(benchmark::State& state) {
  const int fps = static_cast<int>(state.range(0));
  Shared* s = sharedFor(state);
  if (!s) return std::nullopt;
  ViewerSessionHarness& h = *s->harness;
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
  if (std::regex_search(answer, m, std::regex("a=rtpmap:(\\d+) H26[45]/90000"))) s->wire->setPayloadType(std::stoi(m[1]));
  return Viewer{*s, h, page, fps};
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
  Shared& s = viewer->s;
  ViewerSessionHarness& h = viewer->h;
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
    s.stages->take();
    const StageLog::Grab* g = s.stages->grabAfter(t0ns);
    if (!g || g->start > endNs) continue;
    const auto* fed = StageLog::carrying(s.stages->fed, g->pts);
    const auto* enc = StageLog::carrying(s.stages->encoded, g->pts);
    auto msBetween = [](int64_t a, int64_t b) { return double(b - a) / 1e6; };
    stage["wait_ms"].push_back(msBetween(t0ns, g->start));
    stage["grab_ms"].push_back(msBetween(g->start, g->end));
    stage["convert_ms"].push_back(msBetween(g->end, g->converted));
    if (fed) stage["feed_ms"].push_back(msBetween(g->converted, fed->taken));
    if (!enc) continue;
    stage["encode_ms"].push_back(msBetween(enc->start, enc->end));
    stage["handoff_ms"].push_back(msBetween(enc->end, enc->handedOver));
    const auto wire = s.wire->frame(enc->rtp);
    if (!wire) continue;
    stage["pacer_ms"].push_back(msBetween(enc->handedOver, wire->firstNs));
    stage["send_ms"].push_back(msBetween(wire->firstNs, wire->lastNs));
    // From the last packet to the presented frame.
    stage["browser_ms"].push_back(msBetween(wire->lastNs, presentedNs));
    stage["host_ms"].push_back(msBetween(g->start, wire->lastNs));
  }
  std::sort(ms.begin(), ms.end());
  const auto stats = h.videoStats(*page);
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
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

// The page's video receiver counters and its clock, read in one go.
const char* kReceiverCounters =
    "(async () => { const pcs = window.__mkPCs || []; const pc = pcs[pcs.length - 1]; const out = {decoded: 0, "
    "received: 0, dropped: 0, lost: 0, ms: performance.now()}; if (pc) (await pc.getStats()).forEach((s) => { if "
    "(s.type === 'inbound-rtp' && s.kind === 'video') { out.decoded = s.framesDecoded || 0; out.received = "
    "s.framesReceived || 0; out.dropped = s.framesDropped || 0; out.lost = s.packetsLost || 0; } }); return out; "
    "})()";

void BM_DecodedFramesPerSecond1080pAnimation(benchmark::State& state) {
  auto viewer = openViewer(state);
  if (!viewer) return;
  Shared& s = viewer->s;
  ViewerSessionHarness& h = viewer->h;
  const int fps = viewer->fps;
  const auto* page = &viewer->page;
  {
    mk::bench::ScreenAnimation animation(h.display());
    // Warm-up: the motion reaches the page and the bitrate estimate has grown.
    h.evaluate(*page, "new Promise((r) => setTimeout(r, 3000))", std::chrono::seconds(20));
    for (auto _ : state) {
      s.stages->take();
      const uint64_t drawn = animation.frames();
      const auto before = h.evaluate(*page, kReceiverCounters);
      const int64_t from = steadyNs();
      h.evaluate(*page, "new Promise((r) => setTimeout(r, 10000))", std::chrono::seconds(30));
      const auto after = h.evaluate(*page, kReceiverCounters);
      const int64_t to = steadyNs();
      const double seconds = (after.value("ms", 0.0) - before.value("ms", 0.0)) / 1000.0;
      state.SetIterationTime(seconds);
      auto perSecond = [&](double n) { return seconds > 0 ? n / seconds : 0; };
      auto delta = [&](const char* key) { return perSecond(after.value(key, 0.0) - before.value(key, 0.0)); };
      const double decoded = delta("decoded");
      state.counters["decoded_fps"] = decoded;
      state.counters["percent_of_requested"] = 100.0 * decoded / fps;
      state.counters["received_fps"] = delta("received");
      state.counters["dropped_fps"] = delta("dropped");
      state.counters["packets_lost_per_s"] = delta("lost");
      state.counters["screen_changes_per_s"] = perSecond(double(animation.frames() - drawn));
      s.stages->take();
      int grabbed = 0, encoded = 0;
      double bytes = 0;
      std::vector<double> grabMs, convertMs, encodeMs;
      for (const auto& g : s.stages->grabs)
        if (g.start >= from && g.start < to) {
          ++grabbed;
          grabMs.push_back(double(g.end - g.start) / 1e6);
          convertMs.push_back(double(g.converted - g.end) / 1e6);
        }
      for (const auto& e : s.stages->encoded)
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
      state.counters["skipped_per_s"] = StageLog::countBetween(s.stages->skipped, from, to) / hostSeconds;
      state.counters["replaced_per_s"] = StageLog::countBetween(s.stages->replaced, from, to) / hostSeconds;
      state.counters["encoded_fps"] = encoded / hostSeconds;
      state.counters["refused_per_s"] = StageLog::countBetween(s.stages->refused, from, to) / hostSeconds;
      state.counters["sent_fps"] = s.wire->framesBetween(from, to) / hostSeconds;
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
