// The engine thread: the thin shell around the pure components. It owns the socket, waits for a datagram, a
// wake-up or the next deadline, sorts datagrams by their first byte, feeds ICE, DTLS, SCTP and RTCP, drains
// audio and the paced video onto the wire, answers NACKs with retransmissions and sends sender reports.
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "rtc/engine.h"
#include "rtc/nack_responder.h"

namespace mk::rtc {

// Every packet the rate controller reports lost is still in its history; the retransmission history must
// still know which packet that transport-wide number carried.
static_assert(RetransmissionHistory::kTransportEntries >= kRateHistory);

namespace {

constexpr unsigned long kTimerSlackNs = 50'000;  // short waits must mean something
// Our end of a session waits this long at most for the browser: the data queued before it went out and was
// acknowledged, the SHUTDOWN exchange. After it the association is aborted.
constexpr uint64_t kCloseDeadlineMs = 250;
// A browser that sent nothing for this long is not waited for at all (ABORT and close_notify at once).
constexpr uint64_t kSilentPeerUs = 3'000'000;

uint64_t monotonicUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1'000'000 + uint64_t(ts.tv_nsec) / 1000;
}

uint64_t wallUs() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return uint64_t(ts.tv_sec) * 1'000'000 + uint64_t(ts.tv_nsec) / 1000;
}

// SRTP and the selected address, for the senders on the engine thread.
class EngineTransport : public RtpTransport {
 public:
  explicit EngineTransport(kitertc_engine* e) : e_(e) {}
  int protectRtp(uint8_t* packet, size_t length, size_t capacity) override {
    SrtpSession* srtp = e_->srtp.load(std::memory_order_acquire);
    if (!srtp) return -1;
    size_t n = length;
    return srtpProtect(srtp, packet, &n, capacity) == 0 ? int(n) : -1;
  }
  long sendDatagram(const uint8_t* data, size_t length) override {
    const SocketAddress& to = e_->ice.selected();
    if (to.empty() || e_->socket_fd < 0) return -ENOTCONN;
    const ssize_t n = ::sendto(e_->socket_fd, data, length, 0, to.sa(), to.length);
    return n < 0 ? -long(errno) : long(n);
  }

 protected:
  kitertc_engine* e_;
};

// Video (first sends and retransmissions) also passes the tests' loss hook.
class VideoTransport final : public EngineTransport {
 public:
  using EngineTransport::EngineTransport;
  long sendDatagram(const uint8_t* data, size_t length) override {
    const uint32_t every = e_->test_drop_every.load(std::memory_order_relaxed);
    if (every != 0 && ++e_->test_drop_counter % every == 0) return long(length);
    return EngineTransport::sendDatagram(data, length);
  }
};

PacerRateState pacerRateState(const RateController& rc) {
  PacerRateState r;
  r.targetBps = rc.target_bps;
  r.overuseOrDecrease = rateOveruseOrDecrease(&rc);
  r.recentlyDecreased = rc.recently_decreased;
  r.lastDecreaseUs = rc.last_decrease_us;
  r.queueingDelayMs = rc.queue_delay_ms;
  r.lossRate = rc.loss_rate;
  return r;
}

// Every packet the pacer stamps with a transport-wide number goes into the controller's history.
class RateObserver final : public PacerPacketObserver {
 public:
  explicit RateObserver(RateController& rc) : rc_(rc) {}
  void onPacketSent(uint16_t transportSequence, uint64_t nowUs, size_t bytes, bool retransmission) override {
    rateOnPacketSent(&rc_, transportSequence, nowUs, bytes, retransmission);
  }

 private:
  RateController& rc_;
};

