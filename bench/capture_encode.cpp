// One 1080p frame from the X server to an H.264 access unit: MIT-SHM grab, BGRX->NV12, x264 (real-time
// settings). Reports the median and 95th percentile per frame. Needs Xvnc (started privately).
#include <benchmark/benchmark.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "sys/codec/pixel_convert.h"
#include "sys/codec/video_encoder.h"
#include "sys/x11/x11_display.h"
#include "tests/support/xvnc_server.h"

namespace {

void BM_CaptureConvertEncode1080p(benchmark::State& state) {
  mk::test::XvncServer server("1920x1080");
  Display* d = XOpenDisplay(server.name().c_str());
  GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
  mk::x11::ScreenGrabber grabber(server.name(), 0, 0, 1920, 1080);
  std::vector<uint8_t> y(1920 * 1080), uv(1920 * 540);
  mk::codec::Nv12View view{y.data(), 1920, uv.data(), 1920, 1920, 1080};
  mk::codec::VideoEncoderConfig cfg;
  cfg.width = 1920, cfg.height = 1080, cfg.expectedFps = 30, cfg.averageBitRate = 8'000'000;
  cfg.profileLevel = {mk::codec::H264Profile::high, 42};
  size_t bytes = 0;
  std::string error;
  auto enc = mk::codec::createX264Encoder(cfg, [&](const mk::codec::EncoderOutput& o) { bytes += o.length; }, &error);
  if (!enc) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::vector<double> ms;
  int64_t pts = 0;
  int i = 0;
  for (auto _ : state) {
    // A moving bar and a changing colour: a screen that really changes every frame.
    XSetForeground(d, gc, 0x102030u * static_cast<unsigned>(i % 7 + 1));
    XFillRectangle(d, DefaultRootWindow(d), gc, (i * 37) % 1700, 0, 220, 1080);
    XSync(d, False);
    const auto t0 = std::chrono::steady_clock::now();
    grabber.takeDamage();
    const mk::x11::Grab g = grabber.grab();
    mk::codec::bgrxToNv12(g.data, g.stride, view);
    enc->encode(mk::codec::Nv12ConstView(view), pts += 33'333'333, 33'333'333, false, static_cast<uint64_t>(i));
    const auto t1 = std::chrono::steady_clock::now();
    const double elapsed = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(elapsed);
    ms.push_back(elapsed * 1000.0);
    ++i;
  }
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  state.counters["bytes_per_frame"] = double(bytes) / double(ms.size());
  XFreeGC(d, gc);
  XCloseDisplay(d);
}

BENCHMARK(BM_CaptureConvertEncode1080p)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(300);

}  // namespace

BENCHMARK_MAIN();
