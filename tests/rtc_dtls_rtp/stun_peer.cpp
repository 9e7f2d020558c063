/*
 * Builds a STUN binding request by appending attributes to one growing byte vector, and recognises
 * a success response by its length and first two bytes. Order matters in the request: the HMAC
 * covers all that precedes it and the CRC covers the HMAC as well, so the header's length field is
 * rewritten before each of the two is computed.
 */
#include "stun_peer.h"

#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace mk::rtc::test {

namespace {

uint32_t crc32(const uint8_t* p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    // The subtraction gives all ones when the low bit is set and zero otherwise, so the polynomial
    // is applied without a branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

void put16(std::vector<uint8_t>& m, uint16_t v) {
  m.push_back(uint8_t(v >> 8));
  m.push_back(uint8_t(v));
}
void attr(std::vector<uint8_t>& m, uint16_t type, const void* value, size_t length) {
  put16(m, type);
  // The length field excludes the padding: a 9-byte value records 9 but occupies 12 bytes.
  put16(m, uint16_t(length));
  const auto* v = static_cast<const uint8_t*>(value);
  m.insert(m.end(), v, v + length);
  while (m.size() % 4) m.push_back(0);
}
void setLength(std::vector<uint8_t>& m, size_t extra) {
  const size_t l = m.size() - 20 + extra;
  m[2] = uint8_t(l >> 8);
  m[3] = uint8_t(l);
}

}  // namespace

std::vector<uint8_t> stunBindingRequest(const std::string& engineUfrag, const std::string& peerUfrag,
                                        const std::string& enginePwd, bool useCandidate) {
  std::vector<uint8_t> m = {0x00, 0x01, 0, 0, 0x21, 0x12, 0xA4, 0x42};
  uint8_t tid[12];
  RAND_bytes(tid, sizeof tid);
  m.insert(m.end(), tid, tid + 12);
  const std::string user = engineUfrag + ":" + peerUfrag;
  attr(m, 0x0006, user.data(), user.size());
  const uint8_t priority[4] = {0x6E, 0x7F, 0x1E, 0xFF};
  attr(m, 0x0024, priority, 4);
  const uint8_t tie[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  attr(m, 0x802A, tie, 8);  // ICE-CONTROLLING
  if (useCandidate) attr(m, 0x0025, nullptr, 0);
  // Counts the integrity attribute before it exists, 4 bytes of header plus 20 of HMAC, because
  // the HMAC must cover the length that includes it. The 8 further down does the same for the
  // fingerprint.
  setLength(m, 24);
  uint8_t mac[20];
  unsigned macLen = 0;
  HMAC(EVP_sha1(), enginePwd.data(), int(enginePwd.size()), m.data(), m.size(), mac, &macLen);
  attr(m, 0x0008, mac, 20);
  setLength(m, 8);
  const uint32_t fp = crc32(m.data(), m.size()) ^ 0x5354554Eu;
  const uint8_t fpb[4] = {uint8_t(fp >> 24), uint8_t(fp >> 16), uint8_t(fp >> 8), uint8_t(fp)};
  attr(m, 0x8028, fpb, 4);
  return m;
}

bool isStunSuccess(const uint8_t* d, size_t n) { return n >= 20 && d[0] == 0x01 && d[1] == 0x01; }

}  // namespace mk::rtc::test
