// BGRX -> NV12 of one 1920x1080 picture: our converter (vector and scalar paths) against libswscale.
#include <benchmark/benchmark.h>

extern "C" {
#include <libswscale/swscale.h>
#include <libavutil/pixfmt.h>
}

#include <random>
#include <vector>

#include "sys/codec/pixel_convert.h"

namespace {

constexpr int kW = 1920, kH = 1080;

struct Frame {
  std::vector<uint8_t> bgrx = std::vector<uint8_t>(size_t(kW) * kH * 4);
  std::vector<uint8_t> y = std::vector<uint8_t>(size_t(kW) * kH);
  std::vector<uint8_t> uv = std::vector<uint8_t>(size_t(kW) * kH / 2);
  Frame() {
    std::mt19937 rng(7);
    for (auto& b : bgrx) b = static_cast<uint8_t>(rng());
  }
  mk::codec::Nv12View view() { return {y.data(), kW, uv.data(), kW, kW, kH}; }
};

void BM_OurConverter(benchmark::State& state) {
  Frame f;
  for (auto _ : state) {
    mk::codec::bgrxToNv12(f.bgrx.data(), kW * 4, f.view());
    benchmark::DoNotOptimize(f.y.data());
    benchmark::ClobberMemory();
  }
  state.SetLabel(mk::codec::bgrxToNv12Path());
  state.SetItemsProcessed(state.iterations());
}

void BM_OurConverterScalar(benchmark::State& state) {
  Frame f;
  for (auto _ : state) {
    mk::codec::bgrxToNv12Scalar(f.bgrx.data(), kW * 4, f.view());
    benchmark::DoNotOptimize(f.y.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Libswscale(benchmark::State& state) {
  Frame f;
  SwsContext* ctx = sws_getContext(kW, kH, AV_PIX_FMT_BGR0, kW, kH, AV_PIX_FMT_NV12, SWS_POINT, nullptr, nullptr, nullptr);
  const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
  sws_setColorspaceDetails(ctx, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
  const uint8_t* src[] = {f.bgrx.data()};
  const int srcStride[] = {kW * 4};
  uint8_t* dst[] = {f.y.data(), f.uv.data()};
  const int dstStride[] = {kW, kW};
  for (auto _ : state) {
    sws_scale(ctx, src, srcStride, 0, kH, dst, dstStride);
    benchmark::DoNotOptimize(f.y.data());
    benchmark::ClobberMemory();
  }
  sws_freeContext(ctx);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_OurConverter)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_OurConverterScalar)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Libswscale)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
