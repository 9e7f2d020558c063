#pragma once
// Small helpers shared by the engine's tests.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "rtc/crypto.h"

namespace mk::rtc::test {

inline std::vector<uint8_t> hex(const std::string& text) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline std::string toHex(const uint8_t* p, size_t n) {
  static const char k[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += k[p[i] >> 4];
    s += k[p[i] & 15];
  }
  return s;
}
inline std::string toHex(const std::vector<uint8_t>& v) { return toHex(v.data(), v.size()); }

inline std::vector<uint8_t> bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// A message assembled attribute by attribute, for the cases our own writers never produce.
struct Msg {
  std::vector<uint8_t> b;
  explicit Msg(uint16_t type, uint8_t idByte = 7) {
    b = {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 0, 0x21, 0x12, 0xa4, 0x42};
    for (int i = 0; i < 12; ++i) b.push_back(static_cast<uint8_t>(idByte + i));
  }
  void setLength(size_t bodyLength) {
    b[2] = static_cast<uint8_t>(bodyLength >> 8);
    b[3] = static_cast<uint8_t>(bodyLength);
  }
  Msg& attr(uint16_t type, const std::vector<uint8_t>& v) {
    b.push_back(static_cast<uint8_t>(type >> 8));
    b.push_back(static_cast<uint8_t>(type));
    b.push_back(static_cast<uint8_t>(v.size() >> 8));
    b.push_back(static_cast<uint8_t>(v.size()));
    b.insert(b.end(), v.begin(), v.end());
    while (b.size() % 4) b.push_back(0);
    setLength(b.size() - 20);
    return *this;
  }
  Msg& text(uint16_t type, const std::string& s) { return attr(type, std::vector<uint8_t>(s.begin(), s.end())); }
  Msg& integrity(const char* key, bool sha256 = false) {
    const size_t n = sha256 ? 32 : 20;
    const size_t at = b.size();
    setLength(at + 4 + n - 20);
    uint8_t mac[32];
    if (sha256) {
      mk::rtc::HmacSha256 h;
      h.setKey(reinterpret_cast<const uint8_t*>(key), std::strlen(key));
      h.compute(b.data(), at, mac);
    } else {
      mk::rtc::HmacSha1 h;
      h.setKey(reinterpret_cast<const uint8_t*>(key), std::strlen(key));
      h.compute(b.data(), at, mac);
    }
    return attr(sha256 ? 0x001C : 0x0008, std::vector<uint8_t>(mac, mac + n));
  }
  Msg& fingerprint() {
    setLength(b.size() + 8 - 20);
    uint32_t crc = mk::rtc::crc32(b.data(), b.size()) ^ 0x5354554E;
    return attr(0x8028, {static_cast<uint8_t>(crc >> 24), static_cast<uint8_t>(crc >> 16),
                         static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)});
  }
};

}  // namespace mk::rtc::test
