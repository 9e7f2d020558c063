/*
 * Parses RTP headers and rebuilds access units from packets fed in sending order. push() checks
 * continuity, then copies, splits or joins the payload into current_, which the marker bit moves
 * to units_. A failure does not reset this state, so stop at the first false.
 */
#include "rtp_depacketizer.h"

#include <utility>

namespace mk::rtc::test {

bool parseRtp(std::span<const uint8_t> p, RtpView& out) {
  if (p.size() < 12 || (p[0] >> 6) != 2) return false;
  size_t h = 12 + 4 * size_t(p[0] & 0x0F);
  if (p[0] & 0x10) {
    if (p.size() < h + 4) return false;
    // The length field counts 32-bit words after the 4-byte extension header: without CSRCs, a
    // value of 2 gives 12 + 4 + 8 = 24.
    h += 4 + 4 * ((size_t(p[h + 2]) << 8) | p[h + 3]);
  }
  if (p.size() < h) return false;
  out.marker = p[1] & 0x80;
  out.payloadType = p[1] & 0x7F;
  out.sequence = uint16_t((p[2] << 8) | p[3]);
  out.timestamp = (uint32_t(p[4]) << 24) | (uint32_t(p[5]) << 16) | (uint32_t(p[6]) << 8) | p[7];
  out.ssrc = (uint32_t(p[8]) << 24) | (uint32_t(p[9]) << 16) | (uint32_t(p[10]) << 8) | p[11];
  out.headerLength = h;
  out.payload = p.subspan(h);
  return true;
}

void RtpDepacketizer::appendNal(std::span<const uint8_t> nal) {
  static const uint8_t sc[4] = {0, 0, 0, 1};
  current_.insert(current_.end(), sc, sc + 4);
  current_.insert(current_.end(), nal.begin(), nal.end());
}

bool RtpDepacketizer::push(std::span<const uint8_t> packet) {
  RtpView v;
  if (!parseRtp(packet, v)) return fail("malformed RTP");
  // The first packet may carry any number; afterwards each must follow the last, with 65535
  // wrapping to 0.
  if (haveSeq_ && v.sequence != nextSeq_) return fail("sequence gap");
  haveSeq_ = true;
  nextSeq_ = uint16_t(v.sequence + 1);
  if (inAu_ && v.timestamp != auTimestamp_) return fail("timestamp changed inside an access unit");
  inAu_ = true;
  auTimestamp_ = v.timestamp;
  auto pl = v.payload;
  const size_t hdr = hevc_ ? 2 : 1;
  if (pl.size() < hdr) return fail("empty payload");
  const int type = hevc_ ? (pl[0] >> 1) & 0x3F : pl[0] & 0x1F;
  const int aggregation = hevc_ ? 48 : 24, fu = hevc_ ? 49 : 28;
  if (inFragment_ && type != fu) return fail("fragmented unit interrupted");
  if (type == aggregation) {
    size_t o = hdr;
    int units = 0;
    while (o + 2 <= pl.size()) {
      const size_t n = (size_t(pl[o]) << 8) | pl[o + 1];
      if (n == 0 || o + 2 + n > pl.size()) return fail("bad aggregation unit");
      appendNal(pl.subspan(o + 2, n));
      o += 2 + n;
      ++units;
    }
    // Rejects a stray trailing byte and an aggregate holding fewer than two units.
    if (o != pl.size() || units < 2) return fail("bad aggregation packet");
  } else if (type == fu) {
    if (pl.size() < hdr + 2) return fail("short fragment");
    const uint8_t fh = pl[hdr];
    const bool start = fh & 0x80, end = fh & 0x40;
    // One comparison catches both a second start inside a fragment and a continuation without a
    // start.
    if (start == inFragment_) return fail("fragment start out of order");
    if (start) {
      fragment_.clear();
      if (hevc_) {
        // Puts the original type back between the kept outer bits: 0x62 with fragment header 0x81
        // gives 0x02.
        fragment_.push_back(uint8_t((pl[0] & 0x81) | ((fh & 0x3F) << 1)));
        fragment_.push_back(pl[1]);
      } else {
        // Likewise 0x7C with 0x85 gives 0x65.
        fragment_.push_back(uint8_t((pl[0] & 0xE0) | (fh & 0x1F)));
      }
      inFragment_ = true;
    }
    fragment_.insert(fragment_.end(), pl.begin() + long(hdr) + 1, pl.end());
    if (end) {
      appendNal(fragment_);
      inFragment_ = false;
    } else if (v.marker) {
      return fail("marker on a middle fragment");
    }
  } else if (hevc_ ? type < 48 : (type >= 1 && type <= 23)) {
    appendNal(pl);
  } else {
    return fail("unknown payload type " + std::to_string(type));
  }
  if (v.marker) {
    if (inFragment_) return fail("access unit ended inside a fragment");
    units_.push_back(std::exchange(current_, {}));
    inAu_ = false;
  }
  return true;
}

}  // namespace mk::rtc::test
