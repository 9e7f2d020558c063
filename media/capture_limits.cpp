#include "media/capture_limits.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace mk {

const std::map<int, CaptureLimits>& captureLimitsTable() {
  static const std::map<int, CaptureLimits> table = {
      {90, {1, 552'960, 16'588'800}},          {93, {1, 983'040, 33'177'600}},
      {120, {1, 2'228'224, 66'846'720}},       {123, {1, 2'228'224, 133'693'440}},
      {150, {1, 8'912'896, 267'386'880}},      {153, {1, 8'912'896, 534'773'760}},
      {156, {1, 8'912'896, 1'069'547'520}},    {180, {1, 35'651'584, 1'069'547'520}},
      {183, {1, 35'651'584, 2'139'095'040}},   {186, {1, 35'651'584, 4'278'190'080}},
  };
  return table;
}

const std::map<std::string, H264HighLevel>& h264HighLevelTable() {
  using codec::H264Profile;
  static const std::map<std::string, H264HighLevel> table = {
      {"64001e", {{H264Profile::high, 30}, 1'620, 40'500}},   {"64001f", {{H264Profile::high, 31}, 3'600, 108'000}},
      {"640020", {{H264Profile::high, 32}, 5'120, 216'000}},  {"640028", {{H264Profile::high, 40}, 8'192, 245'760}},
      {"640029", {{H264Profile::high, 41}, 8'192, 245'760}},  {"64002a", {{H264Profile::high, 42}, 8'704, 522'240}},
      {"640032", {{H264Profile::high, 50}, 22'080, 589'824}}, {"640033", {{H264Profile::high, 51}, 36'864, 983'040}},
      {"640034", {{H264Profile::high, 52}, 36'864, 2'073'600}},
  };
  return table;
}

namespace {

int64_t evenAtLeast2(int64_t v) { return std::max<int64_t>(2, v - (v & 1)); }

int64_t blocksOf(int64_t x, int64_t y, int64_t s) { return ((x + s - 1) / s) * ((y + s - 1) / s); }

}  // namespace

PixelSize captureOutputSize(PixelSize native, int fps, const CaptureLimits& limits, std::optional<PixelSize> maxSize) {
  constexpr int64_t kUnlimited = std::numeric_limits<int64_t>::max();
  const int64_t maxW = maxSize && maxSize->width >= 1 ? maxSize->width : kUnlimited;
  const int64_t maxH = maxSize && maxSize->height >= 1 ? maxSize->height : kUnlimited;
  const int64_t w = evenAtLeast2(native.width);
  const int64_t h = evenAtLeast2(native.height);
  const int64_t s = std::max<int64_t>(limits.blockSize, 1);
  const int64_t f = std::max(fps, 1);
  const int64_t budget = std::min(limits.maxBlockRate / f, limits.maxFrameBlocks);

  if (w <= maxW && h <= maxH && blocksOf(w, h, s) <= budget) return {static_cast<int>(w), static_cast<int>(h)};

  auto candidate = [&](double scale) {
    return std::pair<int64_t, int64_t>{evenAtLeast2(static_cast<int64_t>(std::floor(scale * static_cast<double>(w)))),
                                       evenAtLeast2(static_cast<int64_t>(std::floor(scale * static_cast<double>(h))))};
  };
  double lo = 0.0, hi = 1.0;
  for (int step = 0; step < 50; ++step) {
    const double mid = (lo + hi) / 2.0;
    const auto [x, y] = candidate(mid);
    if (x > maxW || y > maxH || blocksOf(x, y, s) > budget)
      hi = mid;
    else
      lo = mid;
  }
  const auto [x0, y0] = candidate(lo);
  const int64_t g = std::gcd(w, h);
  const int64_t a = 2 * w / g;
  const int64_t b = 2 * h / g;
  const int64_t k = std::min(y0 / b, x0 / a);
  if (k >= 1) return {static_cast<int>(a * k), static_cast<int>(b * k)};
  return {static_cast<int>(x0), static_cast<int>(y0)};
}

}  // namespace mk
