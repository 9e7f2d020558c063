// The offer parser and the answer writer on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "rtc/sdp_answer.h"
#include "rtc/sdp_offer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte picks the codec preference; the rest is the offer text.
  const char* preferences[] = {nullptr, "H264", "H265", "hevc"};
  const char* preferred = size ? preferences[data[0] % 4] : nullptr;
  std::string text(reinterpret_cast<const char*>(data) + (size ? 1 : 0), size ? size - 1 : 0);
  mk::rtc::SdpOffer offer;
  if (mk::rtc::parseSdpOffer(text.c_str(), preferred, &offer) != 0) return 0;
  const char* hosts[] = {"192.168.1.2", "", "fd00::2"};
  mk::rtc::AnswerParams p{};
  p.offer = &offer;
  p.ice_ufrag = "HOSTUFRG";
  p.ice_pwd = "hostpasswordhostpassword";
  p.fingerprint = "AA:BB";
  p.dtls_server = 1;
  p.video_ssrc = 1;
  p.rtx_ssrc = 2;
  p.audio_ssrc = 3;
  p.audio_wanted = 1;
  p.data_wanted = 1;
  p.session_version = 2;
  p.port = 9;
  p.host_addresses = hosts;
  p.host_address_count = 3;
  static char answer[16384];
  mk::rtc::writeSdpAnswer(&p, answer, sizeof answer);
  mk::rtc::writeSdpAnswer(&p, answer, 300);  // mostly too small: must fail cleanly
  return 0;
}