// NACK answering over the retransmission history, the RTX builder, SRTP, the socket and the pacer's bucket.
class EngineNackPort final : public NackPort {
 public:
  EngineNackPort(kitertc_engine* e, RtpTransport& transport) : e_(e), transport_(transport) {}
  double refillBudget(uint64_t nowUs) override {
    depth_ = e_->pacer.refill(nowUs, pacerRateState(e_->rate)).depthBytes;
    return e_->pacer.budget();
  }
  void spendBudget(double bytes) override { e_->pacer.spend(bytes, depth_); }
  bool lookup(uint16_t sequence, uint64_t* firstSentMs, uint64_t* lastRetransmitMs, bool* transportWide) override {
    const HistoryEntry* h = e_->history->find(sequence);
    if (!h) return false;
    *firstSentMs = h->firstSentMs;
    *lastRetransmitMs = h->lastRetransmitMs;
    *transportWide = h->twccOffset > 15 && size_t(h->twccOffset) + 2 <= h->headerLength;
    return true;
  }
  long sendRtx(uint16_t sequence, uint16_t rtxSequence, const uint16_t* transportSequence) override {
    const HistoryEntry* h = e_->history->find(sequence);
    if (!h) return -1;
    const int n = buildRtx(h->packet, h->headerLength, h->payloadLength, e_->offer.rtx_payload_type, e_->rtx_ssrc,
                           rtxSequence, transportSequence ? h->twccOffset : 0,
                           transportSequence ? *transportSequence : 0, packet_, sizeof packet_ - 10);
    if (n < 0) return -1;
    const int protectedLength = transport_.protectRtp(packet_, size_t(n), sizeof packet_);
    if (protectedLength < 1) return -1;
    for (;;) {
      const long rc = transport_.sendDatagram(packet_, size_t(protectedLength));
      if (rc == -EINTR) continue;
      if (rc > 0) e_->history->noteTransmission(sequence, transportSequence);
      return rc < 0 ? 0 : rc;
    }
  }
  void markRetransmitted(uint16_t sequence, uint64_t nowMs) override {
    if (HistoryEntry* h = e_->history->find(sequence)) h->lastRetransmitMs = nowMs;
  }

 private:
  kitertc_engine* e_;
  RtpTransport& transport_;
  double depth_ = 0;
  uint8_t packet_[1500];
};

// Publishes the controller's target; on_target_bitrate when `report` says it changed.
void publishTarget(kitertc_engine* e, bool report, uint32_t target) {
  e->target_bitrate.store(e->rate.target_bps);
  {
    std::lock_guard<std::mutex> g(e->stats_lock);
    e->stats.available_bitrate_bps = e->stats.target_bitrate_bps = e->rate.target_bps;
  }
  if (report && e->config.on_target_bitrate && !e->stop.load(std::memory_order_acquire))
    e->config.on_target_bitrate(e->config.user, target);
}

void applyPlayoutDelay(kitertc_engine* e, double rttMs) {
  if (e->video_sender) {
    const uint16_t current = e->video_sender->withPacketizer([](const RtpPacketizer& p) { return p.playoutDelay; });
    e->video_sender->setPlayoutDelay(playoutDelayForRtt(rttMs, current));
  }
}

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
  SrtpKeying k{};
  std::memcpy(k.outbound, keys.outbound, 30);
  std::memcpy(k.inbound, keys.inbound, 30);
  k.outbound_length = k.inbound_length = 30;
  SrtpSession* srtp = srtpCreate(&k);
  std::memset(&k, 0, sizeof k);
  keys.wipe();
  if (!srtp) {
    engineDisconnect(e);
    return;
  }
  if (e->ice.lastSeenUs() == 0) e->ice.touch(monotonicUs());
  if (SrtpSession* old = e->srtp.exchange(srtp)) srtpDestroy(old);
  e->dtls_connected.store(1);
  e->connected.store(1);
  e->ice.setConnected(true);
  if (e->sctp) sctpStart(e->sctp, engineNowMs());
  if (rateOnRtt(&e->rate, e->last_ice_rtt_ms) == 1) publishTarget(e, true, e->rate.target_bps);
  if (!e->stop.load(std::memory_order_acquire) && e->config.on_connected) e->config.on_connected(e->config.user);
}

