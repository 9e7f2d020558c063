/*
 * Protects outgoing RTP and RTCP in place and opens incoming RTCP, using AES-128 in counter mode
 * and an HMAC-SHA1 tag cut to 80 bits. srtpCreate derives separate session keys per direction and
 * for RTP and RTCP. The packet functions then find the slot of the SSRC under the direction's
 * lock, check or assign the packet index, and run cipher and tag. Indexes and windows move forward
 * only after those steps, so a rejected packet leaves them as they were.
 */
#include "rtc/srtp.h"

#include <openssl/crypto.h>

#include <cstring>
#include <mutex>
#include <new>

#include "rtc/crypto.h"
#include "rtc/big_endian.h"

namespace be = mk::rtc::be;

namespace mk::rtc {

namespace {

constexpr size_t kTag = 10;
// Slots are claimed per SSRC and not given back before the session ends, so a seventeenth SSRC in
// one table is refused.
constexpr int kStreams = 16;


struct RtpStream {
  bool used;
  uint32_t ssrc;
  bool rocKnown;
  uint32_t roc;
  uint16_t highest;
  // Bit n stands for packet index highest - n, bit 0 being the newest; 64 packets are remembered.
  uint64_t window;
};

struct RtcpStream {
  bool used;
  uint32_t ssrc;
  uint32_t index;  // outbound: next index; inbound: highest seen
  uint64_t window;
};

struct SessionKeys {
  mk::rtc::Aes cipher;
  mk::rtc::HmacSha1 auth;
  uint8_t salt[14];
};

struct Direction {
  std::mutex lock;
  SessionKeys rtp;
  SessionKeys rtcp;
  RtpStream rtpStreams[kStreams];
  RtcpStream rtcpStreams[kStreams];

