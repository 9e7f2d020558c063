/* The real-time engine's interface: one engine per viewer session behind an opaque handle.
 * Plain functions and plain records only; no exception and no ownership crosses it. Every function
 * returns 0 (or a count) or one of the negative codes below. Every callback gets `user` first. */
#ifndef KITERTC_H
#define KITERTC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kitertc_engine kitertc_engine;

/* Results. Each name has one meaning; functions that can never return both share a number. */
enum {
  KITERTC_OK = 0,
  KITERTC_ERR_ARGUMENTS = -1,          /* null, zero count, capacity below 256, a length out of range */
  KITERTC_ERR_NO_ASSOCIATION = -1,     /* kitertc_send_data: the offer had no data section */
  KITERTC_ERR_MESSAGE_TOO_LONG = -1,   /* kitertc_send_data: above the peer's maximum message size */
  KITERTC_ERR_NEGOTIATED = -2,         /* kitertc_negotiate: already negotiated */
  KITERTC_ERR_NOT_NEGOTIATED = -2,     /* kitertc_renegotiate: not negotiated yet, or stopping */
  KITERTC_ERR_AUDIO_FULL = -2,         /* kitertc_send_audio: the audio ring is full */
  KITERTC_ERR_PACKETIZE = -2,          /* kitertc_send_video: packetising failed part-way */
  KITERTC_ERR_NOT_CONNECTED = -2,      /* kitertc_send_data: not connected, or no channel open */
  KITERTC_ERR_OFFER = -3,              /* the offer is unusable (or a=setup:passive) */
  KITERTC_ERR_QUEUE_FULL = -3,         /* kitertc_send_data: the send queue is full */
  KITERTC_ERR_SETUP = -4,              /* kitertc_negotiate: DTLS or SCTP set-up failed */
  KITERTC_ERR_VIDEO_CHANGED = -4,      /* kitertc_renegotiate: the video section changed */
  KITERTC_ERR_ANSWER_SPACE = -5,       /* the answer did not fit */
  KITERTC_ERR_THREAD = -6              /* kitertc_negotiate: the engine thread did not start */
};

typedef void (*kitertc_event_cb)(void *user);
typedef void (*kitertc_bitrate_cb)(void *user, uint32_t bits_per_second);
typedef void (*kitertc_channel_open_cb)(void *user, const char *label);
typedef void (*kitertc_channel_message_cb)(void *user, const uint8_t *bytes, size_t length);

/* Copied by kitertc_create. A zero number means the default; a null callback is skipped. */
typedef struct kitertc_config {
  void *user;
  kitertc_event_cb on_connected;       /* DTLS and SRTP are ready; media may flow */
  kitertc_event_cb on_disconnected;    /* the session is over; at most once per engine */
  kitertc_event_cb on_keyframe_request;
  kitertc_bitrate_cb on_target_bitrate;
  kitertc_channel_open_cb on_channel_open;       /* label "" when the open message carried none */
  kitertc_channel_message_cb on_channel_message; /* an empty message has length 0 */
  uint32_t max_bitrate_bps; /* 0: 25,000,000 */
  uint32_t min_bitrate_bps; /* 0: 300,000 */
  uint16_t mtu;             /* 0: 1200 */
  uint32_t tailnet_only;    /* accept candidates and datagrams only from Tailscale addresses */
} kitertc_config;

enum { KITERTC_CODEC_H264 = 0, KITERTC_CODEC_HEVC = 1 };

/* One encoded access unit, read only during kitertc_send_video. */
typedef struct kitertc_video_frame {
  uint32_t codec; /* KITERTC_CODEC_H264 or KITERTC_CODEC_HEVC */
  const uint8_t *data;
  uint64_t length;
  uint32_t length_prefixed; /* 1: 4-byte big-endian NAL lengths; 0: Annex B start codes */
  uint32_t rtp_timestamp;   /* 90 kHz */
  uint32_t keyframe;
  const uint8_t *vps;
  uint64_t vps_length;
  const uint8_t *sps;
  uint64_t sps_length;
  const uint8_t *pps;
  uint64_t pps_length;
} kitertc_video_frame;