// Application data: SCTP packets, each read into a 1600-byte buffer.
void readApplicationData(kitertc_engine* e) {
  uint8_t buf[1600];
  for (int n; (n = e->dtls->read(engineNowMs(), buf, sizeof buf)) != 0;) {
    if (n < 0) {
      engineDisconnect(e);
      return;
    }
    if (e->sctp) sctpInput(e->sctp, buf, size_t(n), engineNowMs());
  }
}

void handleDtlsResult(kitertc_engine* e, int rc, DtlsSrtpKeys& keys) {
  if (rc == kDtlsConnected) {
    onDtlsConnected(e, keys);
  } else if (rc == kDtlsAppData) {
    // Without an association the data is read and let go; reading also lets the library answer a
    // retransmitted final flight.
    readApplicationData(e);
  } else if (rc < 0) {
    engineDisconnect(e);
  }
}

void drainIce(kitertc_engine* e) {
  IceTransmit t;
  while (e->ice.pollTransmit(&t)) sendTo(e, t.data, t.length, t.to);
  engineApplyIceEvents(e);
}

void rtcpInput(kitertc_engine* e, uint8_t* data, size_t length, NackPort& port) {
  SrtpSession* srtp = e->srtp.load(std::memory_order_acquire);
  if (!srtp) return;
  size_t n = length;
  if (srtcpUnprotect(srtp, data, &n) != 0) return;
  const uint64_t nowUs = monotonicUs(), nowMs = nowUs / 1000;
  RtcpResult r;
  parseRtcp(data, n, e->video_ssrc, wallUs(), &e->fir, &r);
  if (r.report_seen || r.pli_seen || r.fir_seen || r.nack_seen) {
    std::lock_guard<std::mutex> g(e->stats_lock);
    if (r.report_seen) ++e->stats.receiver_reports_received;
    if (r.pli_seen) ++e->stats.pli_count;
    if (r.fir_seen) ++e->stats.fir_count;
    if (r.nack_seen) ++e->stats.nack_count;
  }
  if (r.rtt_ms > 0) engineReportRtt(e, nowUs, r.rtt_ms);
  const bool canRetransmit = e->offer.rtx_payload_type != 0 && !e->ice.selected().empty() &&
                             e->connected.load(std::memory_order_acquire);
  auto countRetransmissions = [e](const NackOutcome& out) {
    if (out.packets == 0) return;
    std::lock_guard<std::mutex> g(e->stats_lock);
    e->stats.retransmitted_packets_sent += out.packets;
    e->stats.retransmitted_bytes_sent += out.bytes;
    e->stats.packets_sent += out.packets;
    e->stats.bytes_sent += out.bytes;
  };
  if (r.nack_count > 0 && canRetransmit) {
    const NackOutcome out = answerNacks(r.nacks, r.nack_count, nowMs, nowUs, e->pacer.rttMs(), &e->rate,
                                        e->rtx_sequence, e->transport_sequence, port);
    countRetransmissions(out);
    if (out.missing) engineRequestKeyframe(e);
  }
  if (r.twcc_length >= 20 && r.twcc_offset + r.twcc_length <= n) {
    uint32_t target = 0;
    const int rc = rateOnFeedback(&e->rate, data + r.twcc_offset, r.twcc_length, nowUs, &target);
    if (rc >= 0) publishTarget(e, rc == 1, target);
    // Transmissions the feedback found lost go again at once: a lost retransmission, or a packet whose NACK
    // was lost, would otherwise wait for the browser's next request.
    if (rc >= 0 && canRetransmit && e->rate.newly_lost_count > 0) {
      uint16_t lost[kRateLostReport];
      int count = 0;
      for (int i = 0; i < e->rate.newly_lost_count; ++i)
        if (const HistoryEntry* h = e->history->findLatestTransmission(e->rate.newly_lost[i])) lost[count++] = h->sequence;
      countRetransmissions(repairReportedLosses(lost, count, nowMs, nowUs, e->pacer.rttMs(), &e->rate,
                                                e->rtx_sequence, e->transport_sequence, port));
    }
  }
  if (r.pli_seen || r.fir_seen) engineRequestKeyframe(e);
}

