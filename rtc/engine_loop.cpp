// The engine thread: the thin shell around the pure components. It owns the socket, waits for a datagram, a
// wake-up or the next deadline, sorts datagrams by their first byte, feeds ICE and DTLS, and drains audio and
// the paced video onto the wire.
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "rtc/engine.h"

namespace mk::rtc {

namespace {

constexpr unsigned long kTimerSlackNs = 50'000;  // short waits must mean something

uint64_t monotonicUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1'000'000 + uint64_t(ts.tv_nsec) / 1000;
}

// SRTP and the selected address, for the senders on the engine thread.
class EngineTransport final : public RtpTransport {
 public:
  explicit EngineTransport(kitertc_engine* e) : e_(e) {}
  int protectRtp(uint8_t* packet, size_t length, size_t capacity) override {
    kitertc_srtp* srtp = e_->srtp.load(std::memory_order_acquire);
    if (!srtp) return -1;
    size_t n = length;
    return kitertc_srtp_protect(srtp, packet, &n, capacity) == 0 ? int(n) : -1;
  }
  long sendDatagram(const uint8_t* data, size_t length) override {
    const SocketAddress& to = e_->ice.selected();
    if (to.empty() || e_->socket_fd < 0) return -ENOTCONN;
    const ssize_t n = ::sendto(e_->socket_fd, data, length, 0, to.sa(), to.length);
    return n < 0 ? -long(errno) : long(n);
  }

 private:
  kitertc_engine* e_;
};

void sendTo(kitertc_engine* e, const uint8_t* data, size_t length, const SocketAddress& to) {
  if (to.empty()) return;
  [[maybe_unused]] ssize_t n = ::sendto(e->socket_fd, data, length, 0, to.sa(), to.length);
}

void flushDtls(kitertc_engine* e) {
  while (e->dtls->hasTransmit()) {
    auto d = e->dtls->frontTransmit();
    sendTo(e, d.data(), d.size(), e->ice.selected());
    e->dtls->popTransmit();
  }
}

void onDtlsConnected(kitertc_engine* e, DtlsSrtpKeys& keys) {
  kitertc_srtp_keying k{};
  std::memcpy(k.outbound, keys.outbound, 30);
  std::memcpy(k.inbound, keys.inbound, 30);
  k.outbound_length = k.inbound_length = 30;
  kitertc_srtp* srtp = kitertc_srtp_create(&k);
  std::memset(&k, 0, sizeof k);
  keys.wipe();
  if (!srtp) {
    engineDisconnect(e);
    return;
  }
  if (e->ice.lastSeenUs() == 0) e->ice.touch(monotonicUs());
  if (kitertc_srtp* old = e->srtp.exchange(srtp)) kitertc_srtp_destroy(old);
  e->dtls_connected.store(1);
  e->connected.store(1);
  e->ice.setConnected(true);
  if (!e->stop.load(std::memory_order_acquire) && e->config.on_connected) e->config.on_connected(e->config.user);
}

void handleDtlsResult(kitertc_engine* e, int rc, DtlsSrtpKeys& keys) {
  if (rc == kDtlsConnected) {
    onDtlsConnected(e, keys);
  } else if (rc == kDtlsAppData) {
    // Application data is SCTP; until the association exists it is read and let go. Reading also lets the
    // library answer a retransmitted final flight.
    uint8_t buf[1600];
    for (int n; (n = e->dtls->read(engineNowMs(), buf, sizeof buf)) != 0;) {
      if (n < 0) {
        engineDisconnect(e);
        break;
      }
    }
  } else if (rc < 0) {
    engineDisconnect(e);
  }
}

void drainIce(kitertc_engine* e) {
  IceTransmit t;
  while (e->ice.pollTransmit(&t)) sendTo(e, t.data, t.length, t.to);
  IceEvent ev;
  while (e->ice.pollEvent(&ev)) {
    switch (ev.type) {
      case IceEventType::kConnected:
        e->ice_connected.store(1);
        break;
      case IceEventType::kRtt:
        e->pacer.setRttMs(ev.rttMs);
        if (e->video_sender) {
          const uint16_t current = e->video_sender->withPacketizer([](const RtpPacketizer& p) { return p.playoutDelay; });
          e->video_sender->setPlayoutDelay(playoutDelayForRtt(ev.rttMs, current));
        }
        {
          std::lock_guard<std::mutex> g(e->stats_lock);
          e->stats.rtt_ms = ev.rttMs;
        }
        break;
      case IceEventType::kRttReset:
        e->pacer.setRttMs(0);
        break;
      case IceEventType::kDisconnect:
        engineDisconnect(e);
        break;
      case IceEventType::kSelected:
        break;
    }
  }
}

void handleDatagram(kitertc_engine* e, const uint8_t* data, size_t length, const SocketAddress& rawFrom) {
  if (e->tailnet_only.load(std::memory_order_acquire) && !kitertc_is_tailnet_address(rawFrom.sa())) return;
  SocketAddress from;
  if (!rawFrom.canonical(e->dual_stack, &from)) return;
  const uint8_t b = data[0];
  if (b <= 3) {
    e->ice.handleInput(monotonicUs(), data, length, from);
    drainIce(e);
  } else if (b >= 20 && b <= 63) {
    // DTLS only from the address ICE selected, also during the handshake.
    if (!e->ice_connected.load() || e->closed.load() || e->ice.selected().empty() || !(from == e->ice.selected()))
      return;
    DtlsSrtpKeys keys;
    handleDtlsResult(e, e->dtls->handleInput(engineNowMs(), {data, length}, keys), keys);
    flushDtls(e);
  }
  // RTP and RTCP from the browser (128..191) and anything else: not handled here.
}

}  // namespace

