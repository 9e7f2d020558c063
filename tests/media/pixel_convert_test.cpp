// BGRX -> NV12 against the BT.709 video-range formulas evaluated in double precision.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "sys/codec/pixel_convert.h"

namespace {

using mk::codec::Nv12View;

struct Rgb {
  double r, g, b;
};

int refY(Rgb c) { return static_cast<int>(std::lround(16.0 + 219.0 * (0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b) / 255.0)); }
int refCb(Rgb c) {
  const double y = 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b;
  return static_cast<int>(std::lround(128.0 + 224.0 * (c.b - y) / 1.8556 / 255.0));
}
int refCr(Rgb c) {
  const double y = 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b;
  return static_cast<int>(std::lround(128.0 + 224.0 * (c.r - y) / 1.5748 / 255.0));
}

struct Picture {
  int width, height, stride;
  std::vector<uint8_t> bgrx;
  Picture(int w, int h, int padding) : width(w), height(h), stride(4 * w + padding), bgrx(static_cast<size_t>(stride) * h, 0xEE) {}
  uint8_t* at(int x, int y) { return bgrx.data() + static_cast<size_t>(y) * stride + 4 * x; }
  void set(int x, int y, int r, int g, int b) {
    uint8_t* p = at(x, y);
    p[0] = static_cast<uint8_t>(b), p[1] = static_cast<uint8_t>(g), p[2] = static_cast<uint8_t>(r), p[3] = 0x5A;
  }
  Rgb rgb(int x, int y) {
    const uint8_t* p = at(x, y);
    return {double(p[2]), double(p[1]), double(p[0])};
  }
};

struct Nv12 {
  int width, height, yStride, uvStride;
  std::vector<uint8_t> y, uv;
  Nv12(int w, int h, int padding)
      : width(w), height(h), yStride(w + padding), uvStride(2 * ((w + 1) / 2) + padding),
        y(static_cast<size_t>(yStride) * h, 0xCC), uv(static_cast<size_t>(uvStride) * ((h + 1) / 2), 0xCC) {}
  Nv12View view() { return {y.data(), yStride, uv.data(), uvStride, width, height}; }
  int Y(int x, int row) const { return y[static_cast<size_t>(row) * yStride + x]; }
  int Cb(int cx, int cy) const { return uv[static_cast<size_t>(cy) * uvStride + 2 * cx]; }
  int Cr(int cx, int cy) const { return uv[static_cast<size_t>(cy) * uvStride + 2 * cx + 1]; }
};

// Compares every sample with the formulas; chroma against the mean colour of the 2x2 block's existing pixels.
void expectMatchesReference(Picture& pic, const Nv12& out, int tolerance) {
  for (int row = 0; row < pic.height; ++row)
    for (int x = 0; x < pic.width; ++x) ASSERT_NEAR(out.Y(x, row), refY(pic.rgb(x, row)), tolerance) << "Y at " << x << "," << row;
  for (int cy = 0; cy < (pic.height + 1) / 2; ++cy)
    for (int cx = 0; cx < (pic.width + 1) / 2; ++cx) {
      Rgb sum{0, 0, 0};
      int n = 0;
      for (int dy = 0; dy < 2; ++dy)
        for (int dx = 0; dx < 2; ++dx) {
          const int x = 2 * cx + dx, y = 2 * cy + dy;
          if (x >= pic.width || y >= pic.height) continue;
          const Rgb c = pic.rgb(x, y);
          sum.r += c.r, sum.g += c.g, sum.b += c.b, ++n;
        }
      const Rgb mean{sum.r / n, sum.g / n, sum.b / n};
      ASSERT_NEAR(out.Cb(cx, cy), refCb(mean), tolerance) << "Cb at " << cx << "," << cy;
      ASSERT_NEAR(out.Cr(cx, cy), refCr(mean), tolerance) << "Cr at " << cx << "," << cy;
    }
}

struct ColourCase {
  const char* name;
  int r, g, b;
  int y, cb, cr;  // exact BT.709 video-range values
};

// Black, white and grey must be exact; primaries and secondaries as the formulas round them.
const ColourCase kColours[] = {
    {"black", 0, 0, 0, 16, 128, 128},      {"white", 255, 255, 255, 235, 128, 128},
    {"grey", 128, 128, 128, 126, 128, 128}, {"red", 255, 0, 0, 63, 102, 240},
    {"green", 0, 255, 0, 173, 42, 26},     {"blue", 0, 0, 255, 32, 240, 118},
    {"yellow", 255, 255, 0, 219, 16, 138}, {"cyan", 0, 255, 255, 188, 154, 16},
    {"magenta", 255, 0, 255, 78, 214, 230},
};

TEST(PixelConvert, SolidColoursHaveTheirBt709VideoRangeValues) {
  for (bool vector : {false, true}) {
    for (const auto& c : kColours) {
      SCOPED_TRACE(std::string(c.name) + (vector ? " vector" : " scalar"));
      Picture pic(64, 4, 0);
      for (int y = 0; y < pic.height; ++y)
        for (int x = 0; x < pic.width; ++x) pic.set(x, y, c.r, c.g, c.b);
      Nv12 out(64, 4, 0);
      if (vector)
        mk::codec::bgrxToNv12(pic.bgrx.data(), pic.stride, out.view());
      else
        mk::codec::bgrxToNv12Scalar(pic.bgrx.data(), pic.stride, out.view());
      for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 64; ++x) ASSERT_EQ(out.Y(x, y), c.y);
      for (int cy = 0; cy < 2; ++cy)
        for (int cx = 0; cx < 32; ++cx) {
          ASSERT_EQ(out.Cb(cx, cy), c.cb) << cx;
          ASSERT_EQ(out.Cr(cx, cy), c.cr) << cx;
        }
    }
  }
}