// Sender reports for the streams that have sent something: how many went out.
int sendSenderReports(kitertc_engine* e) {
  SrtpSession* srtp = e->srtp.load(std::memory_order_acquire);
  if (!e->connected.load(std::memory_order_acquire) || e->ice.selected().empty() || !srtp) return 0;
  const uint64_t nowMs = engineNowMs();
  int sent = 0;
  auto send = [&](const RtcpSenderStream& stream, uint32_t clockRate) {
    uint8_t packet[128];
    if (buildSenderReport(&stream, clockRate, wallUs(), nowMs, packet, sizeof packet) != 28) return;
    size_t n = 28;
    if (srtcpProtect(srtp, packet, &n, sizeof packet) != 0) return;
    sendTo(e, packet, n, e->ice.selected());
    ++sent;
    std::lock_guard<std::mutex> g(e->stats_lock);
    ++e->stats.rtcp_packets_sent;
  };
  auto fill = [](const RtpPacketizer& p) {
    RtcpSenderStream s{};
    s.ssrc = p.ssrc;
    s.packet_count = p.packetCount;
    s.octet_count = p.octetCount;
    s.last_rtp_timestamp = p.lastRtpTimestamp;
    s.last_packet_ms = p.lastPacketMs;
    return s;
  };
  const RtcpSenderStream video = e->video_sender->withPacketizer(fill);
  if (video.packet_count > 0) send(video, 90000);
  const RtcpSenderStream audio = fill(e->audio_sender->packetizer());
  if (audio.packet_count > 0) send(audio, 48000);
  return sent;
}

void handleDatagram(kitertc_engine* e, uint8_t* data, size_t length, const SocketAddress& rawFrom, NackPort& port) {
  if (e->tailnet_only.load(std::memory_order_acquire) && !isTailnetAddress(rawFrom.sa())) return;
  SocketAddress from;
  if (!rawFrom.canonical(e->dual_stack, &from)) return;
  if (!e->ice.selected().empty() && from == e->ice.selected()) e->last_peer_datagram_us = monotonicUs();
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
  } else if (b >= 128 && b <= 191 && length >= 2 && (data[1] & 0xE0) == 0xC0) {
    rtcpInput(e, data, length, port);
  }
  // RTP from the browser (the host receives no media) and anything else: dropped.
}

}  // namespace

uint64_t engineNowMs() { return monotonicUs() / 1000; }

void engineIceRtt(kitertc_engine* e, double rttMs) {
  e->last_ice_rtt_ms = rttMs;
  bool unknown;
  {
    std::lock_guard<std::mutex> g(e->stats_lock);
    unknown = !(e->stats.rtt_ms > 0);
    if (unknown) e->stats.rtt_ms = rttMs;
  }
  if (unknown) e->pacer.setRttMs(rttMs);
  applyPlayoutDelay(e, rttMs);
  if (e->connected.load(std::memory_order_acquire) && rateOnRtt(&e->rate, rttMs) == 1)
    publishTarget(e, true, e->rate.target_bps);
}

void engineReportRtt(kitertc_engine* e, uint64_t nowUs, double rttMs) {
  {
    std::lock_guard<std::mutex> g(e->stats_lock);
    e->stats.rtt_ms = rttMs;
  }
  e->pacer.setRttMs(rttMs);
  applyPlayoutDelay(e, rttMs);
  rateTrackRtt(&e->rate, nowUs, rttMs);
}

void engineRttReset(kitertc_engine* e) {
  e->last_ice_rtt_ms = 0;
  {
    std::lock_guard<std::mutex> g(e->stats_lock);
    e->stats.rtt_ms = 0;
  }
  e->pacer.setRttMs(0);
}

