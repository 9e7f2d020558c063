#include "rtc/sctp_association.h"

#include <cstring>
#include <new>

#include <openssl/crypto.h>

#include "rtc/crc32c.h"
#include "rtc/big_endian.h"

namespace be = mk::rtc::be;

namespace mk::rtc {

namespace {

using mk::rtc::crc32cFinish;
using mk::rtc::crc32cUpdate;

enum ChunkType : uint8_t {
  kData = 0,
  kInit = 1,
  kInitAck = 2,
  kSack = 3,
  kHeartbeat = 4,
  kHeartbeatAck = 5,
  kAbort = 6,
  kShutdown = 7,
  kShutdownAck = 8,
  kCookieEcho = 10,
  kCookieAck = 11,
  kShutdownComplete = 14,
  kForwardTsn = 192,
};

constexpr uint8_t kFlagE = 0x01, kFlagB = 0x02, kFlagU = 0x04;
// DATA: the receiver is asked to SACK at once (RFC 7053).
constexpr uint8_t kFlagI = 0x08;
constexpr uint32_t kLocalWindow = 262144;
constexpr uint32_t kInitialRto = 200;
constexpr uint32_t kDelayedSackMs = 20;
constexpr uint64_t kCookieLifetimeMs = 60000;
constexpr size_t kCookieLength = 48;
constexpr size_t kCookieSigned = 32;
constexpr int kMaxGapBlocks = 32;
constexpr int kMaxFastRetransmits = 8;
constexpr int kMaxT3Retransmits = 16;

size_t pad4(size_t n) { return (n + 3) & ~size_t(3); }
// Serial-number comparisons (TSN 32-bit, SSN 16-bit).
int32_t tsnDiff(uint32_t a, uint32_t b) { return int32_t(a - b); }
bool ssnNewer(uint16_t a, uint16_t b) { return int16_t(a - b) > 0; }

}  // namespace

// The association's own code: a nested type, so it reaches the private state.
struct SctpAssociation::Ops {
// One packet under construction in the association's buffer.
struct Builder {
  SctpAssociation* s;
  size_t length = 12;
  Builder(SctpAssociation* sctp, uint32_t tag) : s(sctp) {
    be::write16(s->packet, s->config.local_port);
    be::write16(s->packet + 2, s->config.remote_port);
    be::write32(s->packet + 4, tag);
    be::write32(s->packet + 8, 0);
  }
  // Room for a chunk with `valueLength` bytes of value; its value pointer, or null.
  uint8_t* chunk(uint8_t type, uint8_t flags, size_t valueLength) {
    const size_t total = 4 + valueLength;
    if (length + pad4(total) > kSctpMaxPacket) return nullptr;
    uint8_t* c = s->packet + length;
    c[0] = type;
    c[1] = flags;
    be::write16(c + 2, uint16_t(total));
    std::memset(c + total, 0, pad4(total) - total);
    length += pad4(total);
    return c + 4;
  }
  void send() {
    uint8_t* p = s->packet;
    be::write32(p + 8, 0);
    const uint32_t crc = crc32cFinish(crc32cUpdate(0xFFFFFFFFu, p, length));
    // Stored least-significant byte first.
    p[8] = uint8_t(crc);
    p[9] = uint8_t(crc >> 8);
    p[10] = uint8_t(crc >> 16);
    p[11] = uint8_t(crc >> 24);
    ++s->packets_sent;
    s->config.send_packet(s->config.user, p, length);
  }
};

static void sendSimple(SctpAssociation* s, uint8_t type) {
  Builder b(s, s->peer_tag);
  b.chunk(type, 0, 0);
  b.send();
}

static void closeAssociation(SctpAssociation* s) {
  s->state_ = kSctpClosed;
  s->established_.store(0);
  s->channel_open_.store(0);
  s->t1_running = s->t2_running = s->t3_running = s->sack_running = false;
}

// Established, or in our shutdown: DATA and SACKs are still handled.
static bool carriesData(const SctpAssociation* s) {
  return s->state_ == kSctpEstablished || s->state_ == kSctpShutdownPending || s->state_ == kSctpShutdownSent;
}

// Established, or in our shutdown while queued messages still go out.
static bool sendsData(const SctpAssociation* s) {
  return s->state_ == kSctpEstablished || s->state_ == kSctpShutdownPending;
}

// Forgets everything of a previous association's data path.
static void resetDataPath(SctpAssociation* s) {
  s->next_tsn = s->local_initial_tsn;
  s->ring_oldest = s->ring_unsent = s->ring_free = 0;
  s->flight = 0;
  s->cwnd = 65536;
  s->ssthresh = 262144;
  s->rto_ms = kInitialRto;
  s->t2_running = s->t3_running = s->sack_running = false;
  s->sack_pending = 0;
  s->duplicate_count = 0;
  s->reassembling = false;
  std::memset(s->next_out_ssn, 0, sizeof s->next_out_ssn);
  std::memset(s->next_in_ssn, 0, sizeof s->next_in_ssn);
  for (auto& w : s->window) w.present = false;
}

static void doubleRto(SctpAssociation* s) {
  if (s->rto_ms < 1000) s->rto_ms = 2 * (s->rto_ms < 500 ? s->rto_ms : 500);
}

static void sendSack(SctpAssociation* s) {
  uint16_t gaps[kMaxGapBlocks][2];
  int gapCount = 0;
  int runStart = 0;
  for (int off = 1; off < kSctpWindowSlots && gapCount < kMaxGapBlocks; ++off) {
    const uint32_t tsn = s->peer_cum_tsn + uint32_t(off);
    const auto& w = s->window[tsn % kSctpWindowSlots];
    const bool have = w.present && w.tsn == tsn;
    if (have && runStart == 0) runStart = off;
    if (!have && runStart != 0) {
      gaps[gapCount][0] = uint16_t(runStart);
      gaps[gapCount][1] = uint16_t(off - 1);
      ++gapCount;
      runStart = 0;
    }
  }
  if (runStart != 0 && gapCount < kMaxGapBlocks) {
    gaps[gapCount][0] = uint16_t(runStart);
    gaps[gapCount][1] = uint16_t(kSctpWindowSlots - 1);
    ++gapCount;
  }
  const uint32_t held = s->reassembling ? s->reassembly_length : 0;
  const uint32_t rwnd = kLocalWindow - held < 196608 ? kLocalWindow - held : 65536;
  Builder b(s, s->peer_tag);
  uint8_t* v = b.chunk(kSack, 0, 12 + 4 * size_t(gapCount) + 4 * size_t(s->duplicate_count));
  be::write32(v, s->peer_cum_tsn);
  be::write32(v + 4, rwnd);
  be::write16(v + 8, uint16_t(gapCount));
  be::write16(v + 10, uint16_t(s->duplicate_count));
  uint8_t* p = v + 12;
  for (int i = 0; i < gapCount; ++i, p += 4) {
    be::write16(p, gaps[i][0]);
    be::write16(p + 2, gaps[i][1]);
  }
  for (int i = 0; i < s->duplicate_count; ++i, p += 4) be::write32(p, s->duplicates[i]);
  s->duplicate_count = 0;
  s->sack_running = false;
  s->sack_pending = 0;
  b.send();
}

static void noteDuplicate(SctpAssociation* s, uint32_t tsn) {
  for (int i = 0; i < s->duplicate_count; ++i)
    if (s->duplicates[i] == tsn) return;
  if (s->duplicate_count < 8) s->duplicates[s->duplicate_count++] = tsn;
}

static void deliverMessage(SctpAssociation* s, uint16_t stream, uint16_t ssn, bool unordered, uint32_t ppid,
                    const uint8_t* data, size_t length, uint64_t now) {
  if (!unordered && stream < kSctpStreams && !ssnNewer(s->next_in_ssn[stream], uint16_t(ssn + 1)))
    s->next_in_ssn[stream] = uint16_t(ssn + 1);
  dcepDeliver(s, stream, ppid, data, length, now);
}

// Chunks arrive here in TSN order; one fragmented message is rebuilt at a time.
static void reassemble(SctpAssociation* s, uint16_t stream, uint16_t ssn, uint32_t ppid, uint8_t flags, const uint8_t* data,
                size_t length, uint64_t now) {
  const bool unordered = flags & kFlagU;
  if ((flags & (kFlagB | kFlagE)) == (kFlagB | kFlagE)) {
    deliverMessage(s, stream, ssn, unordered, ppid, data, length, now);
    return;
  }
  if (flags & kFlagB) {
    s->reassembling = true;
    s->reassembly_unordered = unordered;
    s->reassembly_stream = stream;
    s->reassembly_ssn = ssn;
    s->reassembly_ppid = ppid;
    s->reassembly_length = 0;
  } else if (!s->reassembling || s->reassembly_stream != stream || (!unordered && s->reassembly_ssn != ssn)) {
    s->reassembling = false;
    return;
  }
  if (s->reassembly_length + length > kSctpMaxMessage) {
    s->reassembling = false;
    return;
  }
  std::memcpy(s->reassembly + s->reassembly_length, data, length);
  s->reassembly_length += uint32_t(length);
  if (flags & kFlagE) {
    s->reassembling = false;
    deliverMessage(s, stream, s->reassembly_ssn, s->reassembly_unordered, s->reassembly_ppid, s->reassembly,
                   s->reassembly_length, now);
  }
}

static bool isWholeOrderedNext(const SctpAssociation* s, uint16_t stream, uint16_t ssn, uint8_t flags) {
  return (flags & (kFlagB | kFlagE | kFlagU)) == (kFlagB | kFlagE) && stream < kSctpStreams &&
         s->next_in_ssn[stream] == ssn && !s->reassembling;
}

// Whole ordered messages held beyond the cumulative TSN that have become next in line on `stream`.
static void deliverHeldInLine(SctpAssociation* s, uint16_t stream, uint64_t now) {
  if (stream >= kSctpStreams) return;
  for (bool again = true; again;) {
    again = false;
    for (int off = 1; off < kSctpWindowSlots; ++off) {
      const uint32_t tsn = s->peer_cum_tsn + uint32_t(off);
      auto& w = s->window[tsn % kSctpWindowSlots];
      if (!w.present || w.tsn != tsn || w.delivered || w.stream != stream) continue;
      if (!isWholeOrderedNext(s, w.stream, w.ssn, w.flags)) continue;
      w.delivered = true;
      deliverMessage(s, w.stream, w.ssn, false, w.ppid, w.data, w.length, now);
      again = true;
    }
  }
}

// Advances the cumulative TSN over every held chunk that now follows it.
static void drainWindow(SctpAssociation* s, uint64_t now) {
  for (;;) {
    const uint32_t next = s->peer_cum_tsn + 1;
    auto& w = s->window[next % kSctpWindowSlots];
    if (!w.present || w.tsn != next) break;
    s->peer_cum_tsn = next;
    w.present = false;
    if (!w.delivered) reassemble(s, w.stream, w.ssn, w.ppid, w.flags, w.data, w.length, now);
  }
}

static void handleData(SctpAssociation* s, uint8_t flags, const uint8_t* v, size_t valueLength, uint64_t now) {
  const uint32_t tsn = be::read32(v);
  const uint16_t stream = be::read16(v + 4);
  const uint16_t ssn = be::read16(v + 6);
  const uint32_t ppid = be::read32(v + 8);
  const uint8_t* data = v + 12;
  const size_t length = valueLength - 12;
  if (!s->peer_cum_known) {
    s->peer_cum_tsn = tsn - 1;
    s->peer_cum_known = true;
  }
  const int32_t diff = tsnDiff(tsn, s->peer_cum_tsn);
  if (diff == 1) {
    s->peer_cum_tsn = tsn;
    auto& w = s->window[tsn % kSctpWindowSlots];
    if (w.present && w.tsn == tsn) w.present = false;
    reassemble(s, stream, ssn, ppid, flags, data, length, now);
    drainWindow(s, now);
    if (!(flags & kFlagU)) deliverHeldInLine(s, stream, now);
    if (++s->sack_pending >= 2) {
      sendSack(s);
    } else if (!s->sack_running) {
      s->sack_running = true;
      s->sack_deadline = now + kDelayedSackMs;
    }
    return;
  }
  if (diff <= 0) {
    noteDuplicate(s, tsn);
    sendSack(s);
    return;
  }
  if (diff >= kSctpWindowSlots) {
    sendSack(s);
    return;
  }
  auto& w = s->window[tsn % kSctpWindowSlots];
  if (w.present && w.tsn == tsn) {
    noteDuplicate(s, tsn);
    sendSack(s);
    return;
  }
  const bool whole = (flags & (kFlagB | kFlagE)) == (kFlagB | kFlagE);
  if (isWholeOrderedNext(s, stream, ssn, flags) || (whole && (flags & kFlagU))) {
    w.present = true;
    w.delivered = true;
    w.tsn = tsn;
    w.stream = stream;
    w.ssn = ssn;
    w.flags = flags;
    w.length = 0;
    deliverMessage(s, stream, ssn, flags & kFlagU, ppid, data, length, now);
    if (!(flags & kFlagU)) deliverHeldInLine(s, stream, now);
  } else if (length <= kSctpWindowChunkMax) {
    w.present = true;
    w.delivered = false;
    w.tsn = tsn;
    w.stream = stream;
    w.ssn = ssn;
    w.ppid = ppid;
    w.flags = flags;
    w.length = uint16_t(length);
    std::memcpy(w.data, data, length);
  }
  sendSack(s);
}

static void transmitChunk(SctpAssociation* s, SctpOutChunk& c, uint64_t now) {
  Builder b(s, s->peer_tag);
  // While we shut down, every acknowledgement is awaited: the peer need not delay it.
  const uint8_t flags = uint8_t(c.flags | (s->state_ == kSctpShutdownPending ? kFlagI : 0));
  uint8_t* v = b.chunk(kData, flags, 12 + c.length);
  be::write32(v, c.tsn);
  be::write16(v + 4, c.stream);
  be::write16(v + 6, c.ssn);
  be::write32(v + 8, c.ppid);
  std::memcpy(v + 12, c.data, c.length);
  c.sent_ms = now;
  b.send();
  if (!s->t3_running) {
    s->t3_running = true;
    s->t3_deadline = now + s->rto_ms;
  }
}

static bool appendMessage(SctpAssociation* s, uint16_t stream, uint32_t ppid, const uint8_t* a, size_t aLength,
                   const uint8_t* b, size_t bLength) {
  const size_t length = aLength + bLength;
  const uint32_t chunks = length <= 1 ? 1 : uint32_t((length + kSctpChunkData - 1) / kSctpChunkData);
  if (s->ring_free - s->ring_oldest + chunks > uint32_t(kSctpRingSlots)) return false;
  if (stream >= kSctpStreams) return true;  // beyond the streams both sides agreed on: dropped
  const uint16_t ssn = s->next_out_ssn[stream]++;
  static const uint8_t zero = 0;
  if (length == 0) {
    a = &zero;
    aLength = 1;
    if (ppid != kPpidBinaryEmpty) ppid = kPpidStringEmpty;
  }
  size_t taken = 0;
  const size_t total = aLength + bLength;
  for (uint32_t i = 0; i < chunks; ++i) {
    auto& c = s->ring[s->ring_free % kSctpRingSlots];
    const size_t n = total - taken < kSctpChunkData ? total - taken : kSctpChunkData;
    for (size_t k = 0; k < n; ++k) {
      const size_t at = taken + k;
      c.data[k] = at < aLength ? a[at] : b[at - aLength];
    }
    taken += n;
    c.tsn = s->next_tsn++;
    c.ppid = ppid;
    c.stream = stream;
    c.ssn = ssn;
    c.length = uint16_t(n);
    c.flags = uint8_t((i == 0 ? kFlagB : 0) | (i + 1 == chunks ? kFlagE : 0));
    c.gap_state = 0;
    c.misses = 0;
    c.sent = false;
    c.sent_ms = 0;
    ++s->ring_free;
  }
  return true;
}

static void moveQueued(SctpAssociation* s) {
  if (!sendsData(s)) return;
  while (s->control_count > 0) {
    const auto& m = s->control[s->control_head];
    if (!appendMessage(s, m.stream, m.ppid, m.data, m.length, nullptr, 0)) return;
    s->control_head = (s->control_head + 1) % kSctpControlMessages;
    --s->control_count;
  }
  std::lock_guard<std::mutex> g(s->queue_lock);
  while (s->queue_count > 0) {
    const auto& m = s->queue[s->queue_head];
    const size_t first = m.length < kSctpQueueBytes - m.offset ? m.length : kSctpQueueBytes - m.offset;
    if (!appendMessage(s, m.stream, m.ppid, s->queue_bytes + m.offset, first, s->queue_bytes, m.length - first))
      return;
    s->queue_byte_head = uint32_t((m.offset + m.length) % kSctpQueueBytes);
    s->queue_bytes_used -= m.length;
    s->queue_head = (s->queue_head + 1) % kSctpQueueMessages;
    --s->queue_count;
  }
}

static void transmit(SctpAssociation* s, uint64_t now) {
  if (!sendsData(s)) return;
  while (s->ring_unsent != s->ring_free) {
    auto& c = s->ring[s->ring_unsent % kSctpRingSlots];
    const uint32_t window = s->cwnd < s->peer_rwnd ? s->cwnd : s->peer_rwnd;
    if (s->flight != 0 && s->flight + c.length > window) break;
    c.sent = true;
    s->flight += c.length;
    ++s->ring_unsent;
    transmitChunk(s, c, now);
  }
}

static void sendShutdown(SctpAssociation* s, uint64_t now) {
  Builder b(s, s->peer_tag);
  uint8_t* v = b.chunk(kShutdown, 0, 4);
  be::write32(v, s->peer_cum_tsn);
  b.send();
  s->t2_running = true;
  s->t2_deadline = now + s->rto_ms;
}

// In our pending shutdown: SHUTDOWN once nothing queued or sent waits any more.
static void shutdownWhenDrained(SctpAssociation* s, uint64_t now) {
  if (s->state_ != kSctpShutdownPending || s->control_count > 0 || s->ring_oldest != s->ring_free) return;
  {
    std::lock_guard<std::mutex> g(s->queue_lock);
    if (s->queue_count > 0) return;
  }
  s->state_ = kSctpShutdownSent;
  s->t3_running = false;
  s->rto_ms = kInitialRto;
  sendShutdown(s, now);
}

static void sendQueued(SctpAssociation* s, uint64_t now) {
  moveQueued(s);
  transmit(s, now);
  shutdownWhenDrained(s, now);
}

static void handleSack(SctpAssociation* s, const uint8_t* v, size_t valueLength, uint64_t now) {
  if (valueLength < 12) return;
  const uint32_t cumAck = be::read32(v);
  const uint32_t rwnd = be::read32(v + 4);
  const uint16_t gapCount = be::read16(v + 8);
  const uint16_t dupCount = be::read16(v + 10);
  if (12 + 4 * size_t(gapCount) + 4 * size_t(dupCount) > valueLength) return;
  const bool outstanding = s->ring_oldest != s->ring_unsent;
  const uint32_t oldestTsn = outstanding ? s->ring[s->ring_oldest % kSctpRingSlots].tsn : s->next_tsn;
  if (tsnDiff(cumAck, oldestTsn - 1) < 0) return;  // older than what is already released
  // A SACK for data never sent is not believable.
  const uint32_t lastSent = outstanding ? s->ring[(s->ring_unsent - 1) % kSctpRingSlots].tsn : oldestTsn - 1;
  if (tsnDiff(cumAck, lastSent) > 0) return;
  s->peer_rwnd = rwnd;

  uint32_t newlyAcked = 0;
  bool advanced = false;
  while (s->ring_oldest != s->ring_unsent) {
    auto& c = s->ring[s->ring_oldest % kSctpRingSlots];
    if (tsnDiff(c.tsn, cumAck) > 0) break;
    if (c.gap_state != 1) {
      s->flight -= c.length;
      newlyAcked += c.length;
    }
    ++s->ring_oldest;
    advanced = true;
  }
  uint16_t highestGapEnd = 0;
  const uint8_t* gaps = v + 12;
  for (int i = 0; i < gapCount; ++i)
    if (be::read16(gaps + 4 * i + 2) > highestGapEnd) highestGapEnd = be::read16(gaps + 4 * i + 2);
  int fast = 0;
  for (uint32_t i = s->ring_oldest; i != s->ring_unsent; ++i) {
    auto& c = s->ring[i % kSctpRingSlots];
    const uint32_t off = c.tsn - cumAck;
    bool covered = false;
    for (int g = 0; g < gapCount && !covered; ++g)
      covered = off >= be::read16(gaps + 4 * g) && off <= be::read16(gaps + 4 * g + 2);
    if (covered) {
      if (c.gap_state != 1) {
        s->flight -= c.length;
        newlyAcked += c.length;
        c.gap_state = 1;
      }
      continue;
    }
    if (c.gap_state == 1) {
      c.gap_state = 2;
      s->flight += c.length;
    }
    if (gapCount > 0 && off < highestGapEnd && ++c.misses == 3 && fast < kMaxFastRetransmits) {
      ++fast;
      ++s->retransmissions_;
      ++s->fast_retransmissions;
      transmitChunk(s, c, now);
    }
  }
  if (newlyAcked > 0) {
    s->cwnd += s->cwnd < s->ssthresh ? newlyAcked : uint32_t(kSctpChunkData);
    if (s->cwnd > 262144) s->cwnd = 262144;
  }
  if (s->ring_oldest == s->ring_unsent) {
    s->t3_running = false;
    s->rto_ms = kInitialRto;
  } else if (advanced) {
    s->rto_ms = kInitialRto;
    s->t3_running = true;
    s->t3_deadline = now + kInitialRto;
  }
  sendQueued(s, now);
}

static void handleForwardTsn(SctpAssociation* s, const uint8_t* v, size_t valueLength, uint64_t now) {
  if (valueLength < 4) return;
  const uint32_t newCum = be::read32(v);
  const int32_t diff = tsnDiff(newCum, s->peer_cum_tsn);
  if (diff > 0) {
    const int32_t walk = diff < kSctpWindowSlots ? diff : kSctpWindowSlots - 1;
    for (int32_t i = 1; i <= walk; ++i) {
      const uint32_t tsn = s->peer_cum_tsn + uint32_t(i);
      auto& w = s->window[tsn % kSctpWindowSlots];
      if (!w.present || w.tsn != tsn) continue;
      if (!w.delivered && (w.flags & (kFlagB | kFlagE)) == (kFlagB | kFlagE))
        deliverMessage(s, w.stream, w.ssn, w.flags & kFlagU, w.ppid, w.data, w.length, now);
      w.present = false;
    }
    if (diff >= kSctpWindowSlots)
      for (auto& w : s->window) w.present = false;
    s->peer_cum_tsn = newCum;
    s->reassembling = false;
  }
  for (size_t off = 4; off + 4 <= valueLength; off += 4) {
    const uint16_t stream = be::read16(v + off), ssn = be::read16(v + off + 2);
    if (stream < kSctpStreams && ssnNewer(uint16_t(ssn + 1), s->next_in_ssn[stream]))
      s->next_in_ssn[stream] = uint16_t(ssn + 1);
  }
  drainWindow(s, now);
  sendSack(s);
}

static bool makeCookie(SctpAssociation* s, uint32_t peerTag, uint32_t peerTsn, uint32_t peerRwnd, uint64_t now,
                uint8_t out[kCookieLength]) {
  std::memcpy(out, "KRC1", 4);
  be::write32(out + 4, s->local_tag);
  be::write32(out + 8, peerTag);
  be::write32(out + 12, s->local_initial_tsn);
  be::write32(out + 16, peerTsn);
  be::write32(out + 20, peerRwnd);
  be::write64(out + 24, now);
  uint8_t mac[32];
  s->cookie_mac.compute(out, kCookieSigned, mac);
  std::memcpy(out + kCookieSigned, mac, 16);
  return true;
}

static int handleInit(SctpAssociation* s, uint32_t packetTag, const uint8_t* v, size_t valueLength, uint64_t now) {
  if (packetTag != 0 || valueLength < 16) return kSctpRefused;
  const uint32_t initiateTag = be::read32(v);
  if (initiateTag == 0) return kSctpRefused;
  const uint32_t rwnd = be::read32(v + 4);
  const uint32_t initialTsn = be::read32(v + 12);
  uint8_t cookie[kCookieLength];
  makeCookie(s, initiateTag, initialTsn, rwnd, now, cookie);
  Builder b(s, initiateTag);
  uint8_t* a = b.chunk(kInitAck, 0, 72);
  be::write32(a, s->local_tag);
  be::write32(a + 4, kLocalWindow);
  be::write16(a + 8, kSctpStreams);
  be::write16(a + 10, kSctpStreams);
  be::write32(a + 12, s->local_initial_tsn);
  be::write16(a + 16, 7);
  be::write16(a + 18, 4 + kCookieLength);
  std::memcpy(a + 20, cookie, kCookieLength);
  be::write16(a + 68, 0xC000);
  be::write16(a + 70, 4);
  b.send();
  return kSctpOk;
}

static int handleCookieEcho(SctpAssociation* s, const uint8_t* v, size_t valueLength, uint64_t now) {
  if (valueLength != kCookieLength || std::memcmp(v, "KRC1", 4) != 0 || be::read32(v + 4) != s->local_tag)
    return kSctpRefused;
  uint8_t mac[32];
  s->cookie_mac.compute(v, kCookieSigned, mac);
  if (!mk::rtc::constantTimeEqual(mac, v + kCookieSigned, 16)) return kSctpRefused;
  const uint64_t made = be::read64(v + 24);
  if (now < made || now - made > kCookieLifetimeMs) return kSctpRefused;
  if (!carriesData(s)) {
    resetDataPath(s);
    s->peer_tag = be::read32(v + 8);
    s->peer_cum_tsn = be::read32(v + 16) - 1;
    s->peer_cum_known = true;
    const uint32_t rwnd = be::read32(v + 20);
    s->peer_rwnd = rwnd ? rwnd : 262144;
    s->state_ = kSctpEstablished;
    s->t1_running = false;
    s->established_.store(1);
  }
  sendSimple(s, kCookieAck);
  sendQueued(s, now);
  return kSctpOk;
}

static void sendInit(SctpAssociation* s) {
  Builder b(s, 0);
  uint8_t* a = b.chunk(kInit, 0, 20);
  be::write32(a, s->local_tag);
  be::write32(a + 4, kLocalWindow);
  be::write16(a + 8, kSctpStreams);
  be::write16(a + 10, kSctpStreams);
  be::write32(a + 12, s->local_initial_tsn);
  be::write16(a + 16, 0xC000);
  be::write16(a + 18, 4);
  b.send();
}

static void sendCookieEcho(SctpAssociation* s) {
  Builder b(s, s->peer_tag);
  uint8_t* a = b.chunk(kCookieEcho, 0, s->peer_cookie_length);
  if (!a) return;
  std::memcpy(a, s->peer_cookie, s->peer_cookie_length);
  b.send();
}

static int handleInitAck(SctpAssociation* s, const uint8_t* v, size_t valueLength, uint64_t now) {
  if (!s->config.client || s->state_ != kSctpInitSent) return kSctpOk;
  if (valueLength < 16 || be::read32(v) == 0) return kSctpRefused;
  const uint8_t* cookie = nullptr;
  size_t cookieLength = 0;
  for (size_t off = 16; off + 4 <= valueLength;) {
    const uint16_t type = be::read16(v + off), length = be::read16(v + off + 2);
    if (length < 4 || off + length > valueLength) break;
    if (type == 7) {
      cookie = v + off + 4;
      cookieLength = length - 4u;
    }
    off += pad4(length);
  }
  if (!cookie || cookieLength < 1 || cookieLength > sizeof s->peer_cookie) return kSctpRefused;
  resetDataPath(s);
  s->peer_tag = be::read32(v);
  const uint32_t rwnd = be::read32(v + 4);
  s->peer_rwnd = rwnd ? rwnd : 262144;
  s->peer_cum_tsn = be::read32(v + 12) - 1;
  s->peer_cum_known = true;
  std::memcpy(s->peer_cookie, cookie, cookieLength);
  s->peer_cookie_length = uint16_t(cookieLength);
  s->state_ = kSctpCookieEchoSent;
  sendCookieEcho(s);
  s->t1_running = true;
  s->t1_deadline = now + s->rto_ms;
  return kSctpOk;
}


static SctpAssociation* sctpCreate(const SctpConfig* config) {
  if (!config || !config->send_packet) return nullptr;
  auto* s = new (std::nothrow) SctpAssociation();
  if (!s) return nullptr;
  s->config = *config;
  if (s->config.local_port == 0) s->config.local_port = kSctpDefaultPort;
  if (s->config.remote_port == 0) s->config.remote_port = kSctpDefaultPort;
  uint32_t random[2];
  if (!mk::rtc::randomBytes(s->cookie_key, sizeof s->cookie_key) || !mk::rtc::randomBytes(random, sizeof random)) {
    delete s;
    return nullptr;
  }
  s->cookie_mac.setKey(s->cookie_key, sizeof s->cookie_key);
  s->local_tag = random[0] ? random[0] : 0x4B524301u;
  s->local_initial_tsn = random[1];
  s->peer_rwnd = 262144;
  resetDataPath(s);
  return s;
}

static void sctpDestroy(SctpAssociation* s) {
  if (!s) return;
  s->cookie_mac.clear();
  OPENSSL_cleanse(s->cookie_key, sizeof s->cookie_key);
  delete s;
}

static void sctpStart(SctpAssociation* s, uint64_t now) {
  if (!s || !s->config.client || s->state_ != kSctpClosed) return;
  s->state_ = kSctpInitSent;
  sendInit(s);
  s->t1_running = true;
  s->t1_deadline = now + s->rto_ms;
}

static int sctpInput(SctpAssociation* s, const uint8_t* p, size_t length, uint64_t now) {
  if (!s || !p || length < 16) return kSctpShort;
  const uint32_t stored = uint32_t(p[8]) | uint32_t(p[9]) << 8 | uint32_t(p[10]) << 16 | uint32_t(p[11]) << 24;
  static const uint8_t zeros[4] = {};
  uint32_t crc = crc32cUpdate(0xFFFFFFFFu, p, 8);
  crc = crc32cUpdate(crc, zeros, 4);
  crc = crc32cFinish(crc32cUpdate(crc, p + 12, length - 12));
  if (crc != stored) return kSctpChecksum;
  // Every chunk must lie inside the packet before any of them is acted on.
  for (size_t off = 12; off + 4 <= length;) {
    const uint16_t cl = be::read16(p + off + 2);
    if (cl < 4 || off + cl > length) return kSctpChunkLength;
    off += pad4(cl);
  }
  const uint32_t tag = be::read32(p + 4);
  for (size_t off = 12; off + 4 <= length;) {
    const uint8_t type = p[off], flags = p[off + 1];
    const uint16_t cl = be::read16(p + off + 2);
    const uint8_t* v = p + off + 4;
    const size_t vl = cl - 4u;
    off += pad4(cl);
    if (type == kInit) {
      const int rc = handleInit(s, tag, v, vl, now);
      if (rc != kSctpOk) return rc;
      continue;
    }
    if (tag != s->local_tag) return kSctpRefused;
    switch (type) {
      case kCookieEcho: {
        const int rc = handleCookieEcho(s, v, vl, now);
        if (rc != kSctpOk) return rc;
        break;
      }
      case kInitAck: {
        const int rc = handleInitAck(s, v, vl, now);
        if (rc != kSctpOk) return rc;
        break;
      }
      case kCookieAck:
        if (s->state_ == kSctpCookieEchoSent) {
          s->state_ = kSctpEstablished;
          s->t1_running = false;
          s->rto_ms = kInitialRto;
          s->established_.store(1);
          sendQueued(s, now);
        }
        break;
      case kData:
        if (carriesData(s) && vl >= 12) handleData(s, flags, v, vl, now);
        break;
      case kSack:
        if (carriesData(s)) handleSack(s, v, vl, now);
        break;
      case kForwardTsn:
        if (carriesData(s)) handleForwardTsn(s, v, vl, now);
        break;
      case kHeartbeat:
        if (pad4(cl) <= 1108) {
          Builder b(s, s->peer_tag);
          uint8_t* a = b.chunk(kHeartbeatAck, 0, vl);
          if (a) {
            std::memcpy(a, v, vl);
            b.send();
          }
        }
        break;
      case kAbort:
        closeAssociation(s);
        return kSctpOk;
      case kShutdown:
        sendSimple(s, kShutdownAck);
        closeAssociation(s);
        return kSctpOk;
      case kShutdownAck:
        sendSimple(s, kShutdownComplete);
        closeAssociation(s);
        return kSctpOk;
      default:
        break;  // HEARTBEAT-ACK, ERROR and everything unknown
    }
  }
  // Replies queued while delivering (DCEP ACKs, host messages from callbacks) leave at once.
  if (sendsData(s)) sendQueued(s, now);
  return kSctpOk;
}

static void sctpTimers(SctpAssociation* s, uint64_t now) {
  if (!s) return;
  if (s->t1_running && now >= s->t1_deadline) {
    if (s->config.client && (s->state_ == kSctpInitSent || s->state_ == kSctpCookieEchoSent)) {
      doubleRto(s);
      if (s->state_ == kSctpInitSent)
        sendInit(s);
      else
        sendCookieEcho(s);
      s->t1_deadline = now + s->rto_ms;
    } else {
      s->t1_running = false;
    }
  }
  if (s->sack_running && now >= s->sack_deadline) sendSack(s);
  if (s->t2_running && now >= s->t2_deadline) {
    if (s->state_ == kSctpShutdownSent) {
      doubleRto(s);
      sendShutdown(s, now);
    } else {
      s->t2_running = false;
    }
  }
  if (sendsData(s) && s->t3_running && now >= s->t3_deadline) {
    if (s->ring_oldest == s->ring_unsent) {
      s->t3_running = false;
    } else {
      ++s->t3_expiries;
      s->ssthresh = s->cwnd <= 8192 ? 4096 : s->cwnd / 2;
      s->cwnd = 4096;
      int resent = 0;
      for (uint32_t i = s->ring_oldest; i != s->ring_unsent && resent < kMaxT3Retransmits; ++i) {
        auto& c = s->ring[i % kSctpRingSlots];
        if (c.gap_state == 1) continue;
        c.misses = 0;
        ++resent;
        ++s->retransmissions_;
        transmitChunk(s, c, now);
      }
      doubleRto(s);
      s->t3_running = true;
      s->t3_deadline = now + s->rto_ms;
    }
  }
  sendQueued(s, now);
}

static uint64_t sctpNextDeadline(const SctpAssociation* s) {
  uint64_t d = UINT64_MAX;
  if (!s) return d;
  if (s->t1_running && s->t1_deadline < d) d = s->t1_deadline;
  if (s->t2_running && s->t2_deadline < d) d = s->t2_deadline;
  if (s->t3_running && s->t3_deadline < d) d = s->t3_deadline;
  if (s->sack_running && s->sack_deadline < d) d = s->sack_deadline;
  return d;
}

static void sctpShutdown(SctpAssociation* s, uint64_t now) {
  if (!s || s->state_ != kSctpEstablished) return;
  s->state_ = kSctpShutdownPending;
  // The newest chunk the peer has not acknowledged goes again, asking for the SACK at once: a duplicate is
  // answered immediately, and a lost one is repaired without waiting for the retransmission timer.
  if (s->ring_oldest != s->ring_unsent) {
    for (uint32_t i = s->ring_unsent; i != s->ring_oldest; --i) {
      auto& c = s->ring[(i - 1) % kSctpRingSlots];
      if (c.gap_state == 1) continue;
      ++s->retransmissions_;
      transmitChunk(s, c, now);
      break;
    }
  }
  sendQueued(s, now);
}

static void sctpAbort(SctpAssociation* s) {
  if (!s || s->state_ == kSctpClosed) return;
  if (carriesData(s)) sendSimple(s, kAbort);
  closeAssociation(s);
}

static int sctpQueueMessage(SctpAssociation* s, uint16_t stream, uint32_t ppid, const uint8_t* bytes, size_t length) {
  if (!s || length > kSctpMaxMessage || (!bytes && length > 0)) return -1;
  std::lock_guard<std::mutex> g(s->queue_lock);
  if (s->queue_count >= kSctpQueueMessages || s->queue_bytes_used + length > kSctpQueueBytes) return -3;
  const uint32_t offset = uint32_t((s->queue_byte_head + s->queue_bytes_used) % kSctpQueueBytes);
  const size_t first = length < kSctpQueueBytes - offset ? length : kSctpQueueBytes - offset;
  if (length) {
    std::memcpy(s->queue_bytes + offset, bytes, first);
    std::memcpy(s->queue_bytes, bytes + first, length - first);
  }
  auto& m = s->queue[(s->queue_head + s->queue_count) % kSctpQueueMessages];
  m.offset = offset;
  m.length = uint32_t(length);
  m.ppid = ppid;
  m.stream = stream;
  ++s->queue_count;
  s->queue_bytes_used += uint32_t(length);
  return 0;
}

static int sctpQueueControl(SctpAssociation* s, uint16_t stream, const uint8_t* bytes, size_t length) {
  if (!s || !bytes || length == 0 || length > kSctpControlBytes) return -1;
  if (s->control_count >= kSctpControlMessages) return -3;
  auto& m = s->control[(s->control_head + s->control_count) % kSctpControlMessages];
  m.stream = stream;
  m.ppid = kPpidDcep;
  m.length = uint16_t(length);
  std::memcpy(m.data, bytes, length);
  ++s->control_count;
  return 0;
}

};

SctpAssociation* sctpCreate(const SctpConfig* config) {
  return SctpAssociation::Ops::sctpCreate(config);
}
void sctpDestroy(SctpAssociation* s) {
  SctpAssociation::Ops::sctpDestroy(s);
}
void sctpStart(SctpAssociation* s, uint64_t now) {
  SctpAssociation::Ops::sctpStart(s, now);
}
int sctpInput(SctpAssociation* s, const uint8_t* p, size_t length, uint64_t now) {
  return SctpAssociation::Ops::sctpInput(s, p, length, now);
}
void sctpTimers(SctpAssociation* s, uint64_t now) {
  SctpAssociation::Ops::sctpTimers(s, now);
}
uint64_t sctpNextDeadline(const SctpAssociation* s) {
  return SctpAssociation::Ops::sctpNextDeadline(s);
}
void sctpShutdown(SctpAssociation* s, uint64_t now) {
  SctpAssociation::Ops::sctpShutdown(s, now);
}
void sctpAbort(SctpAssociation* s) {
  SctpAssociation::Ops::sctpAbort(s);
}
int sctpQueueMessage(SctpAssociation* s, uint16_t stream, uint32_t ppid, const uint8_t* bytes, size_t length) {
  return SctpAssociation::Ops::sctpQueueMessage(s, stream, ppid, bytes, length);
}
int sctpQueueControl(SctpAssociation* s, uint16_t stream, const uint8_t* bytes, size_t length) {
  return SctpAssociation::Ops::sctpQueueControl(s, stream, bytes, length);
}

}  // namespace mk::rtc
