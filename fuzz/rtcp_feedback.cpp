// RTCP from the browser: compound parsing, and the transport-cc message through the rate controller (both
// the located message and the raw input as one, with a controller that has seen the packets it reports).
#include <cstring>
#include <memory>

#include "rtc/rate_controller.h"
#include "rtc/rtcp_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* rc = new kitertc_rate_controller;
  static kitertc_rtcp_result result;
  kitertc_rtcp_fir_state fir{};
  kitertc_rtcp_parse(data, size, 0x01020304, 1'700'000'000'000'000ULL, &fir, &result);
  kitertc_rate_init(rc, 0, 0);
  for (uint16_t s = 0; s < 600; ++s) kitertc_rate_on_packet_sent(rc, uint16_t(s * 7), 1'000'000 + s * 1000u, 1200, s % 5 == 0);
  uint32_t target = 0;
  uint64_t now = 2'000'000;
  if (result.twcc_length) kitertc_rate_on_feedback(rc, data + result.twcc_offset, result.twcc_length, now, &target);
  kitertc_rate_on_feedback(rc, data, size, now + 50'000, &target);
  kitertc_rate_on_feedback(rc, data, size, now + 100'000, &target);
  kitertc_rate_track_rtt(rc, now, size ? data[0] : 0);
  return 0;
}
