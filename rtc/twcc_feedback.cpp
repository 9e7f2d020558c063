#include "rtc/twcc_feedback.h"

namespace mk::rtc {

int parseTwcc(const uint8_t* p, size_t length, TwccFeedback* out) {
  if (!p || !out || length < 20) return -1;
  if ((p[0] & ~0x20) != 0x8F || p[1] != 205) return -1;
  if (p[0] & 0x20) {
    const uint8_t pad = p[length - 1];
    if (pad == 0 || pad > length - 20) return -1;
    length -= pad;
  }
  out->base_sequence = uint16_t(p[12] << 8 | p[13]);
  out->status_count = uint16_t(p[14] << 8 | p[15]);
  out->reference_time = uint32_t(p[16]) << 16 | uint32_t(p[17]) << 8 | p[18];
  out->feedback_count = p[19];
  const int count = out->status_count;
  if (count < 1 || count > kTwccMaxStatuses) return -1;
  size_t off = 20;
  int n = 0;
  while (n < count) {
    if (off + 2 > length) return -1;
    const uint16_t c = uint16_t(p[off] << 8 | p[off + 1]);
    off += 2;
    if (!(c & 0x8000)) {
      const uint8_t symbol = uint8_t((c >> 13) & 3);
      const int run = c & 0x1FFF;
      if (run == 0) return -1;
      for (int i = 0; i < run && n < count; ++i) out->symbols[n++] = symbol;
    } else if (!(c & 0x4000)) {
      for (int i = 13; i >= 0 && n < count; --i) out->symbols[n++] = uint8_t((c >> i) & 1);
    } else {
      for (int i = 6; i >= 0 && n < count; --i) out->symbols[n++] = uint8_t((c >> (2 * i)) & 3);
    }
  }
  for (int i = 0; i < count; ++i) {
    out->delta_us[i] = 0;
    if (out->symbols[i] == kTwccSmallDelta) {
      if (off + 1 > length) return -1;
      out->delta_us[i] = int32_t(p[off]) * 250;
      off += 1;
    } else if (out->symbols[i] == kTwccLargeDelta) {
      if (off + 2 > length) return -1;
      out->delta_us[i] = int32_t(int16_t(uint16_t(p[off] << 8 | p[off + 1]))) * 250;
      off += 2;
    }
  }
  return 0;
}

}  // namespace mk::rtc
