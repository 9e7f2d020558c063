#pragma once
// Builders of the viewer's binary input messages for the tests.
#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mk::test {

using Bytes = std::vector<uint8_t>;

inline void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline Bytes binMove(uint8_t mods, uint16_t x, uint16_t y, uint32_t seq) {
  Bytes b{1, mods};
  put16(b, x);
  put16(b, y);
  put32(b, seq);
  return b;
}
inline Bytes binButton(bool down, uint8_t mods, uint8_t button, uint16_t x, uint16_t y, uint32_t seq) {
  Bytes b{static_cast<uint8_t>(down ? 2 : 3), mods, button};
  put16(b, x);
  put16(b, y);
  put32(b, seq);
  return b;
}
inline Bytes binWheel(uint8_t mods, uint8_t flags, uint16_t x, uint16_t y, float dx, float dy) {
  Bytes b{4, mods, flags};
  put16(b, x);
  put16(b, y);
  put32(b, std::bit_cast<uint32_t>(dx));
  put32(b, std::bit_cast<uint32_t>(dy));
  return b;
}
inline Bytes binKey(bool down, uint8_t mods, bool repeat, const std::string& code) {
  Bytes b{static_cast<uint8_t>(down ? 5 : 6), mods, static_cast<uint8_t>(repeat ? 1 : 0),
          static_cast<uint8_t>(code.size())};
  b.insert(b.end(), code.begin(), code.end());
  return b;
}
inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace mk::test
