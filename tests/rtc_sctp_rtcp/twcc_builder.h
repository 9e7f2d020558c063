/*
 * received() and lost() only append to one list, and build() turns that list into bytes without
 * changing it, so a builder can be built, extended and built again. The order of calls is the
 * order of sequence numbers, counting up from the base given to the constructor.
 */
#pragma once
// Builds transport-wide feedback messages the way a receiver does: statuses for consecutive sequence
// numbers, two-bit status vector chunks, receive deltas against the 64 ms reference time.
#include <cstdint>
#include <optional>
#include <vector>

namespace mk::rtc::test {

class TwccBuilder {
 public:
  TwccBuilder(uint16_t baseSequence, uint8_t feedbackCount = 0) : base_(baseSequence), count_(feedbackCount) {}
  // The next sequence number: received at `arrivalUs`, or lost.
  TwccBuilder& received(int64_t arrivalUs) {
    statuses_.push_back(arrivalUs);
    return *this;
  }
  TwccBuilder& lost() {
    statuses_.push_back(std::nullopt);
    return *this;
  }
  size_t size() const { return statuses_.size(); }
  std::vector<uint8_t> build() const {
    std::vector<uint8_t> m = {0x8F, 205, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2};
    int64_t reference = 0;
    for (const auto& s : statuses_)
      if (s) {
        // The first arrival fixes the reference in whole 64 ms units: 130,000 µs gives 2, that is
        // 128,000 µs. With no arrival at all it stays 0.
        reference = *s / 64000;
        break;
      }
    push16(m, base_);
    push16(m, uint16_t(statuses_.size()));
    m.push_back(uint8_t(reference >> 16));
    m.push_back(uint8_t(reference >> 8));
    m.push_back(uint8_t(reference));
    m.push_back(count_);
    std::vector<uint8_t> symbols;
    std::vector<uint8_t> deltas;
    int64_t previous = reference * 64000;
    for (const auto& s : statuses_) {
      if (!s) {
        symbols.push_back(0);
        continue;
      }
      const int64_t ticks = (*s - previous) / 250;
      // Advances by the rounded ticks, not to the arrival itself, so rounding never adds up.
      // Arrivals at 64,100 and 64,400 µs give 0 ticks, then 400 / 250 = 1.
      previous += ticks * 250;
      if (ticks >= 0 && ticks <= 255) {
        symbols.push_back(1);
        deltas.push_back(uint8_t(ticks));
      } else {
        // A gap over 255 ticks or an arrival before its predecessor takes a signed two-byte delta:
        // -2 ticks become 0xFFFE. Successive arrivals must stay within about 8.19 s of each other
        // to fit.
        symbols.push_back(2);
        push16(deltas, uint16_t(int16_t(ticks)));
      }
    }
    for (size_t i = 0; i < symbols.size(); i += 7) {
      uint16_t chunk = 0xC000;
      // The first symbol lands in bits 13 and 12, the seventh in bits 1 and 0; slots past the last
      // status are filled with 0.
      for (size_t k = 0; k < 7; ++k) chunk |= uint16_t((i + k < symbols.size() ? symbols[i + k] : 0) << (2 * (6 - k)));
      push16(m, chunk);
    }
    m.insert(m.end(), deltas.begin(), deltas.end());
    while (m.size() % 4) m.push_back(0);
    // The length counts 32-bit words less one, so it can be set only after padding: 24 bytes give
    // 5.
    const size_t words = m.size() / 4 - 1;
    m[2] = uint8_t(words >> 8);
    m[3] = uint8_t(words);
    return m;
  }

 private:
  static void push16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(uint8_t(x >> 8));
    v.push_back(uint8_t(x));
  }
  uint16_t base_;
  uint8_t count_;
  std::vector<std::optional<int64_t>> statuses_;
};

}  // namespace mk::rtc::test