/* A snapshot; counters count from engine creation. */
typedef struct kitertc_stats {
  uint32_t connected;
  uint32_t ice_connected;
  uint32_t dtls_connected;
  uint64_t packets_sent;
  uint64_t bytes_sent;
  uint64_t frames_sent;
  uint64_t key_frames_sent;
  uint64_t pli_count;
  uint64_t fir_count;
  uint64_t nack_count;
  uint64_t retransmitted_packets_sent;
  uint64_t retransmitted_bytes_sent;
  uint64_t rtcp_packets_sent;
  uint64_t receiver_reports_received;
  uint64_t video_packets_dropped;
  uint64_t audio_packets_sent;
  uint64_t audio_bytes_sent;
  double rtt_ms;
  uint32_t available_bitrate_bps;
  uint32_t target_bitrate_bps;
  uint32_t video_is_hevc;
  uint8_t h264_payload_type;
  uint8_t video_payload_type;
  uint8_t rtx_payload_type;
  uint8_t twcc_extension_id;
  uint8_t audio_payload_type;
  uint32_t audio_enabled;
  uint32_t audio_stereo;
  uint32_t sctp_established;
  uint32_t data_channel_open;
  char profile_level_id[16];
  char video_fmtp[128];
} kitertc_stats;

/* Null on any failure; a null config means all defaults and no callbacks. */
kitertc_engine *kitertc_create(const kitertc_config *config);
/* Ends the session with the browser, then stops and frees the engine; null is ignored. Messages already
 * handed to kitertc_send_data still go out and the data channels' association and DTLS are closed (SCTP
 * SHUTDOWN, else ABORT; close_notify). A browser that does not answer holds this up for 250 ms at most, one
 * silent for seconds not at all. No callback runs once it has begun. */
void kitertc_destroy(kitertc_engine *engine);

/* "H264" or "H265" (cut to 15 characters); null or "" clears the preference. Call before negotiating. */
int kitertc_set_video_codec(kitertc_engine *engine, const char *name);
int kitertc_set_tailnet_only(kitertc_engine *engine, uint32_t flag);
/* A nonzero argument replaces the stored bound. */
int kitertc_set_bitrate_limits(kitertc_engine *engine, uint32_t min_bps, uint32_t max_bps);

/* KITERTC_OK (answer written), KITERTC_ERR_ARGUMENTS, _NEGOTIATED, _OFFER, _SETUP, _ANSWER_SPACE or _THREAD. */
int kitertc_negotiate(kitertc_engine *engine, const char *offer, const char *const *host_addresses,
                      size_t host_address_count, char *answer, size_t answer_capacity);
/* KITERTC_OK, KITERTC_ERR_ARGUMENTS, _NOT_NEGOTIATED, _OFFER, _VIDEO_CHANGED or _ANSWER_SPACE. */
int kitertc_renegotiate(kitertc_engine *engine, const char *offer, const char *const *host_addresses,
                        size_t host_address_count, char *answer, size_t answer_capacity);

/* Zero-fills out, then copies a consistent snapshot. */
int kitertc_get_stats(const kitertc_engine *engine, kitertc_stats *out);

/* One Opus frame of 1..480 bytes. KITERTC_OK queued (or dropped while not connected / audio off),
 * KITERTC_ERR_ARGUMENTS or KITERTC_ERR_AUDIO_FULL. */
int kitertc_send_audio(kitertc_engine *engine, const uint8_t *bytes, size_t length, uint32_t rtp_timestamp);
/* Packets queued (> 0); 0 nothing queued (not connected, video not accepted, no SRTP yet);
 * KITERTC_ERR_ARGUMENTS or KITERTC_ERR_PACKETIZE. */
int kitertc_send_video(kitertc_engine *engine, const kitertc_video_frame *frame);
/* One text message on the outgoing data channel. KITERTC_OK queued; KITERTC_ERR_ARGUMENTS (null bytes
 * with a length), _NO_ASSOCIATION, _MESSAGE_TOO_LONG (the peer's maximum is at most 262,144),
 * _NOT_CONNECTED or _QUEUE_FULL. */
int kitertc_send_data(kitertc_engine *engine, const uint8_t *bytes, size_t length);

#ifdef __cplusplus
}
#endif

#endif /* KITERTC_H */
