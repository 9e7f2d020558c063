#pragma once
// The engine record behind the opaque handle. One allocation per session, made at creation and never
// resized; the components it holds keep their storage inside it.
//
// Seams for the parts that plug in later (the DTLS endpoint, the engine thread and I/O loop, RTP, rate
// control, the pacer and SCTP):
// - `identity` gives the certificate, key and fingerprint the DTLS endpoint serves; the answer carries
//   `identity->fingerprint()`. `expected_fingerprint` is the offer's, upper-cased, for the handshake check.
// - `ice` is the pure ICE agent; the loop feeds it STUN datagrams and the time and sends what it hands back
//   (responses to the source at once). Its events map onto the engine flags and `engineDisconnect`.
// - `srtp` is published through an atomic pointer once DTLS exports the keys (`SrtpKeying`).
// - `startThread` is where negotiation starts the loop; `stopThread` where destroy joins it.
// - `sctp` is the association, made at negotiation when the offer has a data channel; null otherwise.
// - `rate` is the send-rate controller; the engine thread owns it once the thread runs.
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "rtc/audio_sender.h"
#include "rtc/dtls_endpoint.h"
#include "rtc/ice.h"
#include "rtc/identity.h"
#include "rtc/kitertc.h"
#include "rtc/rate_controller.h"
#include "rtc/rtcp_packet.h"
#include "rtc/sctp_association.h"
#include "rtc/sdp_offer.h"
#include "rtc/ring.h"
#include "rtc/rtp_video_sender.h"
#include "rtc/srtp.h"
#include "rtc/video_pacer.h"

struct kitertc_engine {
  kitertc_config config{};

  int socket_fd = -1;
  bool dual_stack = false;
  uint16_t local_port = 0;
  int wake_fds[2] = {-1, -1};

  char ice_ufrag[9] = {};
  char ice_pwd[25] = {};
  uint8_t tie_breaker[8] = {};
  char preferred_codec[16] = {};
  uint32_t video_ssrc = 0;
  uint32_t rtx_ssrc = 0;
  uint32_t audio_ssrc = 0;
  uint32_t session_version = 2;
  uint16_t rtx_sequence = 1;
  uint16_t transport_sequence = 1;

  mk::rtc::SdpOffer offer{};
  mk::rtc::SocketAddress remote_candidates[mk::rtc::kOfferMaxCandidates];
  int remote_candidate_count = 0;

  std::unique_ptr<mk::rtc::Identity> identity;
  char expected_fingerprint[128] = {};

  mk::rtc::SctpAssociation* sctp = nullptr;
  uint16_t sctp_port = 5000;
  std::atomic<uint32_t> peer_max_message_size{65536};

  std::atomic<mk::rtc::SrtpSession*> srtp{nullptr};
  mk::rtc::IceAgent ice;

  std::atomic<uint32_t> min_bitrate{0};
  std::atomic<uint32_t> max_bitrate{0};
  std::atomic<uint32_t> limits_changed{0};
  std::atomic<uint32_t> target_bitrate{0};
  std::atomic<uint32_t> tailnet_only{0};

  std::atomic<uint32_t> stop{0};
  std::atomic<uint32_t> free_on_exit{0};
  std::atomic<uint32_t> connected{0};
  std::atomic<uint32_t> ice_connected{0};
  std::atomic<uint32_t> dtls_connected{0};
  std::atomic<uint32_t> closed{0};
  std::atomic<uint32_t> disconnect_notified{0};
  std::atomic<uint32_t> video_enabled{0};
  std::atomic<uint32_t> audio_enabled{0};
  std::atomic<uint32_t> audio_payload_type{0};
  std::atomic<uint32_t> audio_stereo{0};
  bool negotiated = false;
  bool thread_started = false;
  std::thread thread;

  // DTLS, the rings and the senders (the engine thread and I/O loop, engine_loop.cpp).
  std::unique_ptr<mk::rtc::DtlsEndpoint> dtls;
  std::unique_ptr<mk::rtc::VideoRing> video_ring;
  std::unique_ptr<mk::rtc::RetransmissionHistory> history;
  std::unique_ptr<mk::rtc::RtpVideoSender> video_sender;
  std::unique_ptr<mk::rtc::AudioSender> audio_sender;
  mk::rtc::VideoPacer pacer;
  std::atomic<uint64_t> last_keyframe_request_ms{0};

