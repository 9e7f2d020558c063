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

// A BGRX pixel seen as two 16-bit words: masking keeps (B, R), shifting keeps (G, X); madd then weighs them.
struct Split {
  __m256i br, gx;
};

MK_AVX2 Split split(const uint8_t* p) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  return {_mm256_and_si256(v, _mm256_set1_epi16(0x00FF)), _mm256_srli_epi16(v, 8)};
}

// Luma of 8 pixels as 32-bit values in pixel order.
MK_AVX2 __m256i luma8(Split s, __m256i cbr, __m256i cgx, __m256i yoff) {
  const __m256i sum = _mm256_add_epi32(_mm256_madd_epi16(s.br, cbr), _mm256_madd_epi16(s.gx, cgx));
  return _mm256_srai_epi32(_mm256_add_epi32(sum, yoff), 15);
}

// 8 pixels of each of two rows -> 4 interleaved (Cb, Cr) pairs as 32-bit values; lane 0 holds pairs 0 and 1,
// lane 1 pairs 2 and 3.
MK_AVX2 __m256i chroma8(Split a, Split b, __m256i cbr, __m256i cgx, __m256i coff) {
  __m256i br = _mm256_add_epi16(a.br, b.br);
  __m256i gx = _mm256_add_epi16(a.gx, b.gx);
  br = _mm256_add_epi16(br, _mm256_srli_epi64(br, 32));
  gx = _mm256_add_epi16(gx, _mm256_srli_epi64(gx, 32));
  br = _mm256_shuffle_epi32(br, _MM_SHUFFLE(2, 2, 0, 0));
  gx = _mm256_shuffle_epi32(gx, _MM_SHUFFLE(2, 2, 0, 0));
  const __m256i sum = _mm256_add_epi32(_mm256_madd_epi16(br, cbr), _mm256_madd_epi16(gx, cgx));
  return _mm256_srai_epi32(_mm256_add_epi32(sum, coff), 17);
}

