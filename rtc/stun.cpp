#include "rtc/stun.h"

#include <cstring>

#include "rtc/crypto.h"
#include "rtc/big_endian.h"

namespace be = mk::rtc::be;

namespace mk::rtc {

namespace {

constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingSuccess = 0x0101;
constexpr uint16_t kBindingError = 0x0111;

constexpr uint16_t kAttrUsername = 0x0006;
constexpr uint16_t kAttrIntegrity = 0x0008;
constexpr uint16_t kAttrErrorCode = 0x0009;
constexpr uint16_t kAttrIntegritySha256 = 0x001C;
constexpr uint16_t kAttrXorMappedAddress = 0x0020;
constexpr uint16_t kAttrPriority = 0x0024;
constexpr uint16_t kAttrUseCandidate = 0x0025;
constexpr uint16_t kAttrFingerprint = 0x8028;
constexpr uint16_t kAttrIceControlled = 0x8029;
constexpr uint32_t kFingerprintXor = 0x5354554E;


// HMAC over the message up to `attrOffset`, with the header's length as if the message ended after an
// attribute of `attrValueLength` bytes there.
template <typename Hmac>
void integrity(const uint8_t* msg, size_t attrOffset, size_t attrValueLength, const char* key, uint8_t* out) {
  uint8_t header[20];
  std::memcpy(header, msg, 20);
  be::write16(header + 2, static_cast<uint16_t>(attrOffset + 4 + attrValueLength - 20));
  Hmac h;
  h.setKey(reinterpret_cast<const uint8_t*>(key), std::strlen(key));
  h.begin();
  h.update(header, 20);
  h.update(msg + 20, attrOffset - 20);
  h.finish(out);
  h.clear();
}

bool nonEmpty(const char* s) { return s && s[0]; }

// Appends FINGERPRINT to a message of `length` bytes (header length already covers what precedes it).
size_t appendFingerprint(uint8_t* msg, size_t length) {
  be::write16(msg + 2, static_cast<uint16_t>(length + 8 - 20));
  be::write16(msg + length, kAttrFingerprint);
  be::write16(msg + length + 2, 4);
  be::write32(msg + length + 4, mk::rtc::crc32(msg, length) ^ kFingerprintXor);
  return length + 8;
}

template <typename Hmac>
size_t appendIntegrity(uint8_t* msg, size_t length, uint16_t type, const char* key) {
  be::write16(msg + length, type);
  be::write16(msg + length + 2, static_cast<uint16_t>(Hmac::kSize));
  integrity<Hmac>(msg, length, Hmac::kSize, key, msg + length + 4);
  length += 4 + Hmac::kSize;
  be::write16(msg + 2, static_cast<uint16_t>(length - 20));
  return length;
}

}  // namespace

bool sameAddress(const sockaddr* a, socklen_t aLength, const sockaddr* b, socklen_t bLength) {
  if (!a || !b || aLength == 0 || bLength == 0 || a->sa_family != b->sa_family) return false;
  if (a->sa_family == AF_INET) {
    if (aLength < sizeof(sockaddr_in) || bLength < sizeof(sockaddr_in)) return false;
    auto* x = reinterpret_cast<const sockaddr_in*>(a);
    auto* y = reinterpret_cast<const sockaddr_in*>(b);
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  if (a->sa_family == AF_INET6) {
    if (aLength < sizeof(sockaddr_in6) || bLength < sizeof(sockaddr_in6)) return false;
    auto* x = reinterpret_cast<const sockaddr_in6*>(a);
    auto* y = reinterpret_cast<const sockaddr_in6*>(b);
    return x->sin6_port == y->sin6_port && std::memcmp(&x->sin6_addr, &y->sin6_addr, 16) == 0;
  }
  return false;
}

bool isTailnetAddress(const sockaddr* address) {
  if (!address) return false;
  auto cgnat = [](const uint8_t* v4) { return v4[0] == 100 && (v4[1] & 0xC0) == 64; };
  if (address->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(address);
    return cgnat(reinterpret_cast<const uint8_t*>(&in->sin_addr));
  }
  if (address->sa_family == AF_INET6) {
    auto* b = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr.s6_addr;
    static const uint8_t kTailnet[6] = {0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0};
    if (std::memcmp(b, kTailnet, 6) == 0) return true;
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(b, kMapped, 12) == 0 && cgnat(b + 12);
  }
  return false;
}

int handleStun(const uint8_t* d, size_t length, const sockaddr* source, socklen_t sourceLength,
                        const char* localUfrag, const char* localPwd, const char* remoteUfrag, const char* remotePwd,
                        const StunChecks* checks, uint8_t* response, StunResult* result) {
  StunResult r{};
  r.matched_index = -1;
  if (result) *result = r;
  if (!d || length < 20) return -1;
  const uint16_t type = be::read16(d);
  const size_t bodyLength = be::read16(d + 2);
  if (be::read32(d + 4) != kStunMagicCookie || bodyLength % 4 != 0 || 20 + bodyLength > length) return -1;
  if (type != kBindingRequest && type != kBindingSuccess && type != kBindingError) return 0;
  const bool request = type == kBindingRequest;
  const size_t end = 20 + bodyLength;

  const char* key = nullptr;
  if (request) {
    if (!nonEmpty(localUfrag) || !nonEmpty(localPwd) || !nonEmpty(remoteUfrag)) return -3;
    key = localPwd;
  } else {
    if (!nonEmpty(remotePwd)) return -3;
    key = remotePwd;
    if (checks) {
      for (int i = 0; i < kStunMaxChecks; ++i) {
        const StunCheck& c = checks->entries[i];
        if (c.address_length && std::memcmp(c.transaction_id, d + 8, 12) == 0 &&
            sameAddress(reinterpret_cast<const sockaddr*>(&c.address), c.address_length, source,
                                 sourceLength)) {
          r.matched_index = i;
          break;
        }
      }
    }
    if (r.matched_index < 0) return -5;
  }

  bool usernameOk = false, integrityOk = false, fingerprintSeen = false, errorCodeOk = false;
  int integrityType = 0;
  size_t off = 20;
  while (off < end) {
    if (end - off < 4) return -1;
    const uint16_t at = be::read16(d + off);
    const size_t alen = be::read16(d + off + 2);
    if (off + 4 + alen > end) return -1;
    const uint8_t* v = d + off + 4;
    if (fingerprintSeen) return -4;
    if (at == kAttrFingerprint) {
      if (!integrityType || alen != 4 || (mk::rtc::crc32(d, off) ^ kFingerprintXor) != be::read32(v)) return -4;
      fingerprintSeen = true;
    } else if (integrityType) {
      // Everything after the integrity attribute but FINGERPRINT is ignored.
    } else if (at == kAttrIntegritySha256 || at == kAttrIntegrity) {
      uint8_t mac[32];
      if (at == kAttrIntegritySha256) {
        if (alen != 32) return -3;
        integrity<mk::rtc::HmacSha256>(d, off, alen, key, mac);
      } else {
        if (alen != 20) return -3;
        integrity<mk::rtc::HmacSha1>(d, off, alen, key, mac);
      }
      if (!mk::rtc::constantTimeEqual(mac, v, alen)) return -3;
      integrityType = at;
      integrityOk = true;
    } else if (at == kAttrUseCandidate) {
      r.use_candidate = 1;
    } else if (at == kAttrUsername && request) {
      const size_t lu = std::strlen(localUfrag), ru = std::strlen(remoteUfrag);
      if (alen != lu + 1 + ru || std::memcmp(v, localUfrag, lu) != 0 || v[lu] != ':' ||
          std::memcmp(v + lu + 1, remoteUfrag, ru) != 0)
        return -2;
      usernameOk = true;
    } else if (at == kAttrErrorCode && type == kBindingError) {
      if (alen < 4) return -1;
      const int cls = v[2] & 0x07, number = v[3];
      if (cls < 3 || cls > 6 || number >= 100) return -1;
      r.error_code = cls * 100 + number;
      errorCodeOk = true;
    }
    off += 4 + ((alen + 3) & ~size_t{3});
  }
  if (!integrityOk) return -3;
  if (!fingerprintSeen) return -4;

  if (!request) {
    if (type == kBindingError) {
      if (!errorCodeOk) return -1;
    } else {
      r.success_response = 1;
    }
    if (result) *result = r;
    return 0;
  }
  if (!usernameOk) return -3;
  r.authenticated_request = 1;
  if (result) *result = r;
  if (!response || !source) return -1;

  // Binding success response: XOR-MAPPED-ADDRESS, the request's kind of integrity, FINGERPRINT.
  uint8_t* o = response;
  std::memset(o, 0, kStunResponseCapacity);
  be::write16(o, kBindingSuccess);
  be::write32(o + 4, kStunMagicCookie);
  std::memcpy(o + 8, d + 8, 12);
  size_t n = 20;
  uint8_t addr[16];
  uint16_t port = 0;
  bool v4 = false;
  if (source->sa_family == AF_INET && sourceLength >= sizeof(sockaddr_in)) {
    auto* in = reinterpret_cast<const sockaddr_in*>(source);
    std::memcpy(addr, &in->sin_addr, 4);
    port = ntohs(in->sin_port);
    v4 = true;
  } else if (source->sa_family == AF_INET6 && sourceLength >= sizeof(sockaddr_in6)) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(source);
    port = ntohs(in6->sin6_port);
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(in6->sin6_addr.s6_addr, kMapped, 12) == 0) {
      std::memcpy(addr, in6->sin6_addr.s6_addr + 12, 4);
      v4 = true;
    } else {
      std::memcpy(addr, in6->sin6_addr.s6_addr, 16);
    }
  } else {
    return -1;
  }
  const uint8_t* x = o + 4;  // the magic cookie, then the transaction ID
  be::write16(o + n, kAttrXorMappedAddress);
  be::write16(o + n + 2, v4 ? 8 : 20);
  o[n + 4] = 0;
  o[n + 5] = v4 ? 1 : 2;
  be::write16(o + n + 6, static_cast<uint16_t>(port ^ 0x2112));
  for (int i = 0; i < (v4 ? 4 : 16); ++i) o[n + 8 + i] = addr[i] ^ x[i];
  n += v4 ? 12 : 24;
  be::write16(o + 2, static_cast<uint16_t>(n - 20));
  if (integrityType == kAttrIntegritySha256) n = appendIntegrity<mk::rtc::HmacSha256>(o, n, kAttrIntegritySha256, localPwd);
  else n = appendIntegrity<mk::rtc::HmacSha1>(o, n, kAttrIntegrity, localPwd);
  n = appendFingerprint(o, n);
  return static_cast<int>(n);
}

