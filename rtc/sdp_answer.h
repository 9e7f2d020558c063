#pragma once
// The SDP answer, written from fixed templates into the caller's buffer: one m-section per offer section,
// in offer order. The host is ICE-controlled with host candidates only, the DTLS server and a send-only source.
#include <cstddef>
#include <cstdint>

#include "rtc/sdp_offer.h"

namespace mk::rtc {

struct AnswerParams {
  const SdpOffer* offer;
  const char* ice_ufrag;
  const char* ice_pwd;
  const char* fingerprint;  // "" when there is none
  int dtls_server;
  uint32_t video_ssrc;
  uint32_t rtx_ssrc;
  uint32_t audio_ssrc;
  int audio_wanted;
  int data_wanted;
  uint32_t session_version;
  uint16_t port;
  const char* const* host_addresses;
  size_t host_address_count;
};

// 0, or -1 when the capacity is below 256, an argument is missing, there is no host address or the answer
// does not fit (the buffer is then not to be used).
int writeSdpAnswer(const AnswerParams* params, char* buffer, size_t capacity);

}  // namespace mk::rtc
