#pragma once
// A small receiver for the tests: reassembles H.264 (single, STAP-A, FU-A) or HEVC (single, AP, FU) RTP
// payloads into Annex B access units, checking sequence numbers, timestamps and fragment order as it goes.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace mk::rtc::test {

struct RtpView {
  bool marker;
  uint8_t payloadType;
  uint16_t sequence;
  uint32_t timestamp;
  uint32_t ssrc;
  size_t headerLength;  // with CSRCs and extension block
  std::span<const uint8_t> payload;
};
// Parses a plain RTP packet; false when it is malformed.
bool parseRtp(std::span<const uint8_t> packet, RtpView& out);

class RtpDepacketizer {
 public:
  explicit RtpDepacketizer(bool hevc) : hevc_(hevc) {}
  // Feeds one packet; gives false (and sets error()) on anything a receiver would reject.
  bool push(std::span<const uint8_t> packet);
  // Complete access units (Annex B), taken out.
  std::vector<std::vector<uint8_t>> takeAccessUnits() { return std::exchange(units_, {}); }
  const std::string& error() const { return error_; }

 private:
  bool fail(const std::string& why) {
    error_ = why;
    return false;
  }
  void appendNal(std::span<const uint8_t> nal);
  bool hevc_;
  bool haveSeq_ = false;
  uint16_t nextSeq_ = 0;
  bool inAu_ = false;
  uint32_t auTimestamp_ = 0;
  std::vector<uint8_t> current_;
  std::vector<uint8_t> fragment_;
  bool inFragment_ = false;
  std::vector<std::vector<uint8_t>> units_;
  std::string error_;
};

}  // namespace mk::rtc::test
