#include "rtc/rtp_packetizer.h"

#include <algorithm>
#include <cstring>
#include "rtc/big_endian.h"

namespace mk::rtc {

namespace {

bool validId(int id) { return id >= 1 && id <= 14; }


// Emits one packet: header, then the payload pieces in order.
struct Emitter {
  RtpPacketizer& p;
  RtpSlotSink& sink;
  uint32_t timestamp;
  int packets = 0;

  bool emit(bool marker, std::initializer_list<std::span<const uint8_t>> pieces) {
    size_t payload = 0;
    for (auto& s : pieces) payload += s.size();
    size_t capacity = 0;
    uint8_t* buf = sink.reserve(capacity);
    if (!buf) return false;
    const size_t header = p.headerLength();
    if (header + payload > capacity) return false;
    p.writeHeader(buf, marker, p.sequence, timestamp);
    size_t off = header;
    for (auto& s : pieces) {
      if (!s.empty()) std::memcpy(buf + off, s.data(), s.size());
      off += s.size();
    }
    if (!sink.commit(off, uint8_t(header), p.twccOffset())) return false;
    ++p.sequence;
    ++p.packetCount;
    p.octetCount += uint32_t(payload);
    p.lastRtpTimestamp = timestamp;
    ++packets;
    return true;
  }
};

bool hasNal(const uint8_t* au, size_t length, bool lengthPrefixed) {
  NalIterator it(au, length, lengthPrefixed);
  std::span<const uint8_t> nal;
  return it.next(nal);
}

}  // namespace

void RtpPacketizer::configureVideo(uint32_t s, uint8_t pt, int playoutId, int twcc, uint16_t mtu) {
  ssrc = s;
  payloadType = pt & 0x7F;
  playoutDelayId = validId(playoutId) ? uint8_t(playoutId) : 0;
  twccId = validId(twcc) ? uint8_t(twcc) : 0;
  uint16_t b = (mtu >= 41 && mtu <= 1199) ? uint16_t(mtu - 20) : 1180;
  if (b <= 256) b = 1180;
  budget = b;
}

void RtpPacketizer::configureAudio(uint32_t s, uint8_t pt) {
  ssrc = s;
  payloadType = pt & 0x7F;
  playoutDelayId = twccId = 0;
  budget = 1200;
}

size_t RtpPacketizer::extensionLength() const {
  if (playoutDelayId && twccId) return 12;
  if (playoutDelayId || twccId) return 8;
  return 0;
}

uint8_t RtpPacketizer::twccOffset() const {
  if (!twccId) return 0;
  return playoutDelayId ? 21 : 17;
}

size_t RtpPacketizer::writeHeader(uint8_t* b, bool marker, uint16_t seq, uint32_t ts) const {
  const size_t ext = extensionLength();
  b[0] = uint8_t(0x80 | (ext ? 0x10 : 0));
  b[1] = uint8_t((marker ? 0x80 : 0) | (payloadType & 0x7F));
  be::write16(b + 2, seq);
  be::write32(b + 4, ts);
  be::write32(b + 8, ssrc);
  if (!ext) return 0;
  b[12] = 0xBE;
  b[13] = 0xDE;
  be::write16(b + 14, uint16_t((ext - 4) / 4));
  size_t o = 16;
  if (playoutDelayId) {
    b[o++] = uint8_t((playoutDelayId << 4) | 2);
    b[o++] = 0;  // minimum delay 0 (upper 12 bits of the 24)
    b[o++] = uint8_t((playoutDelay >> 8) & 0x0F);
    b[o++] = uint8_t(playoutDelay);
  }
  if (twccId) {
    b[o++] = uint8_t((twccId << 4) | 1);
    b[o++] = 0;
    b[o++] = 0;
  }
  while (o < 12 + ext) b[o++] = 0;
  return ext;
}

bool NalIterator::next(std::span<const uint8_t>& nal) {
  if (lengthPrefixed_) {
    if (pos_ + 4 > end_) return false;
    const uint32_t n = (uint32_t(data_[pos_]) << 24) | (uint32_t(data_[pos_ + 1]) << 16) |
                       (uint32_t(data_[pos_ + 2]) << 8) | data_[pos_ + 3];
    if (n == 0 || n > end_ - pos_ - 4) {
      pos_ = end_;
      return false;
    }
    nal = {data_ + pos_ + 4, n};
    pos_ += 4 + size_t(n);
    return true;
  }
  // Annex B: find the next start code (00 00 01, possibly preceded by more zeros).
  for (;;) {
    size_t i = pos_;
    while (i + 3 <= end_ && !(data_[i] == 0 && data_[i + 1] == 0 && data_[i + 2] == 1)) ++i;
    if (i + 3 > end_) {
      pos_ = end_;
      return false;
    }
    const size_t start = i + 3;
    size_t j = start;
    while (j + 3 <= end_ && !(data_[j] == 0 && data_[j + 1] == 0 && data_[j + 2] == 1)) ++j;
    size_t stop = j + 3 <= end_ ? j : end_;
    pos_ = stop;
    while (stop > start && data_[stop - 1] == 0) --stop;  // trailing zeros belong to the next start code
    if (stop > start) {
      nal = {data_ + start, stop - start};
      return true;
    }
  }
}

int packetizeH264(RtpPacketizer& p, const uint8_t* au, size_t length, bool lengthPrefixed, uint32_t timestamp,
                  bool keyframe, const ParameterSets& ps, RtpSlotSink& sink) {
  if (!au || length == 0) return -1;
  if (!hasNal(au, length, lengthPrefixed)) return 0;
  Emitter e{p, sink, timestamp};
  const size_t room = p.payloadRoom();
  if (keyframe && !ps.sps.empty() && !ps.pps.empty()) {
    if (ps.sps.size() + ps.pps.size() + 5 <= room) {
      const uint8_t nri = std::max(ps.sps[0] & 0x60, ps.pps[0] & 0x60);
      const uint8_t stap = uint8_t(nri | 24);
      uint8_t spsLen[2] = {uint8_t(ps.sps.size() >> 8), uint8_t(ps.sps.size())};
      uint8_t ppsLen[2] = {uint8_t(ps.pps.size() >> 8), uint8_t(ps.pps.size())};
      if (!e.emit(false, {{&stap, 1}, spsLen, ps.sps, ppsLen, ps.pps})) return -1;
    } else {
      if (ps.sps.size() > room || ps.pps.size() > room) return -1;
      if (!e.emit(false, {ps.sps}) || !e.emit(false, {ps.pps})) return -1;
    }
  }
  NalIterator it(au, length, lengthPrefixed);
  std::span<const uint8_t> nal, following;
  bool have = it.next(nal);
  while (have) {
    const bool last = !it.next(following);
    if (nal.size() <= room) {
      if (!e.emit(last, {nal})) return -1;
    } else {
      const uint8_t indicator = uint8_t((nal[0] & 0xE0) | 28);
      const uint8_t type = nal[0] & 0x1F;
      const size_t chunk = room - 2;
      for (size_t off = 1; off < nal.size(); off += chunk) {
        const size_t n = std::min(chunk, nal.size() - off);
        const bool first = off == 1, end = off + n == nal.size();
        const uint8_t fu[2] = {indicator, uint8_t((first ? 0x80 : 0) | (end ? 0x40 : 0) | type)};
        if (!e.emit(last && end, {fu, nal.subspan(off, n)})) return -1;
      }
    }
    nal = following;
    have = !last;
  }
  return e.packets;
}

int packetizeHevc(RtpPacketizer& p, const uint8_t* au, size_t length, bool lengthPrefixed, uint32_t timestamp,
                  bool keyframe, const ParameterSets& ps, RtpSlotSink& sink) {
  if (!au || length == 0) return -1;
  if (!hasNal(au, length, lengthPrefixed)) return 0;
  Emitter e{p, sink, timestamp};
  const size_t room = p.payloadRoom();
  if (keyframe && ps.vps.size() > 1 && ps.sps.size() > 1 && ps.pps.size() > 1 &&
      ps.vps.size() + ps.sps.size() + ps.pps.size() + 8 <= room) {
    const uint8_t f = (ps.vps[0] | ps.sps[0] | ps.pps[0]) & 0x80;
    int tid = std::min({ps.vps[1] & 7, ps.sps[1] & 7, ps.pps[1] & 7});
    if (tid < 1) tid = 1;
    const uint8_t hdr[2] = {uint8_t(f | (48 << 1)), uint8_t(tid)};
    auto len2 = [](std::span<const uint8_t> s, uint8_t* out) {
      out[0] = uint8_t(s.size() >> 8);
      out[1] = uint8_t(s.size());
    };
    uint8_t l1[2], l2[2], l3[2];
    len2(ps.vps, l1);
    len2(ps.sps, l2);
    len2(ps.pps, l3);
    if (!e.emit(false, {hdr, l1, ps.vps, l2, ps.sps, l3, ps.pps})) return -1;
  } else if (keyframe) {
    for (auto s : {ps.vps, ps.sps, ps.pps}) {
      if (s.empty()) continue;
      if (s.size() > room) return -1;
      if (!e.emit(false, {s})) return -1;
    }
  }
  NalIterator it(au, length, lengthPrefixed);
  std::span<const uint8_t> nal, following;
  bool have = it.next(nal);
  while (have) {
    const bool last = !it.next(following);
    if (nal.size() <= room || nal.size() <= 2) {
      if (!e.emit(last, {nal})) return -1;
    } else {
      const uint8_t hdr0 = uint8_t((nal[0] & 0x81) | (49 << 1));
      const uint8_t hdr1 = nal[1];
      const uint8_t type = (nal[0] >> 1) & 0x3F;
      const size_t chunk = room - 3;
      for (size_t off = 2; off < nal.size(); off += chunk) {
        const size_t n = std::min(chunk, nal.size() - off);
        const bool first = off == 2, end = off + n == nal.size();
        const uint8_t fu[3] = {hdr0, hdr1, uint8_t((first ? 0x80 : 0) | (end ? 0x40 : 0) | type)};
        if (!e.emit(last && end, {fu, nal.subspan(off, n)})) return -1;
      }
    }
    nal = following;
    have = !last;
  }
  return e.packets;
}

int buildRtx(const uint8_t* stored, size_t headerLength, size_t payloadLength, uint8_t rtxPayloadType,
             uint32_t rtxSsrc, uint16_t rtxSequence, uint8_t twccOffset, uint16_t twccSequence, uint8_t* out,
             size_t capacity) {
  if (!stored || !out || headerLength < 12 || headerLength + payloadLength + 2 > capacity) return -1;
  std::memcpy(out, stored, headerLength);
  out[1] = uint8_t((stored[1] & 0x80) | (rtxPayloadType & 0x7F));
  be::write16(out + 2, rtxSequence);
  be::write32(out + 8, rtxSsrc);
  if (twccOffset > 15 && size_t(twccOffset) + 2 <= headerLength) be::write16(out + twccOffset, twccSequence);
  out[headerLength] = stored[2];  // original sequence number
  out[headerLength + 1] = stored[3];
  std::memcpy(out + headerLength + 2, stored + headerLength, payloadLength);
  return int(headerLength + payloadLength + 2);
}

uint16_t playoutDelayForRtt(double rttMs, uint16_t current) {
  if (rttMs < 3) return 0;
  if (rttMs < 15) return 2;
  if (rttMs >= 20) return 10;
  return current;
}

}  // namespace mk::rtc