uint64_t engineNowMs() { return monotonicUs() / 1000; }

bool engineCreateMedia(kitertc_engine* e) {
  const auto& cert = e->identity->certificateDer();
  const auto& key = e->identity->privateKeyDer();
  e->dtls = DtlsEndpoint::create(DtlsIdentity::fromDer(cert, key));
  if (!e->dtls) return false;
  e->video_ring = std::make_unique<VideoRing>();
  e->history = std::make_unique<RetransmissionHistory>();
  e->video_sender = std::make_unique<RtpVideoSender>(
      *e->video_ring, [](void* user) { engineWake(static_cast<kitertc_engine*>(user)); }, e);
  e->audio_sender = std::make_unique<AudioSender>();
  return true;
}

bool engineStartMedia(kitertc_engine* e) {
  const kitertc_offer& o = e->offer;
  e->video_sender->configure(e->video_ssrc, o.video_payload_type, o.playout_delay_id, o.twcc_id, e->config.mtu);
  e->audio_sender->configure(e->audio_ssrc, o.opus_payload_type);
  return e->dtls->start(true, e->expected_fingerprint) == 0;
}

int engineStartThread(kitertc_engine* e) {
  try {
    e->thread = std::thread(engineThreadMain, e);
  } catch (...) {
    return -1;
  }
  e->thread_started = true;
  return 0;
}

void engineRequestKeyframe(kitertc_engine* e) {
  if (!e->config.on_keyframe_request || e->stop.load(std::memory_order_acquire)) return;
  uint64_t now = engineNowMs();
  if (now == 0) now = 1;
  uint64_t last = e->last_keyframe_request_ms.load(std::memory_order_acquire);
  for (;;) {
    if (last != 0 && (now < last || now - last < 300)) return;
    if (e->last_keyframe_request_ms.compare_exchange_weak(last, now)) break;
  }
  e->config.on_keyframe_request(e->config.user);
}

int engineSendVideo(kitertc_engine* e, const kitertc_video_frame* frame) {
  if (!e->connected.load(std::memory_order_acquire) || !e->video_enabled.load(std::memory_order_acquire) ||
      !e->srtp.load(std::memory_order_acquire))
    return 0;
  VideoFrameView f;
  f.hevc = frame->codec == KITERTC_CODEC_HEVC;
  f.data = frame->data;
  f.length = size_t(frame->length);
  f.lengthPrefixed = frame->length_prefixed != 0;
  f.rtpTimestamp = frame->rtp_timestamp;
  f.keyframe = frame->keyframe != 0;
  if (frame->vps) f.parameterSets.vps = {frame->vps, size_t(frame->vps_length)};
  if (frame->sps) f.parameterSets.sps = {frame->sps, size_t(frame->sps_length)};
  if (frame->pps) f.parameterSets.pps = {frame->pps, size_t(frame->pps_length)};
  const auto r = e->video_sender->send(f, engineNowMs());
  if (r.committed > 0) {
    if (r.packets > 0) {
      std::lock_guard<std::mutex> g(e->stats_lock);
      ++e->stats.frames_sent;
      if (f.keyframe) ++e->stats.key_frames_sent;
    }
    engineWake(e);
  }
  if (r.packets < 0 && r.ringFull) {
    {
      std::lock_guard<std::mutex> g(e->stats_lock);
      e->stats.video_packets_dropped += 1;
    }
    engineRequestKeyframe(e);
  }
  return r.packets < 0 ? -2 : r.packets;
}

int engineSendAudio(kitertc_engine* e, const uint8_t* bytes, size_t length, uint32_t rtpTimestamp) {
  if (!e->connected.load(std::memory_order_acquire) || !e->audio_enabled.load(std::memory_order_acquire)) return 0;
  const int rc = e->audio_sender->enqueue(bytes, length, rtpTimestamp);
  if (rc == 0) engineWake(e);
  return rc;
}