void engineApplyIceEvents(kitertc_engine* e) {
  IceEvent ev;
  while (e->ice.pollEvent(&ev)) {
    switch (ev.type) {
      case IceEventType::kConnected:
        e->ice_connected.store(1);
        break;
      case IceEventType::kRtt:
        engineIceRtt(e, ev.rttMs);
        break;
      case IceEventType::kRttReset:
        engineRttReset(e);
        break;
      case IceEventType::kDisconnect:
        engineDisconnect(e);
        break;
      case IceEventType::kSelected:
        break;
    }
  }
}

void engineApplyLimits(kitertc_engine* e) {
  const uint32_t before = e->rate.target_bps;
  rateSetLimits(&e->rate, e->min_bitrate.load(), e->max_bitrate.load());
  const bool changed = e->rate.target_bps != before;
  // What the encoder was told is what later reports are measured against.
  if (changed) rateNoteReported(&e->rate, e->rate.target_bps);
  publishTarget(e, changed, e->rate.target_bps);
}

void engineSetTestVideoDrop(kitertc_engine* e, uint32_t everyNth) { e->test_drop_every.store(everyNth); }

int engineSctpSend(void* user, const uint8_t* bytes, size_t length) {
  auto* e = static_cast<kitertc_engine*>(user);
  if (!e->dtls_connected.load(std::memory_order_acquire)) return -1;
  const int rc = e->dtls->write(engineNowMs(), bytes, length);
  flushDtls(e);
  return rc < 0 ? -1 : rc;
}

void engineChannelOpen(void* user, const char* label) {
  auto* e = static_cast<kitertc_engine*>(user);
  if (e->config.on_channel_open && !e->stop.load(std::memory_order_acquire))
    e->config.on_channel_open(e->config.user, label);
}

void engineChannelMessage(void* user, const uint8_t* bytes, size_t length) {
  auto* e = static_cast<kitertc_engine*>(user);
  if (e->config.on_channel_message && !e->stop.load(std::memory_order_acquire))
    e->config.on_channel_message(e->config.user, bytes, length);
}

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
  const SdpOffer& o = e->offer;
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
  return r.packets < 0 ? KITERTC_ERR_PACKETIZE : r.packets;
}

int engineSendAudio(kitertc_engine* e, const uint8_t* bytes, size_t length, uint32_t rtpTimestamp) {
  if (!e->connected.load(std::memory_order_acquire) || !e->audio_enabled.load(std::memory_order_acquire)) return 0;
  const int rc = e->audio_sender->enqueue(bytes, length, rtpTimestamp);
  if (rc == 0) engineWake(e);
  return rc;
}

