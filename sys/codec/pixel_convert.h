#pragma once
// Pixel conversion for the video path: 32-bit BGRX screen pictures to NV12 (BT.709, video range), and
// scaling of NV12 and BGRX pictures. The converter is ours; scaling is libyuv's.
#include <cstdint>

namespace mk::codec {

// A writable NV12 picture: a full-size luma plane and a half-size plane of interleaved Cb, Cr.
// Chroma has ceil(width / 2) samples per row and ceil(height / 2) rows.
struct Nv12View {
  uint8_t* y = nullptr;
  int yStride = 0;
  uint8_t* uv = nullptr;
  int uvStride = 0;
  int width = 0;
  int height = 0;
};

struct Nv12ConstView {
  const uint8_t* y = nullptr;
  int yStride = 0;
  const uint8_t* uv = nullptr;
  int uvStride = 0;
  int width = 0;
  int height = 0;
  Nv12ConstView() = default;
  Nv12ConstView(const Nv12View& v) : y(v.y), yStride(v.yStride), uv(v.uv), uvStride(v.uvStride), width(v.width), height(v.height) {}
};

// Converts a BGRX picture (byte order B, G, R, unused per pixel; `srcStride` bytes per row) of dst's size.
// Each chroma sample is the mean of its 2x2 block; at an odd right or bottom edge the block is the pixels
// that exist. Uses AVX-512BW or AVX2 when the processor has them; the result is bit-identical to bgrxToNv12Scalar.
void bgrxToNv12(const uint8_t* src, int srcStride, const Nv12View& dst);
// The portable implementation of the same arithmetic.
void bgrxToNv12Scalar(const uint8_t* src, int srcStride, const Nv12View& dst);
// Whether bgrxToNv12 takes a vector path on this machine, and which ("avx512", "avx2" or "scalar").
bool bgrxToNv12UsesAvx2();
const char* bgrxToNv12Path();

// Bilinear scaling (libyuv). Both give false when libyuv refuses the sizes.
bool scaleNv12(const Nv12ConstView& src, const Nv12View& dst);
bool scaleBgrx(const uint8_t* src, int srcStride, int srcWidth, int srcHeight, uint8_t* dst, int dstStride,
               int dstWidth, int dstHeight);

}  // namespace mk::codec
