/*
 * Checks the CRC-32C code against a table of inputs with known checksums, each computed in two
 * ways. One call over the whole input must give the listed value, and so must a running state that
 * starts at all ones, takes the input in two pieces and is finished once. Both are compared with
 * the same constant, so they must also agree with each other.
 */
#include "rtc/crc32c.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

namespace mk::rtc {
namespace {

struct CrcCase {
  const char* name;
  std::vector<uint8_t> data;
  uint32_t crc;
};

std::vector<uint8_t> filled(size_t n, uint8_t v) { return std::vector<uint8_t>(n, v); }
std::vector<uint8_t> counting(bool up) {
  std::vector<uint8_t> v(32);
  for (int i = 0; i < 32; ++i) v[i] = uint8_t(up ? i : 31 - i);
  return v;
}

TEST(Crc32c, KnownVectors) {
  // iSCSI read command PDU from RFC 3720 B.4.
  const std::vector<uint8_t> iscsi = {0x01, 0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                      0x00, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00,
                                      0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x18, 0x28, 0x00, 0x00, 0x00,
                                      0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  const std::string digits = "123456789";
  const CrcCase cases[] = {
      {"32 zero bytes", filled(32, 0), 0x8A9136AA},
      {"32 bytes 0xFF", filled(32, 0xFF), 0x62A8AB43},
      {"32 bytes counting up", counting(true), 0x46DD794E},
      {"32 bytes counting down", counting(false), 0x113FDB5C},
      {"iSCSI read PDU", iscsi, 0xD9963A56},
      {"123456789", std::vector<uint8_t>(digits.begin(), digits.end()), 0xE3069283},
      {"empty", {}, 0x00000000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crc32c(c.data.data(), c.data.size()), c.crc) << c.name;
    // Fed in uneven pieces the result is the same (the eight-byte steps and the byte tail agree).
    for (size_t split = 0; split <= c.data.size(); split += 3) {
      // Split points go 0, 3, 6 and so on up to the size: the nine digits are cut at 0, 3, 6 and
      // 9, and the empty input runs once with two pieces of length zero.
      uint32_t s = crc32cUpdate(0xFFFFFFFFu, c.data.data(), split);
      s = crc32cUpdate(s, c.data.data() + split, c.data.size() - split);
      EXPECT_EQ(crc32cFinish(s), c.crc) << c.name << " split at " << split;
    }
  }
}

}  // namespace
}  // namespace mk::rtc
