#pragma once
// RTCP as the engine reads and writes it: sender reports out; receiver reports (round-trip time), generic
// NACK, PLI, FIR and the position of a transport-cc message in. Pure functions over byte buffers.
#include <cstddef>
#include <cstdint>

namespace mk::rtc {

inline constexpr int kRtcpMaxNacks = 256;

// What the sender report needs of one stream's packetiser.
struct RtcpSenderStream {
  uint32_t ssrc;
  uint32_t packet_count;
  uint32_t octet_count;
  uint32_t last_rtp_timestamp;
  uint64_t last_packet_ms;  // monotonic; 0 when nothing was sent
};

struct FirState {
  bool seen;
  uint8_t last_sequence;
};

struct RtcpResult {
  bool report_seen;
  double rtt_ms;  // 0 when none
  bool pli_seen;
  bool fir_seen;
  bool nack_seen;
  int nack_count;
  uint16_t nacks[kRtcpMaxNacks];
  size_t twcc_offset;  // position and length of a transport-cc message; length 0 when none
  size_t twcc_length;
};

// A 28-byte sender report (no report blocks): 28, or -1 when the buffer is shorter.
int buildSenderReport(const RtcpSenderStream* stream, uint32_t clock_rate, uint64_t wall_us,
                          uint64_t now_ms, uint8_t* out, size_t capacity);
// Walks a compound packet (already unprotected); stops at the first packet that is not version 2 or whose
// length leaves the datagram. `result` is zeroed first.
void parseRtcp(const uint8_t* packet, size_t length, uint32_t video_ssrc, uint64_t wall_us,
                        FirState* fir, RtcpResult* result);

}  // namespace mk::rtc
