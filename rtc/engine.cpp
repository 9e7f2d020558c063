// The flat interface: creation, negotiation, setters, statistics and the sending entry points. Every entry
// point runs through `guarded`, so no C++ exception crosses the C boundary.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "rtc/crypto.h"
#include "rtc/engine.h"
#include "rtc/sdp_answer.h"
#include "rtc/big_endian.h"

using namespace mk::rtc;

namespace {

constexpr uint32_t kDefaultMaxBitrate = 25'000'000;
constexpr uint32_t kDefaultMinBitrate = 300'000;
constexpr uint16_t kDefaultMtu = 1200;
constexpr uint32_t kMaxDataMessage = 262'144;

// The one wrapper around every entry point: an exception becomes the entry point's failure value.
template <typename R, typename F>
R guarded(R onException, F&& f) noexcept {
  try {
    return f();
  } catch (...) {
    return onException;
  }
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool setNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// A dual-stack IPv6 socket on any address, else IPv4; non-blocking, 1 MiB buffers.
bool openSocket(kitertc_engine* e) {
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    int off = 0;
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
      ::close(fd);
      fd = -1;
    } else {
      e->dual_stack = true;
    }
  }
  if (fd < 0) {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
      ::close(fd);
      return false;
    }
    e->dual_stack = false;
  }
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || !setNonBlocking(fd)) {
    ::close(fd);
    return false;
  }
  e->local_port = ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                                     : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
  int size = 1 << 20;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  e->socket_fd = fd;
  return true;
}

bool randomText(char* out, size_t n) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  uint8_t bytes[32];
  if (n > sizeof bytes || !mk::rtc::randomBytes(bytes, n)) return false;
  for (size_t i = 0; i < n; ++i) out[i] = kAlphabet[bytes[i] % 62];
  out[n] = 0;
  return true;
}

void freeEngine(kitertc_engine* e) { mk::rtc::engineFree(e); }

int startThread(kitertc_engine* e) { return mk::rtc::engineStartThread(e); }

bool offerCandidates(kitertc_engine* e, const SdpOffer& o) {
  e->remote_candidate_count = 0;
  const bool tailnet = e->tailnet_only.load(std::memory_order_acquire) != 0;
  for (int i = 0; i < o.candidate_count && e->remote_candidate_count < kOfferMaxCandidates; ++i) {
    mk::rtc::SocketAddress a;
    if (!mk::rtc::SocketAddress::fromText(o.candidates[i].address, o.candidates[i].port, e->dual_stack, &a)) continue;
    if (tailnet && !isTailnetAddress(a.sa())) continue;
    e->remote_candidates[e->remote_candidate_count++] = a;
  }
  e->ice.setRemoteCandidates(e->remote_candidates, e->remote_candidate_count);
  return true;
}

bool audioUsable(const SdpOffer& o) { return o.audio_usable && o.opus_payload_type != 0; }

uint32_t clampMessageSize(uint32_t v) { return v == 0 ? 65536 : (v > kMaxDataMessage ? kMaxDataMessage : v); }

bool argumentsOk(kitertc_engine* e, const char* offer, const char* const* hosts, size_t count, char* answer,
                 size_t capacity) {
  return e && offer && hosts && count > 0 && answer && capacity >= 256;
}

int writeAnswer(kitertc_engine* e, const SdpOffer& o, bool audio, bool data, uint32_t version,
                const char* const* hosts, size_t count, char* answer, size_t capacity) {
  AnswerParams p{};
  p.offer = &o;
  p.ice_ufrag = e->ice_ufrag;
  p.ice_pwd = e->ice_pwd;
  p.fingerprint = e->identity ? e->identity->fingerprint() : "";
  p.dtls_server = 1;
  p.video_ssrc = e->video_ssrc;
  p.rtx_ssrc = e->rtx_ssrc;
  p.audio_ssrc = e->audio_ssrc;
  p.audio_wanted = audio;
  p.data_wanted = data;
  p.session_version = version;
  p.port = e->local_port;
  p.host_addresses = hosts;
  p.host_address_count = count;
  return writeSdpAnswer(&p, answer, capacity) == 0 ? KITERTC_OK : KITERTC_ERR_ANSWER_SPACE;
}

}  // namespace

