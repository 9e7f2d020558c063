/*
 * Writes a 28-byte RTCP sender report and walks incoming compound RTCP for round-trip time, NACKs,
 * picture requests and the position of transport-wide feedback. The two directions meet in the NTP
 * clock: receivers echo the middle 32 bits of a report's time, and the parser subtracts that echo
 * from the present, so both need the same wall clock. Results are zeroed on each parse, while
 * FirState must outlive it.
 */
#include "rtc/rtcp_packet.h"

#include <cstring>
#include "rtc/big_endian.h"

namespace be = mk::rtc::be;

namespace mk::rtc {

namespace {

constexpr uint64_t kNtpOffset = 2208988800ULL;  // 1900 to 1970


void receiverReport(const uint8_t* p, size_t length, uint32_t videoSsrc, uint64_t wallUs, RtcpResult* r) {
  r->report_seen = true;
  const int count = p[0] & 0x1F;
  // Compact NTP of now: middle 32 bits of the 64-bit NTP time.
  const uint64_t seconds = wallUs / 1000000 + kNtpOffset;
  const uint64_t fraction16 = (wallUs % 1000000) * 65536 / 1000000;
  const uint32_t now = uint32_t((seconds << 16) + fraction16);
  for (int i = 0; i < count; ++i) {
    const size_t off = 8 + size_t(i) * 24;
    // The count comes from the header and may promise more blocks than the packet holds.
    if (off + 24 > length) break;
    const uint8_t* b = p + off;
    if (be::read32(b) != videoSsrc) continue;
    const uint32_t lsr = be::read32(b + 16), dlsr = be::read32(b + 20);
    // Zero means the receiver has had no sender report yet, so there is nothing to measure from.
    if (lsr == 0) continue;
    // Units are 1/65536 s: a difference of 3277 gives about 50 ms. Unsigned subtraction survives
    // the wrap of the compact time; a negative result is dropped.
    const int32_t rtt = int32_t(now - lsr - dlsr);
    if (rtt >= 0) r->rtt_ms = double(rtt) / 65536.0 * 1000.0;
  }
}

}  // namespace

int buildSenderReport(const RtcpSenderStream* s, uint32_t clockRate, uint64_t wallUs, uint64_t nowMs,
                          uint8_t* out, size_t capacity) {
  if (!s || !out || capacity < 28) return -1;
  out[0] = 0x80;
  out[1] = 200;
  out[2] = 0;
  out[3] = 6;
  be::write32(out + 4, s->ssrc);
  be::write32(out + 8, uint32_t(wallUs / 1000000 + kNtpOffset));
  be::write32(out + 12, uint32_t((wallUs % 1000000) * (uint64_t(1) << 32) / 1000000));
  uint32_t ts = s->last_rtp_timestamp;
  // Moves the RTP timestamp on to the report's own instant: 20 ms at 90000 Hz adds 1800.
  if (s->last_packet_ms != 0 && s->last_packet_ms < nowMs)
    ts += uint32_t(uint64_t(clockRate) * (nowMs - s->last_packet_ms) / 1000);
  be::write32(out + 16, ts);
  be::write32(out + 20, s->packet_count);
  be::write32(out + 24, s->octet_count);
  return 28;
}

void parseRtcp(const uint8_t* data, size_t length, uint32_t videoSsrc, uint64_t wallUs,
                        FirState* fir, RtcpResult* r) {
  std::memset(r, 0, sizeof *r);
  if (!data) return;
  for (size_t off = 0; off + 4 <= length;) {
    const uint8_t* p = data + off;
    if (p[0] < 0x80 || p[0] > 0xBF) return;
    const size_t words = be::read16(p + 2);
    // The field holds words minus one, so size is at least 4 and the walk always advances.
    const size_t size = 4 * (words + 1);
    if (off + size > length) return;
    const uint8_t type = p[1], format = p[0] & 0x1F;
    if (type == 201 && words > 0) {
      receiverReport(p, size, videoSsrc, wallUs, r);
    } else if (type == 205 && words > 1) {
      if (format == 1 && words > 2 && be::read32(p + 8) == videoSsrc) {
        r->nack_seen = true;
        for (size_t f = 12; f + 4 <= size && r->nack_count < kRtcpMaxNacks; f += 4) {
          const uint16_t pid = be::read16(p + f), blp = be::read16(p + f + 2);
          r->nacks[r->nack_count++] = pid;
          // Bit j stands for pid + 1 + j, modulo 65536: pid 100 with blp 5 yields 100, 101 and
          // 103.
          for (int j = 0; j < 16 && r->nack_count < kRtcpMaxNacks; ++j)
            if (blp & (1u << j)) r->nacks[r->nack_count++] = uint16_t(pid + 1 + j);
        }
      } else if (format == 15 && words > 3) {
        r->twcc_offset = off;
        r->twcc_length = size;
      }
    } else if (type == 206 && words > 1) {
      if (format == 1 && be::read32(p + 8) == videoSsrc) {
        r->pli_seen = true;
      } else if (format == 4 && words > 3) {
        for (size_t f = 12; f + 8 <= size; f += 8) {
          if (be::read32(p + f) != videoSsrc) continue;
          const uint8_t seq = p[f + 4];
          // A repeated sequence number is the same request sent again, so it is not reported
          // twice.
          if (fir && (!fir->seen || fir->last_sequence != seq)) {
            fir->seen = true;
            fir->last_sequence = seq;
            r->fir_seen = true;
          }
        }
      }
    }
    off += size;
  }
}

}  // namespace mk::rtc