namespace {

// How long the loop may sleep: a microsecond wait while the pacer waits for budget, else a few
// milliseconds, shortened to the association's next deadline.
long loopTimeoutNs(kitertc_engine* e, int pacerResult) {
  long timeoutNs = 15'000'000;
  const uint32_t waitUs = e->pacer.requestedWaitUs();
  if (pacerResult == VideoPacer::kWaitForBudget && waitUs >= 1 && waitUs < 15000)
    timeoutNs = long(waitUs) * 1000;
  else if (pacerResult == VideoPacer::kWaitForBudget)
    timeoutNs = 1'000'000;
  else if (pacerResult == VideoPacer::kNoBufferSpace)
    timeoutNs = 2'000'000;
  if (e->sctp && e->dtls_connected.load(std::memory_order_acquire)) {
    const uint64_t deadline = sctpNextDeadline(e->sctp), nowMs = engineNowMs();
    if (deadline != UINT64_MAX) {
      const long untilNs = deadline <= nowMs ? 0 : long(std::min<uint64_t>(deadline - nowMs, 15)) * 1'000'000;
      if (untilNs < timeoutNs) timeoutNs = untilNs;
    }
  }
  return timeoutNs;
}

void drainWakePipe(kitertc_engine* e) {
  uint8_t junk[64];
  while (::read(e->wake_fds[0], junk, sizeof junk) > 0) {
  }
}

// Everything waiting on the socket; while the session runs, only until destroy sets stop.
void readDatagrams(kitertc_engine* e, uint8_t* buf, size_t capacity, EngineNackPort& nackPort, bool closing = false) {
  while (closing || !e->stop.load(std::memory_order_acquire)) {
    SocketAddress from;
    from.length = sizeof from.storage;
    const ssize_t n =
        ::recvfrom(e->socket_fd, buf, capacity, 0, reinterpret_cast<sockaddr*>(&from.storage), &from.length);
    if (n <= 0) break;
    handleDatagram(e, buf, size_t(n), from, nackPort);
  }
}

// A DTLS record that could not leave yet, datagrams DTLS still holds, then the association's timers (which
// also move queued messages onto the wire).
void serviceAssociation(kitertc_engine* e, uint64_t nowMs) {
  if (!e->sctp || !e->dtls_connected.load(std::memory_order_acquire)) return;
  const int flushed = e->dtls->flush(nowMs);
  flushDtls(e);
  if (flushed < 0) {
    engineDisconnect(e);
    return;
  }
  if (flushed == 1 && e->dtls->hasQueuedInput()) readApplicationData(e);
  if (e->dtls_connected.load(std::memory_order_acquire)) sctpTimers(e->sctp, nowMs);
}

void countSent(kitertc_engine* e, const AudioSender::Drained& a, const VideoPacer::Outcome& v) {
  if (!a.packets && !v.packetsSent && !v.dropped) return;
  std::lock_guard<std::mutex> g(e->stats_lock);
  e->stats.audio_packets_sent += a.packets;
  e->stats.audio_bytes_sent += a.bytes;
  e->stats.packets_sent += v.packetsSent;
  e->stats.bytes_sent += v.bytesSent;
  e->stats.video_packets_dropped += v.dropped;
}

// ICE checks and consent; the agent keeps its own intervals.
void runIceTimers(kitertc_engine* e, uint64_t nowUs) {
  if (nowUs < e->ice.nextTimeoutUs()) return;
  e->ice.handleTimeout(nowUs);
  drainIce(e);
}

// The handshake's retransmission timer, while ICE has a pair and DTLS is not up yet.
void stepDtlsRetransmission(kitertc_engine* e, uint64_t nowMs, uint64_t& lastStepMs) {
  if (!e->ice_connected.load() || e->ice.selected().empty() || e->dtls_connected.load() || e->closed.load() ||
      nowMs - lastStepMs <= 24)
    return;
  DtlsSrtpKeys keys;
  handleDtlsResult(e, e->dtls->handleTimeout(nowMs, keys), keys);
  flushDtls(e);
  lastStepMs = nowMs;
}

// Sender reports, at most every 500 ms; the first as soon as there is something to report.
void sendSenderReportsWhenDue(kitertc_engine* e, uint64_t nowMs) {
  if (e->last_sender_report_ms != 0 && nowMs - e->last_sender_report_ms < 500) return;
  const bool remembered = e->last_sender_report_ms != 0;
  if (sendSenderReports(e) > 0 || remembered) e->last_sender_report_ms = nowMs;
}

// Our end of the session, once destroy has stopped the loop: the association shuts down after what its queues
// hold has been acknowledged (or is aborted at the deadline), then DTLS sends close_notify. The callbacks stay
// silent throughout (stop is set).
void closeSession(kitertc_engine* e, EngineNackPort& nackPort, uint8_t* buf, size_t capacity) {
  if (!e->dtls_connected.load() || e->closed.load() || e->ice.selected().empty()) return;
  uint64_t nowMs = engineNowMs();
  const bool silent = monotonicUs() - e->last_peer_datagram_us > kSilentPeerUs;
  const uint64_t deadline = nowMs + (silent ? 0 : kCloseDeadlineMs);
  if (e->sctp) {
    sctpShutdown(e->sctp, nowMs);
    while (!e->sctp->closed() && nowMs < deadline && e->dtls_connected.load() && !e->closed.load()) {
      const uint64_t until = std::min(deadline, std::max(sctpNextDeadline(e->sctp), nowMs));
      timespec timeout{0, long(std::min<uint64_t>(until - nowMs, 15)) * 1'000'000};
      pollfd fds[2] = {{e->socket_fd, POLLIN, 0}, {e->wake_fds[0], POLLIN, 0}};
      if (::ppoll(fds, 2, &timeout, nullptr) < 0 && errno != EINTR) break;
      if (fds[1].revents & POLLIN) drainWakePipe(e);
      if (fds[0].revents & POLLIN) readDatagrams(e, buf, capacity, nackPort, true);
      nowMs = engineNowMs();
      serviceAssociation(e, nowMs);
    }
    if (!e->sctp->closed() && e->dtls_connected.load()) sctpAbort(e->sctp);
  }
  if (e->dtls_connected.load() && e->dtls->closeNotify(nowMs) == 0) flushDtls(e);
}

}  // namespace