namespace mk::rtc {

void engineFree(kitertc_engine* e) {
  if (SrtpSession* s = e->srtp.exchange(nullptr)) srtpDestroy(s);
  sctpDestroy(e->sctp);
  e->sctp = nullptr;
  closeFd(e->socket_fd);
  closeFd(e->wake_fds[0]);
  closeFd(e->wake_fds[1]);
  delete e;
}

int engineSendData(kitertc_engine* e, const uint8_t* bytes, size_t length) {
  if (!e->sctp) return KITERTC_ERR_NO_ASSOCIATION;
  if (length > kMaxDataMessage || length > e->peer_max_message_size.load(std::memory_order_acquire))
    return KITERTC_ERR_MESSAGE_TOO_LONG;
  if (!e->connected.load(std::memory_order_acquire)) return KITERTC_ERR_NOT_CONNECTED;
  const int rc = sctpSendMessage(e->sctp, bytes, length);
  if (rc == 0) engineWake(e);
  return rc;
}

uint32_t initialTargetBitrate(uint32_t minBps, uint32_t maxBps) {
  if (minBps == 0) minBps = kDefaultMinBitrate;
  if (maxBps == 0) maxBps = kDefaultMaxBitrate;
  if (maxBps < minBps) maxBps = minBps;
  return minBps > 4'000'000 ? minBps : (maxBps < 4'000'000 ? maxBps : 4'000'000);
}

void engineWake(kitertc_engine* e) {
  if (!e || e->wake_fds[1] < 0) return;
  const uint8_t b = 1;
  [[maybe_unused]] ssize_t n = ::write(e->wake_fds[1], &b, 1);
}

void engineDisconnect(kitertc_engine* e) {
  e->connected.store(0);
  e->dtls_connected.store(0);
  e->closed.store(1);
  uint32_t expected = 0;
  if (e->disconnect_notified.compare_exchange_strong(expected, 1) && !e->stop.load(std::memory_order_acquire) &&
      e->config.on_disconnected)
    e->config.on_disconnected(e->config.user);
}

}  // namespace mk::rtc