struct SizeCase {
  int width, height, srcPadding, dstPadding;
};

// Odd sizes exercise the edge blocks; widths around 32 the boundary between vector and scalar columns;
// padding catches a stride mistaken for a width.
const SizeCase kSizes[] = {{1, 1, 0, 0},   {2, 2, 0, 0},    {3, 5, 4, 1},     {31, 3, 8, 3},  {32, 2, 0, 0},
                           {33, 7, 12, 5}, {63, 9, 4, 0},   {64, 64, 0, 16},  {97, 31, 20, 7}, {1366, 3, 0, 2}};

TEST(PixelConvert, RandomPicturesFollowTheFormulasAtEverySizeAndStride) {
  std::mt19937 rng(1234);
  for (const auto& s : kSizes) {
    SCOPED_TRACE(testing::Message() << s.width << "x" << s.height << " pad " << s.srcPadding << "/" << s.dstPadding);
    Picture pic(s.width, s.height, s.srcPadding);
    for (int y = 0; y < s.height; ++y)
      for (int x = 0; x < s.width; ++x) pic.set(x, y, rng() & 255, rng() & 255, rng() & 255);
    Nv12 fast(s.width, s.height, s.dstPadding), slow(s.width, s.height, s.dstPadding);
    mk::codec::bgrxToNv12(pic.bgrx.data(), pic.stride, fast.view());
    mk::codec::bgrxToNv12Scalar(pic.bgrx.data(), pic.stride, slow.view());
    expectMatchesReference(pic, fast, 1);
    // Same arithmetic on both paths, and nothing written into the padding.
    EXPECT_EQ(fast.y, slow.y);
    EXPECT_EQ(fast.uv, slow.uv);
    for (int y = 0; y < s.height; ++y)
      for (int x = s.width; x < fast.yStride; ++x) ASSERT_EQ(fast.y[static_cast<size_t>(y) * fast.yStride + x], 0xCC);
  }
}

TEST(PixelConvert, ChromaIsTheMeanOfItsBlock) {
  // Red and blue columns alternate: every chroma sample is the mean of one red and one blue column.
  Picture pic(40, 2, 0);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 40; ++x) x % 2 ? pic.set(x, y, 0, 0, 255) : pic.set(x, y, 255, 0, 0);
  Nv12 out(40, 2, 0);
  mk::codec::bgrxToNv12(pic.bgrx.data(), pic.stride, out.view());
  const Rgb mean{127.5, 0, 127.5};
  for (int cx = 0; cx < 20; ++cx) {
    EXPECT_NEAR(out.Cb(cx, 0), refCb(mean), 1);
    EXPECT_NEAR(out.Cr(cx, 0), refCr(mean), 1);
    EXPECT_EQ(out.Y(2 * cx, 0), 63);
    EXPECT_EQ(out.Y(2 * cx + 1, 0), 32);
  }
}

TEST(PixelScale, Nv12HalvingKeepsFlatColoursAndSize) {
  Nv12 src(640, 360, 0), dst(320, 180, 0);
  std::fill(src.y.begin(), src.y.end(), 81);
  for (size_t i = 0; i < src.uv.size(); i += 2) src.uv[i] = 90, src.uv[i + 1] = 240;
  ASSERT_TRUE(mk::codec::scaleNv12(src.view(), dst.view()));
  for (uint8_t v : dst.y) ASSERT_EQ(v, 81);
  for (size_t i = 0; i < dst.uv.size(); i += 2) {
    ASSERT_EQ(dst.uv[i], 90);
    ASSERT_EQ(dst.uv[i + 1], 240);
  }
  EXPECT_FALSE(mk::codec::scaleNv12(src.view(), Nv12View{}));
}

TEST(PixelScale, BgrxDownscaleKeepsLeftAndRightHalves) {
  Picture pic(200, 100, 0);
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 200; ++x) x < 100 ? pic.set(x, y, 255, 0, 0) : pic.set(x, y, 0, 0, 255);
  std::vector<uint8_t> out(100 * 50 * 4);
  ASSERT_TRUE(mk::codec::scaleBgrx(pic.bgrx.data(), pic.stride, 200, 100, out.data(), 400, 100, 50));
  EXPECT_EQ(out[(25 * 100 + 10) * 4 + 2], 255);  // red on the left
  EXPECT_EQ(out[(25 * 100 + 90) * 4 + 0], 255);  // blue on the right
}

}  // namespace
