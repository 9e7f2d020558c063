// RTCP from the browser: compound parsing, and the transport-cc message through the rate controller (both
// the located message and the raw input as one, with a controller that has seen the packets it reports).
#include <cstring>
#include <memory>

#include "rtc/rate_controller.h"
#include "rtc/rtcp_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* rc = new mk::rtc::RateController;
  static mk::rtc::RtcpResult result;
  mk::rtc::FirState fir{};
  mk::rtc::parseRtcp(data, size, 0x01020304, 1'700'000'000'000'000ULL, &fir, &result);
  mk::rtc::rateInit(rc, 0, 0);
  for (uint16_t s = 0; s < 600; ++s) mk::rtc::rateOnPacketSent(rc, uint16_t(s * 7), 1'000'000 + s * 1000u, 1200, s % 5 == 0);
  uint32_t target = 0;
  uint64_t now = 2'000'000;
  if (result.twcc_length) mk::rtc::rateOnFeedback(rc, data + result.twcc_offset, result.twcc_length, now, &target);
  mk::rtc::rateOnFeedback(rc, data, size, now + 50'000, &target);
  mk::rtc::rateOnFeedback(rc, data, size, now + 100'000, &target);
  mk::rtc::rateTrackRtt(rc, now, size ? data[0] : 0);
  return 0;
}