extern "C" {

kitertc_engine* kitertc_create(const kitertc_config* config) {
  return guarded<kitertc_engine*>(nullptr, [&]() -> kitertc_engine* {
    auto* e = new (std::nothrow) kitertc_engine();
    if (!e) return nullptr;
    if (config) e->config = *config;
    if (!e->config.mtu) e->config.mtu = kDefaultMtu;
    if (!e->config.max_bitrate_bps) e->config.max_bitrate_bps = kDefaultMaxBitrate;
    if (!e->config.min_bitrate_bps) e->config.min_bitrate_bps = kDefaultMinBitrate;
    e->config.tailnet_only = e->config.tailnet_only ? 1 : 0;
    e->tailnet_only.store(e->config.tailnet_only);
    e->ice.setTailnetOnly(e->config.tailnet_only != 0);
    e->min_bitrate.store(e->config.min_bitrate_bps);
    e->max_bitrate.store(e->config.max_bitrate_bps);
    rateInit(&e->rate, e->config.min_bitrate_bps, e->config.max_bitrate_bps);
    e->target_bitrate.store(e->rate.target_bps);

    e->identity = mk::rtc::makeIdentity();
    int pipeFds[2];
    uint8_t ssrcs[12];
    if (!e->identity || !mk::rtc::engineCreateMedia(e) || !openSocket(e) ||
        ::pipe2(pipeFds, O_NONBLOCK | O_CLOEXEC) != 0) {
      freeEngine(e);
      return nullptr;
    }
    e->wake_fds[0] = pipeFds[0];
    e->wake_fds[1] = pipeFds[1];
    if (!randomText(e->ice_ufrag, 8) || !randomText(e->ice_pwd, 24) ||
        !mk::rtc::randomBytes(e->tie_breaker, sizeof e->tie_breaker) || !mk::rtc::randomBytes(ssrcs, sizeof ssrcs)) {
      freeEngine(e);
      return nullptr;
    }
    uint32_t video = be::read32(ssrcs), rtx = be::read32(ssrcs + 4), audio = be::read32(ssrcs + 8);
    if (video == 0) video = 0x4B495445;  // "KITE"
    if (rtx == 0 || rtx == video) rtx = video == 0xA5A55A5A ? 0x52545801 : video ^ 0xA5A55A5A;
    if (audio == 0 || audio == video || audio == rtx) {
      audio = video ^ 0x41554449;
      if (audio == rtx || video == 0x41554449) audio = 0x41554401;
    }
    e->video_ssrc = video;
    e->rtx_ssrc = rtx;
    e->audio_ssrc = audio;
    e->ice.setLocalCredentials(e->ice_ufrag, e->ice_pwd, e->tie_breaker);
    return e;
  });
}

void kitertc_destroy(kitertc_engine* e) {
  if (!e) return;
  guarded<int>(0, [&] {
    e->stop.store(1);
    mk::rtc::engineWake(e);
    if (e->thread_started && e->thread.joinable()) {
      if (e->thread.get_id() == std::this_thread::get_id()) {
        // Destroyed from one of its own callbacks: the thread frees the engine when its loop ends.
        e->free_on_exit.store(1);
        e->thread.detach();
        return 0;
      }
      e->thread.join();
    }
    freeEngine(e);
    return 0;
  });
}

int kitertc_set_video_codec(kitertc_engine* e, const char* name) {
  if (!e) return KITERTC_ERR_ARGUMENTS;
  return guarded(-1, [&] {
    std::memset(e->preferred_codec, 0, sizeof e->preferred_codec);
    if (name) std::strncpy(e->preferred_codec, name, sizeof e->preferred_codec - 1);
    return 0;
  });
}

int kitertc_set_tailnet_only(kitertc_engine* e, uint32_t flag) {
  if (!e) return KITERTC_ERR_ARGUMENTS;
  return guarded(-1, [&] {
    e->config.tailnet_only = flag ? 1 : 0;
    e->tailnet_only.store(e->config.tailnet_only);
    e->ice.setTailnetOnly(flag != 0);
    return 0;
  });
}

int kitertc_set_bitrate_limits(kitertc_engine* e, uint32_t minBps, uint32_t maxBps) {
  if (!e) return KITERTC_ERR_ARGUMENTS;
  return guarded(-1, [&] {
    if (minBps) e->min_bitrate.store(minBps);
    if (maxBps) e->max_bitrate.store(maxBps);
    e->limits_changed.store(1);
    mk::rtc::engineWake(e);
    return 0;
  });
}

int kitertc_negotiate(kitertc_engine* e, const char* offerText, const char* const* hosts, size_t count, char* answer,
                      size_t capacity) {
  if (!argumentsOk(e, offerText, hosts, count, answer, capacity)) return KITERTC_ERR_ARGUMENTS;
  return guarded<int>(KITERTC_ERR_SETUP, [&]() -> int {
    if (e->negotiated) return KITERTC_ERR_NEGOTIATED;
    SdpOffer o;
    if (parseSdpOffer(offerText, e->preferred_codec[0] ? e->preferred_codec : nullptr, &o) != 0) return KITERTC_ERR_OFFER;
    if (o.setup == kSetupPassive) return KITERTC_ERR_OFFER;  // the engine is always the DTLS server

    offerCandidates(e, o);
    const uint8_t videoDir = o.sections[o.video_index].direction;
    const bool videoOn = videoDir == kDirSendrecv || videoDir == kDirRecvonly;
    const bool audioOn = audioUsable(o);
    if (o.data_present) {
      e->peer_max_message_size.store(clampMessageSize(o.max_message_size));
      e->sctp_port = o.sctp_port ? o.sctp_port : 5000;
      if (!e->sctp) {
        SctpConfig sc{};
        sc.local_port = sc.remote_port = e->sctp_port;
        sc.client = 0;
        sc.user = e;
        sc.send_packet = mk::rtc::engineSctpSend;
        sc.on_channel_open = mk::rtc::engineChannelOpen;
        sc.on_channel_message = mk::rtc::engineChannelMessage;
        e->sctp = sctpCreate(&sc);
        if (!e->sctp) return KITERTC_ERR_SETUP;
      }
    }
    rateInit(&e->rate, e->min_bitrate.load(), e->max_bitrate.load());
    e->target_bitrate.store(e->rate.target_bps);
    e->limits_changed.store(0);
    std::snprintf(e->expected_fingerprint, sizeof e->expected_fingerprint, "%s", o.fingerprint);
    e->ice.setRemoteCredentials(o.ice_ufrag, o.ice_pwd);
    e->offer = o;
    if (!mk::rtc::engineStartMedia(e)) return KITERTC_ERR_SETUP;

    int rc = writeAnswer(e, o, audioOn, o.data_present, e->session_version, hosts, count, answer, capacity);
    if (rc != 0) {
      sctpDestroy(e->sctp);
      e->sctp = nullptr;
      return rc;
    }
    e->offer = o;
    e->video_enabled.store(videoOn ? 1 : 0);
    e->audio_payload_type.store(audioOn ? o.opus_payload_type : 0);
    e->audio_stereo.store(audioOn ? static_cast<uint32_t>(o.audio_stereo) : 0);
    e->audio_enabled.store(audioOn ? 1 : 0);
    {
      std::lock_guard<std::mutex> g(e->stats_lock);
      kitertc_stats& s = e->stats;
      s.video_is_hevc = o.video_hevc ? 1 : 0;
      s.h264_payload_type = o.h264_payload_type;
      s.video_payload_type = o.video_payload_type;
      s.rtx_payload_type = o.rtx_payload_type;
      s.twcc_extension_id = o.twcc_id;
      std::snprintf(s.profile_level_id, sizeof s.profile_level_id, "%s", o.video_hevc ? "" : o.profile_level_id);
      std::snprintf(s.video_fmtp, sizeof s.video_fmtp, "%s", o.video_fmtp);
      s.available_bitrate_bps = s.target_bitrate_bps = e->target_bitrate.load();
    }
    e->negotiated = true;
    std::lock_guard<std::mutex> g(e->packetizer_lock);
    if (startThread(e) != 0) return KITERTC_ERR_THREAD;
    return KITERTC_OK;
  });
}

int kitertc_renegotiate(kitertc_engine* e, const char* offerText, const char* const* hosts, size_t count,
                        char* answer, size_t capacity) {
  if (!argumentsOk(e, offerText, hosts, count, answer, capacity)) return KITERTC_ERR_ARGUMENTS;
  return guarded<int>(KITERTC_ERR_OFFER, [&]() -> int {
    if (!e->negotiated || e->stop.load()) return KITERTC_ERR_NOT_NEGOTIATED;
    const SdpOffer& first = e->offer;
    const char* preference = first.video_present ? (first.video_hevc ? "H265" : "H264")
                                                 : (e->preferred_codec[0] ? e->preferred_codec : nullptr);
    SdpOffer o;
    if (parseSdpOffer(offerText, preference, &o) != 0) return KITERTC_ERR_OFFER;
    if (o.setup == kSetupPassive) return KITERTC_ERR_OFFER;
    if (first.video_present && o.video_present) {
      if (std::strcmp(first.video_mid, o.video_mid) != 0 || first.video_hevc != o.video_hevc ||
          first.video_payload_type != o.video_payload_type ||
          (first.rtx_payload_type && first.rtx_payload_type != o.rtx_payload_type))
        return KITERTC_ERR_VIDEO_CHANGED;
    }
    // The answer repeats what the first negotiation chose.
    o.h264_payload_type = first.h264_payload_type;
    std::memcpy(o.profile_level_id, first.profile_level_id, sizeof o.profile_level_id);
    std::memcpy(o.video_fmtp, first.video_fmtp, sizeof o.video_fmtp);
    o.playout_delay_id = first.playout_delay_id;
    o.twcc_id = first.twcc_id;

    const bool data = o.data_present && e->sctp != nullptr;
    const bool audioOn = audioUsable(o);
    const uint32_t version = e->session_version + 1;
    int rc = writeAnswer(e, o, audioOn, data, version, hosts, count, answer, capacity);
    if (rc != 0) return rc;
    e->session_version = version;
    if (data) e->peer_max_message_size.store(clampMessageSize(o.max_message_size));
    const uint8_t videoDir = o.video_present ? o.sections[o.video_index].direction : uint8_t{kDirInactive};
    e->video_enabled.store(videoDir == kDirSendrecv || videoDir == kDirRecvonly ? 1 : 0);
    e->audio_payload_type.store(audioOn ? o.opus_payload_type : 0);
    e->audio_stereo.store(audioOn ? static_cast<uint32_t>(o.audio_stereo) : 0);
    e->audio_enabled.store(audioOn ? 1 : 0);
    return 0;
  });
}

int kitertc_get_stats(const kitertc_engine* e, kitertc_stats* out) {
  if (!out) return KITERTC_ERR_ARGUMENTS;
  std::memset(out, 0, sizeof *out);
  if (!e) return KITERTC_ERR_ARGUMENTS;
  return guarded(-1, [&] {
    {
      std::lock_guard<std::mutex> g(e->stats_lock);
      *out = e->stats;
    }
    out->connected = e->connected.load(std::memory_order_acquire);
    out->ice_connected = e->ice_connected.load(std::memory_order_acquire);
    out->dtls_connected = e->dtls_connected.load(std::memory_order_acquire);
    out->audio_enabled = e->audio_enabled.load(std::memory_order_acquire);
    out->audio_payload_type = static_cast<uint8_t>(e->audio_payload_type.load(std::memory_order_acquire));
    out->audio_stereo = e->audio_stereo.load(std::memory_order_acquire);
    if (e->sctp) {
      out->sctp_established = e->sctp->established();
      out->data_channel_open = e->sctp->channelOpen();
    }
    return 0;
  });
}

int kitertc_send_audio(kitertc_engine* e, const uint8_t* bytes, size_t length, uint32_t rtpTimestamp) {
  if (!e || !bytes || length < 1 || length > 480) return KITERTC_ERR_ARGUMENTS;
  return guarded(-1, [&] { return mk::rtc::engineSendAudio(e, bytes, length, rtpTimestamp); });
}

int kitertc_send_video(kitertc_engine* e, const kitertc_video_frame* frame) {
  if (!e || !frame || !frame->data || frame->length == 0) return KITERTC_ERR_ARGUMENTS;
  return guarded(-1, [&] { return mk::rtc::engineSendVideo(e, frame); });
}

int kitertc_send_data(kitertc_engine* e, const uint8_t* bytes, size_t length) {
  if (!e || (!bytes && length)) return KITERTC_ERR_ARGUMENTS;
  return guarded(-1, [&] { return mk::rtc::engineSendData(e, bytes, length); });
}

}  // extern "C"
