#pragma once
// RTP packetisation of H.264 (RFC 6184: single NAL unit, STAP-A, FU-A) and HEVC (RFC 7798: single, AP, FU)
// access units, the one-byte header extensions (playout-delay, transport-wide sequence number) and RTX
// packets (RFC 4588). Packets go into slots handed out by a sink; nothing here allocates.
#include <cstddef>
#include <cstdint>
#include <span>

namespace mk::rtc {

struct RtpPacketizer {
  uint32_t ssrc = 0;
  uint16_t sequence = 1;
  uint8_t payloadType = 0;
  uint8_t playoutDelayId = 0;  // 1..14, else 0 = not used
  uint8_t twccId = 0;          // 1..14, else 0 = not used
  uint16_t budget = 1180;      // payload bytes plus extension block per packet
  uint16_t playoutDelay = 0;   // in 10 ms units, 12 bits
  uint32_t packetCount = 0;
  uint32_t octetCount = 0;
  uint32_t lastRtpTimestamp = 0;
  uint64_t lastPacketMs = 0;

  // Video: ids outside 1..14 are not used; the budget follows the configured mtu.
  void configureVideo(uint32_t ssrc, uint8_t payloadType, int playoutDelayId, int twccId, uint16_t mtu);
  void configureAudio(uint32_t ssrc, uint8_t payloadType);

  size_t extensionLength() const;  // 0, 8 or 12
  uint8_t twccOffset() const;      // 0, 17 or 21
  size_t headerLength() const { return 12 + extensionLength(); }
  size_t payloadRoom() const { return budget - extensionLength(); }
  // Writes the fixed header and extension block; gives the extension block length.
  size_t writeHeader(uint8_t* buffer, bool marker, uint16_t sequence, uint32_t timestamp) const;
};

// Where packets go: reserve gives a buffer (or null when none is free), commit publishes what was written.
class RtpSlotSink {
 public:
  virtual ~RtpSlotSink() = default;
  virtual uint8_t* reserve(size_t& capacity) = 0;
  virtual bool commit(size_t length, uint8_t headerLength, uint8_t twccOffset) = 0;
};

struct ParameterSets {
  std::span<const uint8_t> vps, sps, pps;
};

// Number of packets produced, or -1 (bad arguments, no slot, a slot too small, a commit refused). 0 when the
// access unit held no NAL unit.
int packetizeH264(RtpPacketizer& p, const uint8_t* au, size_t length, bool lengthPrefixed, uint32_t timestamp,
                  bool keyframe, const ParameterSets& ps, RtpSlotSink& sink);
int packetizeHevc(RtpPacketizer& p, const uint8_t* au, size_t length, bool lengthPrefixed, uint32_t timestamp,
                  bool keyframe, const ParameterSets& ps, RtpSlotSink& sink);

// Iterates the NAL units of an access unit (4-byte big-endian lengths, or Annex B start codes).
class NalIterator {
 public:
  NalIterator(const uint8_t* data, size_t length, bool lengthPrefixed)
      : data_(data), end_(data ? length : 0), lengthPrefixed_(lengthPrefixed) {}
  bool next(std::span<const uint8_t>& nal);

 private:
  const uint8_t* data_;
  size_t pos_ = 0;
  size_t end_;
  bool lengthPrefixed_;
};

// An RTX packet from a stored one: length, or -1 when it does not fit.
int buildRtx(const uint8_t* stored, size_t headerLength, size_t payloadLength, uint8_t rtxPayloadType,
             uint32_t rtxSsrc, uint16_t rtxSequence, uint8_t twccOffset, uint16_t twccSequence, uint8_t* out,
             size_t capacity);

// The playout-delay value (10 ms units) for a measured round-trip time; `current` between 15 and 20 ms.
uint16_t playoutDelayForRtt(double rttMs, uint16_t current);

}  // namespace mk::rtc