void engineThreadMain(kitertc_engine* e) {
  prctl(PR_SET_TIMERSLACK, kTimerSlackNs, 0, 0, 0);
  { std::lock_guard<std::mutex> g(e->packetizer_lock); }  // the creator has stored the thread handle
  EngineTransport transport(e);
  int pacerResult = VideoPacer::kIdle;
  uint64_t lastDtlsStepMs = 0;
  uint8_t buf[2048];
  while (!e->stop.load(std::memory_order_acquire)) {
    // 1. Wait: a microsecond wait while the pacer waits for budget, else a few milliseconds.
    timespec timeout{0, 15'000'000};
    const uint32_t waitUs = e->pacer.requestedWaitUs();
    if (pacerResult == VideoPacer::kWaitForBudget && waitUs >= 1 && waitUs < 15000)
      timeout.tv_nsec = long(waitUs) * 1000;
    else if (pacerResult == VideoPacer::kWaitForBudget)
      timeout.tv_nsec = 1'000'000;
    else if (pacerResult == VideoPacer::kNoBufferSpace)
      timeout.tv_nsec = 2'000'000;
    pollfd fds[2] = {{e->socket_fd, short(POLLIN | (pacerResult == VideoPacer::kWouldBlock ? POLLOUT : 0)), 0},
                     {e->wake_fds[0], POLLIN, 0}};
    if (::ppoll(fds, 2, &timeout, nullptr) < 0 && errno != EINTR) break;
    // 2. The wake pipe.
    if (fds[1].revents & POLLIN) {
      uint8_t junk[64];
      while (::read(e->wake_fds[0], junk, sizeof junk) > 0) {
      }
    }
    // 3. Datagrams.
    if (fds[0].revents & POLLIN) {
      while (!e->stop.load(std::memory_order_acquire)) {
        SocketAddress from;
        from.length = sizeof from.storage;
        const ssize_t n = ::recvfrom(e->socket_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from.storage),
                                     &from.length);
        if (n <= 0) break;
        handleDatagram(e, buf, size_t(n), from);
      }
    }
    if (e->stop.load(std::memory_order_acquire)) break;
    const uint64_t nowUs = monotonicUs(), nowMs = nowUs / 1000;
    const bool canSend = !e->ice.selected().empty() && e->connected.load(std::memory_order_acquire);
    kitertc_srtp* srtp = e->srtp.load(std::memory_order_acquire);
    // 6. Audio.
    const uint8_t audioPt = uint8_t(e->audio_payload_type.load(std::memory_order_acquire));
    const auto a = e->audio_sender->drain(nowMs, canSend && srtp, audioPt, transport);
    // 8. Paced video. Changed limits first: until a rate controller runs, the target is the start value
    // for the bounds.
    if (e->limits_changed.exchange(0)) {
      const uint32_t target = initialTargetBitrate(e->min_bitrate.load(), e->max_bitrate.load());
      const uint32_t before = e->target_bitrate.exchange(target);
      {
        std::lock_guard<std::mutex> g(e->stats_lock);
        e->stats.available_bitrate_bps = e->stats.target_bitrate_bps = target;
      }
      if (target != before && e->config.on_target_bitrate && !e->stop.load(std::memory_order_acquire))
        e->config.on_target_bitrate(e->config.user, target);
    }
    PacerRateState rate;
    rate.targetBps = e->target_bitrate.load(std::memory_order_acquire);
    const auto v = e->pacer.drain(nowUs, canSend, srtp != nullptr, rate, *e->video_ring, *e->history,
                                  e->transport_sequence, transport, nullptr);
    pacerResult = v.result;
    if (a.packets || v.packetsSent || v.dropped) {
      std::lock_guard<std::mutex> g(e->stats_lock);
      e->stats.audio_packets_sent += a.packets;
      e->stats.audio_bytes_sent += a.bytes;
      e->stats.packets_sent += v.packetsSent;
      e->stats.bytes_sent += v.bytesSent;
      e->stats.video_packets_dropped += v.dropped;
    }
    if (v.keyframeRequest) engineRequestKeyframe(e);
    // 9. ICE checks and consent; the agent keeps its own intervals.
    if (nowUs >= e->ice.nextTimeoutUs()) {
      e->ice.handleTimeout(nowUs);
      drainIce(e);
    }
    // 10. The DTLS retransmission timer.
    if (e->ice_connected.load() && !e->ice.selected().empty() && !e->dtls_connected.load() && !e->closed.load() &&
        nowMs - lastDtlsStepMs > 24) {
      DtlsSrtpKeys keys;
      handleDtlsResult(e, e->dtls->handleTimeout(nowMs, keys), keys);
      flushDtls(e);
      lastDtlsStepMs = nowMs;
    }
  }
  if (e->free_on_exit.load()) {
    // Destroyed from one of its own callbacks: release what destroy would have.
    if (kitertc_srtp* s = e->srtp.exchange(nullptr)) kitertc_srtp_destroy(s);
    if (e->socket_fd >= 0) ::close(e->socket_fd);
    if (e->wake_fds[0] >= 0) ::close(e->wake_fds[0]);
    if (e->wake_fds[1] >= 0) ::close(e->wake_fds[1]);
    delete e;
  }
}

}  // namespace mk::rtc