int buildStunRequest(const char* remoteUfrag, const char* localUfrag, const char* remotePwd,
                               const uint8_t tieBreaker[8], const uint8_t transactionId[12], uint8_t* b,
                               size_t capacity) {
  if (!remoteUfrag || !localUfrag || !remotePwd || !tieBreaker || !transactionId || !b) return -1;
  const size_t ru = std::strlen(remoteUfrag), lu = std::strlen(localUfrag);
  const size_t userLength = ru + 1 + lu;
  if (userLength >= 520) return -1;
  const size_t padded = (userLength + 3) & ~size_t{3};
  const size_t total = 20 + 4 + padded + 8 + 12 + 24 + 8;
  if (capacity < total) return -1;
  std::memset(b, 0, total);
  be::write16(b, kBindingRequest);
  be::write32(b + 4, kStunMagicCookie);
  std::memcpy(b + 8, transactionId, 12);
  size_t n = 20;
  be::write16(b + n, kAttrUsername);
  be::write16(b + n + 2, static_cast<uint16_t>(userLength));
  std::memcpy(b + n + 4, remoteUfrag, ru);
  b[n + 4 + ru] = ':';
  std::memcpy(b + n + 5 + ru, localUfrag, lu);
  n += 4 + padded;
  be::write16(b + n, kAttrPriority);
  be::write16(b + n + 2, 4);
  be::write32(b + n + 4, 0x6E0001FF);
  n += 8;
  be::write16(b + n, kAttrIceControlled);
  be::write16(b + n + 2, 8);
  std::memcpy(b + n + 4, tieBreaker, 8);
  n += 12;
  be::write16(b + 2, static_cast<uint16_t>(n - 20));
  n = appendIntegrity<mk::rtc::HmacSha1>(b, n, kAttrIntegrity, remotePwd);
  n = appendFingerprint(b, n);
  return static_cast<int>(n);
}

}  // namespace mk::rtc