void engineThreadMain(kitertc_engine* e) {
  prctl(PR_SET_TIMERSLACK, kTimerSlackNs, 0, 0, 0);
  { std::lock_guard<std::mutex> g(e->packetizer_lock); }  // the creator has stored the thread handle
  EngineTransport transport(e);
  VideoTransport videoTransport(e);
  RateObserver rateObserver(e->rate);
  EngineNackPort nackPort(e, videoTransport);
  int pacerResult = VideoPacer::kIdle;
  uint64_t lastDtlsStepMs = 0;
  uint8_t buf[2048];
  while (!e->stop.load(std::memory_order_acquire)) {
    timespec timeout{0, loopTimeoutNs(e, pacerResult)};
    pollfd fds[2] = {{e->socket_fd, short(POLLIN | (pacerResult == VideoPacer::kWouldBlock ? POLLOUT : 0)), 0},
                     {e->wake_fds[0], POLLIN, 0}};
    if (::ppoll(fds, 2, &timeout, nullptr) < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) drainWakePipe(e);
    if (fds[0].revents & POLLIN) readDatagrams(e, buf, sizeof buf, nackPort);
    if (e->stop.load(std::memory_order_acquire)) break;
    const uint64_t nowUs = monotonicUs(), nowMs = nowUs / 1000;
    const bool canSend = !e->ice.selected().empty() && e->connected.load(std::memory_order_acquire);
    SrtpSession* srtp = e->srtp.load(std::memory_order_acquire);
    const uint8_t audioPt = uint8_t(e->audio_payload_type.load(std::memory_order_acquire));
    const auto a = e->audio_sender->drain(nowMs, canSend && srtp, audioPt, transport);
    serviceAssociation(e, nowMs);
    // Paced video; changed limits first.
    if (e->limits_changed.exchange(0)) engineApplyLimits(e);
    const PacerRateState rate = pacerRateState(e->rate);
    const auto v = e->pacer.drain(nowUs, canSend, srtp != nullptr, rate, *e->video_ring, *e->history,
                                  e->transport_sequence, videoTransport, &rateObserver);
    pacerResult = v.result;
    countSent(e, a, v);
    if (v.keyframeRequest) engineRequestKeyframe(e);
    runIceTimers(e, nowUs);
    stepDtlsRetransmission(e, nowMs, lastDtlsStepMs);
    if (e->stop.load(std::memory_order_acquire)) break;
    sendSenderReportsWhenDue(e, nowMs);
  }
  if (e->stop.load(std::memory_order_acquire)) closeSession(e, nackPort, buf, sizeof buf);
  // Destroyed from one of its own callbacks: release what destroy would have.
  if (e->free_on_exit.load()) engineFree(e);
}

}  // namespace mk::rtc