  ~Direction() {
    rtp.cipher.clear();
    rtp.auth.clear();
    rtcp.cipher.clear();
    rtcp.auth.clear();
    OPENSSL_cleanse(rtp.salt, sizeof rtp.salt);
    OPENSSL_cleanse(rtcp.salt, sizeof rtcp.salt);
  }
};

// The counter block: salt || 00 00, XOR the SSRC at bytes 4..7 and the 48-bit index at bytes 8..13.
void counterBlock(const uint8_t salt[14], uint32_t ssrc, uint64_t index, uint8_t iv[16]) {
  // Bytes 14 and 15 start at zero as the block counter within a packet. With roll-over count 1 and
  // sequence 5 the index is 0x10005, XORed in as 00 00 00 01 00 05.
  std::memcpy(iv, salt, 14);
  iv[14] = iv[15] = 0;
  iv[4] ^= static_cast<uint8_t>(ssrc >> 24);
  iv[5] ^= static_cast<uint8_t>(ssrc >> 16);
  iv[6] ^= static_cast<uint8_t>(ssrc >> 8);
  iv[7] ^= static_cast<uint8_t>(ssrc);
  for (int i = 0; i < 6; ++i) iv[8 + i] ^= static_cast<uint8_t>(index >> (8 * (5 - i)));
}

// keyAndSalt is a 16-byte master key followed by a 14-byte salt. Base 0 uses labels 0 to 2 for
// RTP, base 3 labels 3 to 5 for RTCP.
bool deriveSession(const uint8_t* keyAndSalt, uint8_t labelBase, SessionKeys& out) {
  uint8_t key[16], auth[20];
  bool ok = mk::rtc::srtpDeriveKey(keyAndSalt, keyAndSalt + 16, labelBase, key, 16) &&
            mk::rtc::srtpDeriveKey(keyAndSalt, keyAndSalt + 16, labelBase + 1, auth, 20) &&
            mk::rtc::srtpDeriveKey(keyAndSalt, keyAndSalt + 16, labelBase + 2, out.salt, 14) &&
            out.cipher.setKey(key, 128) == 0;
  if (ok) out.auth.setKey(auth, 20);
  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(auth, sizeof auth);
  return ok;
}

// A free slot is returned with used still false; the caller marks it, so an RTP packet that fails
// later does not occupy one.
template <typename Stream>
Stream* findStream(Stream* streams, uint32_t ssrc, bool take) {
  for (int i = 0; i < kStreams; ++i)
    if (streams[i].used && streams[i].ssrc == ssrc) return &streams[i];
  if (!take) return nullptr;
  for (int i = 0; i < kStreams; ++i)
    if (!streams[i].used) return &streams[i];
  return nullptr;
}

}  // namespace

struct SrtpSession {
  Direction outbound;
  Direction inbound;
};

bool srtpDeriveKey(const uint8_t masterKey[16], const uint8_t masterSalt[14], uint8_t label, uint8_t* out, size_t n) {
  Aes aes;
  if (!aes.valid() || aes.setKey(masterKey, 128) != 0) return false;
  uint8_t iv[16];
  std::memcpy(iv, masterSalt, 14);
  iv[7] ^= label;
  iv[14] = iv[15] = 0;
  // XORing the keystream into zeros leaves the keystream itself, which is the derived key.
  std::memset(out, 0, n);
  bool ok = aes.ctrXor(iv, out, n);
  aes.clear();
  OPENSSL_cleanse(iv, sizeof iv);
  return ok;
}

SrtpSession* srtpCreate(const SrtpKeying* keys) {
  if (!keys || keys->outbound_length < 30 || keys->inbound_length < 30) return nullptr;
  auto* ctx = new (std::nothrow) SrtpSession();
  if (!ctx) return nullptr;
  if (!ctx->outbound.rtp.cipher.valid() || !ctx->outbound.rtcp.cipher.valid() || !ctx->inbound.rtp.cipher.valid() ||
      !ctx->inbound.rtcp.cipher.valid() || !deriveSession(keys->outbound, 0, ctx->outbound.rtp) ||
      !deriveSession(keys->outbound, 3, ctx->outbound.rtcp) || !deriveSession(keys->inbound, 0, ctx->inbound.rtp) ||
      !deriveSession(keys->inbound, 3, ctx->inbound.rtcp)) {
    delete ctx;
    return nullptr;
  }
  return ctx;
}

void srtpDestroy(SrtpSession* ctx) { delete ctx; }

int srtpProtect(SrtpSession* ctx, uint8_t* p, size_t* length, size_t capacity) {
  if (!ctx || !p || !length) return -1;
  const size_t len = *length;
  if (len < 12 || capacity < len + kTag || p[0] < 0x80 || p[0] > 0xBF) return -1;
  size_t header = 12 + 4 * static_cast<size_t>(p[0] & 0x0F);
  if (p[0] & 0x10) {
    if (header + 4 > len) return -1;
    // The extension length counts 32-bit words after its own 4 bytes: no CSRC and length 1 give 12
    // + 4 + 4 = 20. The result may pass the packet's end, which the next check catches.
    header += 4 + 4 * static_cast<size_t>(p[header + 2] << 8 | p[header + 3]);
  }
  if (header > len) return -1;
  const uint16_t seq = static_cast<uint16_t>(p[2] << 8 | p[3]);
  const uint32_t ssrc = be::read32(p + 8);

  Direction& d = ctx->outbound;
  std::lock_guard<std::mutex> guard(d.lock);
  RtpStream* s = findStream(d.rtpStreams, ssrc, true);
  if (!s) return -1;

  // Index estimate from the highest sequence number sent so far.
  uint32_t v = 0;
  int64_t delta = 0;
  if (s->used && s->rocKnown) {
    const uint32_t roc = s->roc;
    const int sl = s->highest;
    if (sl >= 32768) {
      // A sequence number more than half the range below the highest means a wrap: highest 65535,
      // then 0, gives roc + 1 and delta 1. The branch below is the mirror case, a late packet from
      // before the wrap.
      v = seq < sl - 32768 ? roc + 1 : roc;
    } else if (static_cast<int>(seq) - sl >= 32769) {
      if (roc == 0) return -1;
      v = roc - 1;
    } else {
      v = roc;
    }
    delta = (static_cast<int64_t>(v) * 65536 + seq) - (static_cast<int64_t>(roc) * 65536 + sl);
    // Sending an index twice would reuse keystream, so repeats are refused, as is anything more
    // than 63 behind.
    if (delta < -63) return -1;
    if (delta <= 0 && (s->window >> (-delta) & 1)) return -1;
  }

  uint8_t iv[16];
  counterBlock(d.rtp.salt, ssrc, static_cast<uint64_t>(v) << 16 | seq, iv);
  if (!d.rtp.cipher.ctrXor(iv, p + header, len - header)) return -1;

  uint8_t roc[4], mac[20];
  be::write32(roc, v);
  d.rtp.auth.begin();
  d.rtp.auth.update(p, len);
  // The roll-over count is authenticated but not sent; the receiver keeps its own.
  d.rtp.auth.update(roc, 4);
  d.rtp.auth.finish(mac);
  std::memcpy(p + len, mac, kTag);
  *length = len + kTag;

  if (!s->used || !s->rocKnown) {
    s->used = true;
    s->ssrc = ssrc;
    s->rocKnown = true;
    s->roc = v;
    s->highest = seq;
    s->window = 1;
  } else if (delta > 0) {
    s->roc = v;
    s->highest = seq;
    // Shifting by 64 or more is undefined, hence the reset to 1. With window 1 and delta 2 the
    // result is binary 101.
    s->window = delta >= 64 ? 1 : (s->window << delta) | 1;
  } else {
    s->window |= uint64_t{1} << (-delta);
  }
  return 0;
}

int srtcpProtect(SrtpSession* ctx, uint8_t* p, size_t* length, size_t capacity) {
  if (!ctx || !p || !length) return -1;
  const size_t len = *length;
  if (len < 8 || capacity < len + 14 || p[0] < 0x80 || p[0] > 0xBF) return -1;
  const uint32_t ssrc = be::read32(p + 4);
  Direction& d = ctx->outbound;
  std::lock_guard<std::mutex> guard(d.lock);
  RtcpStream* s = findStream(d.rtcpStreams, ssrc, true);
  if (!s) return -1;
  if (!s->used) {
    s->used = true;
    s->ssrc = ssrc;
    s->index = 0;
  }
  // The index has 31 bits; at the end the stream stops, as wrapping would reuse keystream.
  if (s->index >= 0x80000000u) return -1;
  const uint32_t index = s->index;
  uint8_t iv[16];
  counterBlock(d.rtcp.salt, ssrc, index, iv);
  if (!d.rtcp.cipher.ctrXor(iv, p + 8, len - 8)) return -1;
  // The top bit marks the payload as encrypted. The word is written before the tag is computed,
  // which covers it.
  be::write32(p + len, 0x80000000u | index);
  uint8_t mac[20];
  d.rtcp.auth.compute(p, len + 4, mac);
  std::memcpy(p + len + 4, mac, kTag);
  *length = len + 14;
  s->index = index + 1;
  return 0;
}

int srtcpUnprotect(SrtpSession* ctx, uint8_t* p, size_t* length) {
  if (!ctx || !p || !length) return -1;
  const size_t len = *length;
  if (len <= 21 || p[0] < 0x80 || p[0] > 0xBF) return -1;
  const uint32_t ssrc = be::read32(p + 4);
  const uint32_t trailer = be::read32(p + len - kTag - 4);
  const bool encrypted = trailer & 0x80000000u;
  const uint32_t index = trailer & 0x7FFFFFFFu;

  Direction& d = ctx->inbound;
  std::lock_guard<std::mutex> guard(d.lock);
  RtcpStream* s = findStream(d.rtcpStreams, ssrc, true);
  if (!s) return -1;
  int64_t delta = 0;
  if (s->used) {
    delta = static_cast<int64_t>(index) - static_cast<int64_t>(s->index);
    if (delta <= -64) return -1;
    if (delta <= 0 && (s->window >> (-delta) & 1)) return -1;
  }
  uint8_t mac[20];
  d.rtcp.auth.compute(p, len - kTag, mac);
  // The window is updated only after this check, so a packet with a wrong tag cannot shift it and
  // shut out genuine ones.
  if (!mk::rtc::constantTimeEqual(mac, p + len - kTag, kTag)) return -1;
  const size_t payloadEnd = len - kTag - 4;
  if (encrypted && payloadEnd > 8) {
    uint8_t iv[16];
    counterBlock(d.rtcp.salt, ssrc, index, iv);
    if (!d.rtcp.cipher.ctrXor(iv, p + 8, payloadEnd - 8)) return -1;
  }
  if (!s->used) {
    s->used = true;
    s->ssrc = ssrc;
    s->index = index;
    s->window = 1;
  } else if (delta > 0) {
    s->index = index;
    s->window = delta >= 64 ? 1 : (s->window << delta) | 1;
  } else {
    s->window |= uint64_t{1} << (-delta);
  }
  *length = payloadEnd;
  return 0;
}

}  // namespace mk::rtc
