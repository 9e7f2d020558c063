#include "sys/codec/pixel_convert.h"

#include <libyuv/scale.h>
#include <libyuv/scale_argb.h>

#include <algorithm>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define MK_HAVE_X86 1
#endif

namespace mk::codec {
namespace {

// BT.709 luma weights; video range maps luma to 16..235 and chroma to 16..240 around 128.
constexpr double kKr = 0.2126;
constexpr double kKb = 0.0722;
constexpr double kKg = 1.0 - kKr - kKb;

constexpr int q15(double v) { return v >= 0 ? static_cast<int>(v * 32768.0 + 0.5) : -static_cast<int>(-v * 32768.0 + 0.5); }

constexpr int kYR = q15(kKr * 219.0 / 255.0);
constexpr int kYG = q15(kKg * 219.0 / 255.0);
constexpr int kYB = q15(kKb * 219.0 / 255.0);
// Chroma weights sum to exactly zero so that every grey lands on 128.
constexpr int kUR = q15(-kKr / (2.0 * (1.0 - kKb)) * 224.0 / 255.0);
constexpr int kUB = q15(0.5 * 224.0 / 255.0);
constexpr int kUG = -(kUR + kUB);
constexpr int kVR = q15(0.5 * 224.0 / 255.0);
constexpr int kVB = q15(-kKb / (2.0 * (1.0 - kKr)) * 224.0 / 255.0);
constexpr int kVG = -(kVR + kVB);

// Luma from one pixel (Q15); chroma from the sum of four pixels (Q15 plus 2 bits for the mean).
constexpr int kYOffset = (16 << 15) + (1 << 14);
constexpr int kCOffset = (128 << 17) + (1 << 16);

inline uint8_t clamp8(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

inline uint8_t lumaOf(const uint8_t* p) { return clamp8((kYB * p[0] + kYG * p[1] + kYR * p[2] + kYOffset) >> 15); }

// One pair of rows (r1 may equal r0 for a last odd row; y1 null then), columns [x0, width).
void convertRowPairScalar(const uint8_t* r0, const uint8_t* r1, uint8_t* y0, uint8_t* y1, uint8_t* uv, int x0, int width) {
  for (int x = x0; x < width; x += 2) {
    const int xn = std::min(x + 1, width - 1);
    const uint8_t* a = r0 + 4 * x;
    const uint8_t* b = r0 + 4 * xn;
    const uint8_t* c = r1 + 4 * x;
    const uint8_t* d = r1 + 4 * xn;
    y0[x] = lumaOf(a);
    if (x + 1 < width) y0[x + 1] = lumaOf(b);
    if (y1) {
      y1[x] = lumaOf(c);
      if (x + 1 < width) y1[x + 1] = lumaOf(d);
    }
    const int sb = a[0] + b[0] + c[0] + d[0];
    const int sg = a[1] + b[1] + c[1] + d[1];
    const int sr = a[2] + b[2] + c[2] + d[2];
    uv[x] = clamp8((kUB * sb + kUG * sg + kUR * sr + kCOffset) >> 17);
    uv[x + 1] = clamp8((kVB * sb + kVG * sg + kVR * sr + kCOffset) >> 17);
  }
}

#ifdef MK_HAVE_X86
#define MK_AVX2 __attribute__((target("avx2"), always_inline)) inline

MK_AVX2 __m256i luma8(__m256i v, __m256i zero, __m256i cy, __m256i yoff) {
  const __m256i lo = _mm256_unpacklo_epi8(v, zero);
  const __m256i hi = _mm256_unpackhi_epi8(v, zero);
  const __m256i s = _mm256_hadd_epi32(_mm256_madd_epi16(lo, cy), _mm256_madd_epi16(hi, cy));
  return _mm256_srai_epi32(_mm256_add_epi32(s, yoff), 15);
}

// 8 pixels of each of two rows -> 4 interleaved (Cb, Cr) pairs as 32-bit values.
MK_AVX2 __m256i chroma8(__m256i v, __m256i w, __m256i zero, __m256i cuv, __m256i coff) {
  const __m256i lo = _mm256_add_epi16(_mm256_unpacklo_epi8(v, zero), _mm256_unpacklo_epi8(w, zero));
  const __m256i hi = _mm256_add_epi16(_mm256_unpackhi_epi8(v, zero), _mm256_unpackhi_epi8(w, zero));
  const __m256i s = _mm256_add_epi16(_mm256_unpacklo_epi64(lo, hi), _mm256_unpackhi_epi64(lo, hi));
  const __m256i m0 = _mm256_madd_epi16(_mm256_unpacklo_epi64(s, s), cuv);
  const __m256i m1 = _mm256_madd_epi16(_mm256_unpackhi_epi64(s, s), cuv);
  return _mm256_srai_epi32(_mm256_add_epi32(_mm256_hadd_epi32(m0, m1), coff), 17);
}

MK_AVX2 __m256i load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

// 32 pixels of two rows per step. The lane-wise unpack/hadd/pack steps leave the dwords in the order
// 0,4,1,5,2,6,3,7, which one cross-lane permute puts back.
__attribute__((target("avx2"))) int convertRowPairAvx2(const uint8_t* r0, const uint8_t* r1, uint8_t* y0, uint8_t* y1,
                                                        uint8_t* uv, int width) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i cy = _mm256_setr_epi16(kYB, kYG, kYR, 0, kYB, kYG, kYR, 0, kYB, kYG, kYR, 0, kYB, kYG, kYR, 0);
  const __m256i cuv = _mm256_setr_epi16(kUB, kUG, kUR, 0, kVB, kVG, kVR, 0, kUB, kUG, kUR, 0, kVB, kVG, kVR, 0);
  const __m256i yoff = _mm256_set1_epi32(kYOffset);
  const __m256i coff = _mm256_set1_epi32(kCOffset);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  int x = 0;
  for (; x + 32 <= width; x += 32) {
    const uint8_t* p = r0 + 4 * x;
    const uint8_t* q = r1 + 4 * x;
    const __m256i p0 = load(p), p1 = load(p + 32), p2 = load(p + 64), p3 = load(p + 96);
    const __m256i q0 = load(q), q1 = load(q + 32), q2 = load(q + 64), q3 = load(q + 96);
    const __m256i ya = _mm256_packus_epi16(_mm256_packs_epi32(luma8(p0, zero, cy, yoff), luma8(p1, zero, cy, yoff)),
                                           _mm256_packs_epi32(luma8(p2, zero, cy, yoff), luma8(p3, zero, cy, yoff)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y0 + x), _mm256_permutevar8x32_epi32(ya, order));
    const __m256i yb = _mm256_packus_epi16(_mm256_packs_epi32(luma8(q0, zero, cy, yoff), luma8(q1, zero, cy, yoff)),
                                           _mm256_packs_epi32(luma8(q2, zero, cy, yoff), luma8(q3, zero, cy, yoff)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y1 + x), _mm256_permutevar8x32_epi32(yb, order));
    const __m256i c = _mm256_packus_epi16(
        _mm256_packs_epi32(chroma8(p0, q0, zero, cuv, coff), chroma8(p1, q1, zero, cuv, coff)),
        _mm256_packs_epi32(chroma8(p2, q2, zero, cuv, coff), chroma8(p3, q3, zero, cuv, coff)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(uv + x), _mm256_permutevar8x32_epi32(c, order));
  }
  return x;
}

bool cpuHasAvx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}
#endif

void convert(const uint8_t* src, int srcStride, const Nv12View& dst, bool vector) {
  const int w = dst.width;
  const int h = dst.height;
  if (w < 1 || h < 1 || !src || !dst.y || !dst.uv) return;
  for (int row = 0; row < h; row += 2) {
    const uint8_t* r0 = src + static_cast<ptrdiff_t>(row) * srcStride;
    const bool pair = row + 1 < h;
    const uint8_t* r1 = pair ? r0 + srcStride : r0;
    uint8_t* y0 = dst.y + static_cast<ptrdiff_t>(row) * dst.yStride;
    uint8_t* y1 = pair ? y0 + dst.yStride : nullptr;
    uint8_t* uv = dst.uv + static_cast<ptrdiff_t>(row / 2) * dst.uvStride;
    int done = 0;
#ifdef MK_HAVE_X86
    if (vector && pair) done = convertRowPairAvx2(r0, r1, y0, y1, uv, w);
#endif
    convertRowPairScalar(r0, r1, y0, y1, uv, done, w);
  }
}

}  // namespace

bool bgrxToNv12UsesAvx2() {
#ifdef MK_HAVE_X86
  return cpuHasAvx2();
#else
  return false;
#endif
}

void bgrxToNv12(const uint8_t* src, int srcStride, const Nv12View& dst) { convert(src, srcStride, dst, bgrxToNv12UsesAvx2()); }

void bgrxToNv12Scalar(const uint8_t* src, int srcStride, const Nv12View& dst) { convert(src, srcStride, dst, false); }

bool scaleNv12(const Nv12ConstView& src, const Nv12View& dst) {
  if (src.width < 1 || src.height < 1 || dst.width < 1 || dst.height < 1) return false;
  return libyuv::NV12Scale(src.y, src.yStride, src.uv, src.uvStride, src.width, src.height, dst.y, dst.yStride, dst.uv,
                           dst.uvStride, dst.width, dst.height, libyuv::kFilterBilinear) == 0;
}

bool scaleBgrx(const uint8_t* src, int srcStride, int srcWidth, int srcHeight, uint8_t* dst, int dstStride, int dstWidth,
               int dstHeight) {
  if (srcWidth < 1 || srcHeight < 1 || dstWidth < 1 || dstHeight < 1) return false;
  return libyuv::ARGBScale(src, srcStride, srcWidth, srcHeight, dst, dstStride, dstWidth, dstHeight,
                           libyuv::kFilterBilinear) == 0;
}

}  // namespace mk::codec