// 32 pixels of two rows per step. Packing works per 128-bit lane and leaves the dwords in the order
// 0,4,1,5,2,6,3,7, which one cross-lane permute puts back.
__attribute__((target("avx2"))) int convertRowPairAvx2(const uint8_t* r0, const uint8_t* r1, uint8_t* y0, uint8_t* y1,
                                                        uint8_t* uv, int width) {
  const __m256i ybr = _mm256_setr_epi16(kYB, kYR, kYB, kYR, kYB, kYR, kYB, kYR, kYB, kYR, kYB, kYR, kYB, kYR, kYB, kYR);
  const __m256i ygx = _mm256_setr_epi16(kYG, 0, kYG, 0, kYG, 0, kYG, 0, kYG, 0, kYG, 0, kYG, 0, kYG, 0);
  const __m256i cbr = _mm256_setr_epi16(kUB, kUR, kVB, kVR, kUB, kUR, kVB, kVR, kUB, kUR, kVB, kVR, kUB, kUR, kVB, kVR);
  const __m256i cgx = _mm256_setr_epi16(kUG, 0, kVG, 0, kUG, 0, kVG, 0, kUG, 0, kVG, 0, kUG, 0, kVG, 0);
  const __m256i yoff = _mm256_set1_epi32(kYOffset);
  const __m256i coff = _mm256_set1_epi32(kCOffset);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  int x = 0;
  for (; x + 32 <= width; x += 32) {
    const uint8_t* p = r0 + 4 * x;
    const uint8_t* q = r1 + 4 * x;
    _mm_prefetch(reinterpret_cast<const char*>(p + 1024), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(p + 1088), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(q + 1024), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(q + 1088), _MM_HINT_T0);
    const Split p0 = split(p), p1 = split(p + 32), p2 = split(p + 64), p3 = split(p + 96);
    const Split q0 = split(q), q1 = split(q + 32), q2 = split(q + 64), q3 = split(q + 96);
    const __m256i ya = _mm256_packus_epi16(_mm256_packs_epi32(luma8(p0, ybr, ygx, yoff), luma8(p1, ybr, ygx, yoff)),
                                           _mm256_packs_epi32(luma8(p2, ybr, ygx, yoff), luma8(p3, ybr, ygx, yoff)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y0 + x), _mm256_permutevar8x32_epi32(ya, order));
    const __m256i yb = _mm256_packus_epi16(_mm256_packs_epi32(luma8(q0, ybr, ygx, yoff), luma8(q1, ybr, ygx, yoff)),
                                           _mm256_packs_epi32(luma8(q2, ybr, ygx, yoff), luma8(q3, ybr, ygx, yoff)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y1 + x), _mm256_permutevar8x32_epi32(yb, order));
    const __m256i c = _mm256_packus_epi16(
        _mm256_packs_epi32(chroma8(p0, q0, cbr, cgx, coff), chroma8(p1, q1, cbr, cgx, coff)),
        _mm256_packs_epi32(chroma8(p2, q2, cbr, cgx, coff), chroma8(p3, q3, cbr, cgx, coff)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(uv + x), _mm256_permutevar8x32_epi32(c, order));
  }
  return x;
}

// Reading a few cache lines ahead on both rows keeps the loads from waiting on memory; it halves the time of a
// 1080p picture.

// The same steps on 512-bit registers: 64 pixels of two rows per step; packing per lane leaves dword g of the
// result at 4 * (g % 4) + g / 4.
#define MK_AVX512 __attribute__((target("avx512f,avx512bw"), always_inline)) inline

struct Split512 {
  __m512i br, gx;
};

MK_AVX512 Split512 split512(const uint8_t* p) {
  const __m512i v = _mm512_loadu_si512(p);
  return {_mm512_and_si512(v, _mm512_set1_epi16(0x00FF)), _mm512_srli_epi16(v, 8)};
}

MK_AVX512 __m512i luma16(Split512 s, __m512i cbr, __m512i cgx, __m512i yoff) {
  const __m512i sum = _mm512_add_epi32(_mm512_madd_epi16(s.br, cbr), _mm512_madd_epi16(s.gx, cgx));
  return _mm512_srai_epi32(_mm512_add_epi32(sum, yoff), 15);
}

MK_AVX512 __m512i chroma16(Split512 a, Split512 b, __m512i cbr, __m512i cgx, __m512i coff) {
  __m512i br = _mm512_add_epi16(a.br, b.br);
  __m512i gx = _mm512_add_epi16(a.gx, b.gx);
  br = _mm512_add_epi16(br, _mm512_srli_epi64(br, 32));
  gx = _mm512_add_epi16(gx, _mm512_srli_epi64(gx, 32));
  br = _mm512_shuffle_epi32(br, _MM_PERM_CCAA);
  gx = _mm512_shuffle_epi32(gx, _MM_PERM_CCAA);
  const __m512i sum = _mm512_add_epi32(_mm512_madd_epi16(br, cbr), _mm512_madd_epi16(gx, cgx));
  return _mm512_srai_epi32(_mm512_add_epi32(sum, coff), 17);
}

MK_AVX512 __m512i pair32(int lo, int hi) { return _mm512_set1_epi32(static_cast<int>((static_cast<uint32_t>(hi) << 16) | (static_cast<uint16_t>(lo)))); }

__attribute__((target("avx512f,avx512bw"))) int convertRowPairAvx512(const uint8_t* r0, const uint8_t* r1, uint8_t* y0,
                                                                      uint8_t* y1, uint8_t* uv, int width) {
  const __m512i ybr = pair32(kYB, kYR);
  const __m512i ygx = pair32(kYG, 0);
  const __m512i cbr = _mm512_set4_epi32(static_cast<int>((static_cast<uint32_t>(kVR) << 16) | static_cast<uint16_t>(kVB)),
                                        static_cast<int>((static_cast<uint32_t>(kUR) << 16) | static_cast<uint16_t>(kUB)),
                                        static_cast<int>((static_cast<uint32_t>(kVR) << 16) | static_cast<uint16_t>(kVB)),
                                        static_cast<int>((static_cast<uint32_t>(kUR) << 16) | static_cast<uint16_t>(kUB)));
  const __m512i cgx = _mm512_set4_epi32(static_cast<uint16_t>(kVG), static_cast<uint16_t>(kUG), static_cast<uint16_t>(kVG),
                                        static_cast<uint16_t>(kUG));
  const __m512i yoff = _mm512_set1_epi32(kYOffset);
  const __m512i coff = _mm512_set1_epi32(kCOffset);
  const __m512i order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  int x = 0;
  for (; x + 64 <= width; x += 64) {
    const uint8_t* p = r0 + 4 * x;
    const uint8_t* q = r1 + 4 * x;
    _mm_prefetch(reinterpret_cast<const char*>(p + 1024), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(p + 1088), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(p + 1152), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(p + 1216), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(q + 1024), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(q + 1088), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(q + 1152), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(q + 1216), _MM_HINT_T0);
    const Split512 p0 = split512(p), p1 = split512(p + 64), p2 = split512(p + 128), p3 = split512(p + 192);
    const Split512 q0 = split512(q), q1 = split512(q + 64), q2 = split512(q + 128), q3 = split512(q + 192);
    const __m512i ya = _mm512_packus_epi16(_mm512_packs_epi32(luma16(p0, ybr, ygx, yoff), luma16(p1, ybr, ygx, yoff)),
                                           _mm512_packs_epi32(luma16(p2, ybr, ygx, yoff), luma16(p3, ybr, ygx, yoff)));
    _mm512_storeu_si512(y0 + x, _mm512_permutexvar_epi32(order, ya));
    const __m512i yb = _mm512_packus_epi16(_mm512_packs_epi32(luma16(q0, ybr, ygx, yoff), luma16(q1, ybr, ygx, yoff)),
                                           _mm512_packs_epi32(luma16(q2, ybr, ygx, yoff), luma16(q3, ybr, ygx, yoff)));
    _mm512_storeu_si512(y1 + x, _mm512_permutexvar_epi32(order, yb));
    const __m512i c = _mm512_packus_epi16(
        _mm512_packs_epi32(chroma16(p0, q0, cbr, cgx, coff), chroma16(p1, q1, cbr, cgx, coff)),
        _mm512_packs_epi32(chroma16(p2, q2, cbr, cgx, coff), chroma16(p3, q3, cbr, cgx, coff)));
    _mm512_storeu_si512(uv + x, _mm512_permutexvar_epi32(order, c));
  }
  return x;
}

bool cpuHasAvx512() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0;
  }();
  return has;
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
    if (vector && pair) {
      if (cpuHasAvx512()) done = convertRowPairAvx512(r0, r1, y0, y1, uv, w);
      done += convertRowPairAvx2(r0 + 4 * done, r1 + 4 * done, y0 + done, y1 + done, uv + done, w - done);
    }
#endif
    convertRowPairScalar(r0, r1, y0, y1, uv, done, w);
  }
}

}  // namespace

const char* bgrxToNv12Path() {
#ifdef MK_HAVE_X86
  if (cpuHasAvx2()) return cpuHasAvx512() ? "avx512" : "avx2";
#endif
  return "scalar";
}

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