  // RTCP and rate control (engine thread only, after negotiation).
  mk::rtc::RateController rate{};
  double last_ice_rtt_ms = 0;  // the last RTT an ICE check measured since the address was selected
  mk::rtc::FirState fir{};
  uint64_t last_sender_report_ms = 0;
  uint64_t last_peer_datagram_us = 0;  // anything from the selected address (engine thread)

  // Tests only (engineSetTestVideoDrop): every Nth video packet is protected and counted but never sent.
  std::atomic<uint32_t> test_drop_every{0};
  uint32_t test_drop_counter = 0;

  std::mutex packetizer_lock;
  std::mutex audio_lock;
  mutable std::mutex stats_lock;
  kitertc_stats stats{};
};

namespace mk::rtc {
// Ends the session once: clears connected and DTLS-connected, sets closed and, unless destroy has begun,
// calls on_disconnected the first time.
void engineDisconnect(kitertc_engine* e);
// Sends one byte on the wake pipe; a full pipe already guarantees a wake-up.
void engineWake(kitertc_engine* e);
// Creates the DTLS endpoint and the rings (at creation); false on failure.
bool engineCreateMedia(kitertc_engine* e);
// Configures the packetisers and starts the DTLS server for the negotiated offer; false on failure.
bool engineStartMedia(kitertc_engine* e);
// Starts the engine thread; 0 or -1.
int engineStartThread(kitertc_engine* e);
// The thread body. Once destroy has set stop, it ends the session with the browser (queued data, the
// association's shutdown, close_notify; see kitertc_destroy) before it returns.
void engineThreadMain(kitertc_engine* e);
// Monotonic milliseconds, the clock of every queue time.
uint64_t engineNowMs();
// Round-trip times, on the engine thread. One measured by an ICE check becomes the statistics' and the
// pacer's RTT only while none is known (receiver reports measure the media path and take over); it always
// sets the playout delay and, once connected, feeds the start boost. One from a receiver report always sets
// all of them. A new address selected before DTLS connects forgets the RTT.
void engineIceRtt(kitertc_engine* e, double rttMs);
void engineReportRtt(kitertc_engine* e, uint64_t nowUs, double rttMs);
void engineRttReset(kitertc_engine* e);
// Acts on what the ICE agent reported since the last call.
void engineApplyIceEvents(kitertc_engine* e);
// Hands changed bitrate limits to the controller and publishes its target, reporting it when it changed.
void engineApplyLimits(kitertc_engine* e);
// At most one on_keyframe_request per 300 ms, whatever thread asks.
void engineRequestKeyframe(kitertc_engine* e);
int engineSendVideo(kitertc_engine* e, const kitertc_video_frame* frame);
int engineSendAudio(kitertc_engine* e, const uint8_t* bytes, size_t length, uint32_t rtpTimestamp);
// Tests only, never reachable through the C interface: from now on every `everyNth` outgoing video packet
// (first sends and retransmissions) is dropped as if the network had lost it; 0 switches that off.
void engineSetTestVideoDrop(kitertc_engine* e, uint32_t everyNth);
// Queues one text message on the outgoing data channel after the engine-side checks of kitertc_send_data.
int engineSendData(kitertc_engine* e, const uint8_t* bytes, size_t length);
// Releases everything the engine holds, then the engine.
void engineFree(kitertc_engine* e);
// The association's callbacks: one SCTP packet out through DTLS (-1 unless DTLS is connected), and the two
// data-channel events forwarded to the configuration's callbacks.
int engineSctpSend(void* user, const uint8_t* bytes, size_t length);
void engineChannelOpen(void* user, const char* label);
void engineChannelMessage(void* user, const uint8_t* bytes, size_t length);
// The rate controller's start value for the given bounds.
uint32_t initialTargetBitrate(uint32_t minBps, uint32_t maxBps);
}  // namespace mk::rtc
