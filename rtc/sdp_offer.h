#pragma once
// The browser's SDP offer, reduced to a fixed-size record of what the engine can serve: one video section
// (H.264 packetization mode 1 or HEVC), at most one Opus audio section and one data-channel section.
// Parsing never allocates; every text is copied into a bounded field and cut when longer.
#include <cstddef>
#include <cstdint>

namespace mk::rtc {

enum : uint8_t {
  kDirSendrecv = 0,
  kDirRecvonly = 1,
  kDirSendonly = 2,
  kDirInactive = 3,
};

enum : uint8_t {
  kSetupActpass = 0,  // also absent or unknown
  kSetupActive = 1,
  kSetupPassive = 2,
};

inline constexpr int kOfferMaxSections = 8;
inline constexpr int kOfferMaxBundle = 8;
inline constexpr int kOfferMaxCandidates = 16;

struct MediaSection {
  char media[16];
  char protocol[32];
  char format[32];  // first format token
  char mid[32];     // empty when the section has none
  uint16_t port;
  uint8_t bundle_only;
  uint8_t direction;
};

struct OfferCandidate {
  char address[64];
  uint16_t port;
};

struct SdpOffer {
  char ice_ufrag[257];
  char ice_pwd[257];
  char fingerprint[128];  // SHA-256, upper case
  uint8_t setup;

  MediaSection sections[kOfferMaxSections];
  int section_count;
  char bundle[kOfferMaxBundle][32];
  int bundle_count;

  int video_index;  // -1 when absent
  int audio_index;
  int data_index;
  int video_present;
  char video_mid[32];
  char audio_mid[32];
  char data_mid[32];

  // The chosen video payload type.
  int video_hevc;
  uint8_t video_payload_type;
  uint8_t h264_payload_type;  // only when H.264 was chosen
  uint8_t rtx_payload_type;   // 0 when none
  char profile_level_id[16];
  int packetization_mode;
  char video_fmtp[128];
  uint8_t fb_nack;
  uint8_t fb_nack_pli;
  uint8_t fb_ccm_fir;
  uint8_t fb_transport_cc;
  uint8_t rtcp_mux;
  uint8_t playout_delay_id;  // 1..14, else 0
  uint8_t twcc_id;           // 1..14, else 0

  int audio_usable;
  uint8_t opus_payload_type;  // 0 when none
  int audio_stereo;
  char opus_fmtp[128];

  int data_present;
  uint16_t sctp_port;         // default 5000
  uint32_t max_message_size;  // default 65,536

  OfferCandidate candidates[kOfferMaxCandidates];
  int candidate_count;
};

inline constexpr char kPlayoutDelayUri[] = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
inline constexpr char kTransportWideCcUri[] =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

// 0 on success, -1 when `text` or `out` is null, -2 when the offer is unusable. `preferred` is "H264",
// "H265" (or "HEVC") or null.
int parseSdpOffer(const char* text, const char* preferred, SdpOffer* out);

}  // namespace mk::rtc
