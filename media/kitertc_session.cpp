/*
 * Connects one viewer session to a KiteRTC engine: engine events come in through static callbacks,
 * and encoded video, audio and data-channel bytes go out through C calls on the engine handle.
 * Each callback turns its user pointer into a strong session reference through the box, then
 * either posts a job to the main actor or, for keyframe and bitrate requests, calls the encoder
 * directly. Negotiation must finish before settings, audio renegotiation or the connected report
 * take effect. Teardown takes the engine handle from audio, encoder and statistics reads, then
 * frees the engine, which the box must outlive.
 */
#include "media/kitertc_session.h"

#include <asio/post.hpp>

#include <algorithm>
#include <climits>
#include <cstring>
#include <span>

#include "media/offer_negotiation.h"
#include "sys/errors.h"
#include "sys/log.h"
#include "sys/utf8.h"

namespace mk {

namespace {

constexpr const char* kLogCategory = "KiteRTC";

// Set while an engine callback runs on this thread. A session whose last reference goes inside a callback is
// destroyed on the engine's own thread, which cannot stop and free the engine it runs on; its engine is then
// freed on the main actor instead.
thread_local int engineCallbackDepth = 0;

// A count, not a flag: a callback raised inside another takes it from 1 to 2 and back to 1, so the
// outer one still counts as running.
struct EngineCallbackScope {
  EngineCallbackScope() { ++engineCallbackDepth; }
  ~EngineCallbackScope() { --engineCallbackDepth; }
};

std::shared_ptr<KiteRTCSession> sessionOf(void* user) {
  if (!user) return nullptr;
  return static_cast<KiteRTCCallbackBox*>(user)->session();
}

// NUL-terminated copies of the host addresses for the engine. An address with a NUL inside cannot be handed
// over whole and is left out.
struct HostAddressList {
  std::vector<std::string> copies;
  std::vector<const char*> pointers;
  explicit HostAddressList(const std::vector<std::string>& addresses) {
    copies.reserve(addresses.size());
    for (const std::string& a : addresses)
      if (a.find('\0') == std::string::npos) copies.push_back(a);
    // Pointers are taken only once the copies are final, because a string that moves can change
    // its c_str() address. They point into this object, so it has to outlive the engine call that
    // reads them.
    for (const std::string& c : copies) pointers.push_back(c.c_str());
  }
};

int clampToInt(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); }

}  // namespace

std::shared_ptr<KiteRTCSession> KiteRTCCallbackBox::session() {
  std::lock_guard lock(lock_);
  return session_.lock();
}

void KiteRTCCallbackBox::detach() {
  std::lock_guard lock(lock_);
  session_.reset();
}

KiteRTCSession::KiteRTCSession(bool useSystemAudioCapture, KiteRTCDependencies deps)
    : useSystemAudioCapture_(useSystemAudioCapture),
      clock_(deps.clock ? *deps.clock : Clock::steady()),
      pacer_(deps.pacer ? *deps.pacer : HTTPTransferPacer::shared()),
      mainExecutor_(deps.mainExecutor ? *deps.mainExecutor : MainActor::executor()),
      hevcSupported_(deps.hevcSupported ? *deps.hevcSupported : hevcEncodingSupported()),
      encoder_(VideoEncoderSession::create(clock_, std::move(deps.encoderFactory))),
      systemAudio_(SystemAudio::make(clock_, useSystemAudioCapture, std::move(deps.audioTapFactory))),
      activity_(std::make_shared<LivenessActivity>()) {}

// Built in two steps because the box needs a weak reference, which exists only once a shared_ptr
// owns the session. The engine follows, then the paths that send through it, and the pacer
// registration comes last, so a failed creation leaves nothing to unregister.
std::shared_ptr<KiteRTCSession> KiteRTCSession::create(bool useSystemAudioCapture, KiteRTCDependencies deps) {
  std::shared_ptr<KiteRTCSession> s(new KiteRTCSession(useSystemAudioCapture, std::move(deps)));
  s->callbackBox_ = std::make_shared<KiteRTCCallbackBox>(s);

  kitertc_config& c = s->config_;
  c.user = s->callbackBox_.get();
  c.on_connected = &KiteRTCSession::engineConnected;
  c.on_disconnected = &KiteRTCSession::engineDisconnected;
  c.on_keyframe_request = &KiteRTCSession::engineKeyframeRequest;
  c.on_target_bitrate = &KiteRTCSession::engineTargetBitrate;
  c.on_channel_open = &KiteRTCSession::engineChannelOpen;
  c.on_channel_message = &KiteRTCSession::engineChannelMessage;
  c.max_bitrate_bps = 25'000'000;
  c.min_bitrate_bps = static_cast<uint32_t>(kMinVideoBitrateBps);
  c.mtu = 1200;
  c.tailnet_only = 0;  // negotiation decides

  kitertc_engine* e = kitertc_create(&c);
  if (!e) {
    s->callbackBox_->detach();
    s->callbackBox_.reset();
    s->config_.user = nullptr;
    s->encoder_->close();
    throw MediaError("Failed to initialize KiteRTC engine.");
  }
  s->rtc_ = e;
  {
    std::lock_guard lock(s->packetizeLock_);
    s->packetizeRTC_ = e;
  }
  // The encoder and the audio path each reach the engine through their own copy under their own lock; close
  // clears both before the engine is freed.
  s->encoder_->setFrameSink([e](const EncodedVideoFrame& f) {
    kitertc_video_frame frame{};
    frame.codec = f.codec;
    frame.data = f.data;
    frame.length = f.length;
    frame.length_prefixed = f.lengthPrefixed;
    frame.rtp_timestamp = f.rtpTimestamp;
    frame.keyframe = f.keyframe;
    frame.vps = f.vps;
    frame.vps_length = f.vpsLength;
    frame.sps = f.sps;
    frame.sps_length = f.spsLength;
    frame.pps = f.pps;
    frame.pps_length = f.ppsLength;
    return kitertc_send_video(e, &frame);
  });
  s->systemAudio_->setSender(
      [e](const uint8_t* packet, size_t length, uint32_t ts) { (void)kitertc_send_audio(e, packet, length, ts); });
  HTTPTransferPacer* pacer = &s->pacer_;
  s->encoder_->setOnBitratePressure([pacer] { pacer->reportPressure(); });
  {
    std::lock_guard lock(s->pacerLock_);
    s->pacerActive_ = true;
  }
  s->pacer_.sessionDidStart();
  return s;
}

// Does the work of close() for a session that was never closed. After close() the steps find the
// pacer flag down, the box gone and rtc_ null, so the engine is not freed twice.
KiteRTCSession::~KiteRTCSession() {
  unregisterFromPacer();
  if (callbackBox_) callbackBox_->detach();
  systemAudio_->setSender({});
  systemAudio_->stop();
  encoder_->close();  // clears its engine copy and both locked closures, lets go of the compression session
  livenessTask_.cancel();
  {
    std::lock_guard lock(packetizeLock_);
    packetizeRTC_ = nullptr;
  }
  if (!rtc_) return;
  if (engineCallbackDepth > 0) {
    // The box stays alive with the engine: a callback still under way holds its address.
    asio::post(mainExecutor_, [e = rtc_, box = callbackBox_] { kitertc_destroy(e); });
  } else {
    kitertc_destroy(rtc_);
  }
  rtc_ = nullptr;
}

bool KiteRTCSession::hasAudio() const { return systemAudio_->hasAudio(); }

void KiteRTCSession::setOnFrameDropped(std::function<void()> f) { encoder_->setOnFrameDropped(std::move(f)); }

void KiteRTCSession::setOnKeyframeRequest(std::function<void()> f) { encoder_->setOnKeyframeRequest(std::move(f)); }

void KiteRTCSession::encode(const codec::Nv12ConstView& picture, int64_t ptsNs, bool forceKeyframe) {
  encoder_->encode(picture, ptsNs, forceKeyframe);
}

void KiteRTCSession::setPostStopSettle(bool value) { encoder_->setPostStopSettle(value); }

// ---- engine callbacks ----

void KiteRTCSession::post(std::function<void()> job) { asio::post(mainExecutor_, std::move(job)); }

void KiteRTCSession::engineConnected(void* user) {
  // Declared before s so that it is destroyed after it: if s was the last reference, the session's
  // destructor still sees a depth above zero and hands the engine to the main actor.
  EngineCallbackScope scope;
  auto s = sessionOf(user);
  if (!s) return;
  s->post([s] { s->handleConnected(); });
}

void KiteRTCSession::engineDisconnected(void* user) {
  EngineCallbackScope scope;
  auto s = sessionOf(user);
  if (!s) return;
  s->post([s] { s->handleDisconnected(); });
}

void KiteRTCSession::engineKeyframeRequest(void* user) {
  EngineCallbackScope scope;
  auto s = sessionOf(user);
  if (!s) return;
  if (std::function<void()> request = s->encoder_->keyframeRequestGate(s->clock_.nowNs())) request();
}

void KiteRTCSession::engineTargetBitrate(void* user, uint32_t bitsPerSecond) {
  EngineCallbackScope scope;
  auto s = sessionOf(user);
  if (!s) return;
  double rtt = 0;
  {
    // Holding the lock across the statistics call keeps the engine from being freed under it:
    // close() must take the same lock to clear the handle before it calls kitertc_destroy.
    std::lock_guard lock(s->packetizeLock_);
    if (s->packetizeRTC_) {
      kitertc_stats st;
      if (kitertc_get_stats(s->packetizeRTC_, &st) == 0) rtt = st.rtt_ms;
    }
  }
  // Passed on after packetizeLock_ is released, since the encoder's locks come before it in the
  // lock order. An rtt of 0 means there was no usable reading, and the encoder is not told.
  if (rtt > 0) s->encoder_->updateRtt(rtt);
  s->encoder_->handleTargetBitrate(bitsPerSecond);
}

void KiteRTCSession::engineChannelOpen(void* user, const char* label) {
  EngineCallbackScope scope;
  auto s = sessionOf(user);
  if (!s) return;
  std::string text = label ? std::string(label) : std::string();
  // An empty label still costs one byte, and n is taken before text is moved into the job, so
  // exactly the amount reserved is given back.
  const size_t n = std::max<size_t>(text.size(), 1);
  if (!s->reserveInbound(n)) {
    logLine(kLogCategory, "Dropping inbound DataChannel open (" + std::to_string(text.size()) +
                              " bytes): pending delivery ceiling reached");
    return;
  }
  s->post([s, text = std::move(text), n] {
    if (!s->closed_) {
      s->touchLiveness();
      if (auto f = s->onDataChannelOpen) f(text);
    }
    // Given back even when the session was closed meanwhile, and only after the handler returns,
    // so an item counts as pending while it is being handled.
    s->releaseInbound(n);
  });
}

void KiteRTCSession::engineChannelMessage(void* user, const uint8_t* bytes, size_t length) {
  EngineCallbackScope scope;
  auto s = sessionOf(user);
  if (!s) return;
  const size_t n = std::max<size_t>(length, 1);
  if (!s->reserveInbound(n)) {
    logLine(kLogCategory, "Dropping inbound DataChannel message (" + std::to_string(length) +
                              " bytes): pending delivery ceiling reached");
    return;
  }
  std::vector<uint8_t> copy;
  // The job runs after this callback has returned, so it needs its own copy of the engine's bytes.
  // A null or zero-length message is delivered as an empty vector.
  if (bytes && length > 0) copy.assign(bytes, bytes + length);
  s->post([s, copy = std::move(copy), n] {
    if (!s->closed_) {
      s->touchLiveness();
      if (auto f = s->onDataChannelMessage) f(copy);
    }
    s->releaseInbound(n);
  });
}

// Admits an item only if both ceilings hold, and changes neither count on refusal. With 4,194,000
// bytes pending there are 304 left: a message of 304 bytes passes and one of 305 is dropped, as is
// any item when 256 are already waiting.
bool KiteRTCSession::reserveInbound(size_t n) {
  std::lock_guard lock(inboundDCLock_);
  const int64_t bytes = static_cast<int64_t>(std::min<size_t>(n, size_t(INT64_MAX / 2)));
  if (pendingInboundDCItems_ + 1 > kMaxPendingInboundItems) return false;
  if (bytes > kMaxPendingInboundBytes - pendingInboundDCBytes_) return false;
  pendingInboundDCItems_ += 1;
  pendingInboundDCBytes_ += bytes;
  return true;
}

// Has to be called once for each successful reserveInbound, with the same n. Both counts stop at
// zero, because the unsigned item count would otherwise wrap to a huge value and block later
// deliveries.
void KiteRTCSession::releaseInbound(size_t n) {
  std::lock_guard lock(inboundDCLock_);
  const int64_t bytes = static_cast<int64_t>(std::min<size_t>(std::max<size_t>(n, 1), size_t(INT64_MAX / 2)));
  pendingInboundDCItems_ = pendingInboundDCItems_ >= 1 ? pendingInboundDCItems_ - 1 : 0;
  pendingInboundDCBytes_ = std::max<int64_t>(pendingInboundDCBytes_ - bytes, 0);
}

size_t KiteRTCSession::pendingInboundItems() const {
  std::lock_guard lock(inboundDCLock_);
  return pendingInboundDCItems_;
}

int64_t KiteRTCSession::pendingInboundBytes() const {
  std::lock_guard lock(inboundDCLock_);
  return pendingInboundDCBytes_;
}

void KiteRTCSession::touchLiveness() { activity_->touch(clock_.nowNs()); }

// ---- main actor ----

void KiteRTCSession::handleConnected() {
  if (closed_) return;
  connected_ = true;
  touchLiveness();
  encoder_->requestKeyframe();
  if (negotiationComplete_) {
    if (auto f = onConnected) f();
  } else {
    pendingConnectedCallback_ = true;  // negotiation reports it when it finishes
  }
}

void KiteRTCSession::handleDisconnected() {
  if (closed_) return;
  endAsDisconnected();
}

// Shared by the engine's event and the liveness monitor. It clears pendingConnectedCallback_ too,
// so a viewer lost while negotiation waits for capture is not reported as connected afterwards.
// The session itself stays open: closed_ and the engine are untouched.
void KiteRTCSession::endAsDisconnected() {
  livenessTask_.cancel();
  livenessTask_ = Task();
  pendingConnectedCallback_ = false;
  connected_ = false;
  if (auto f = onDisconnected) f();
}

void KiteRTCSession::startLivenessMonitor() {
  livenessTask_.cancel();
  // The closures hold the session weakly because the task is stored in the session; strong
  // references would let the running monitor keep it alive. A session that is gone or closed reads
  // as no sample.
  std::weak_ptr<KiteRTCSession> weak = weak_from_this();
  auto read = [weak]() -> std::optional<LivenessSample> {
    auto s = weak.lock();
    if (!s || s->closed_ || !s->rtc_) return std::nullopt;
    kitertc_stats st;
    kitertc_get_stats(s->rtc_, &st);
    return LivenessSample{st.connected != 0, st.receiver_reports_received,
                          st.pli_count + st.fir_count + st.nack_count};
  };
  auto sessionConnected = [weak] {
    auto s = weak.lock();
    return s && s->connected_;
  };
  auto end = [weak] {
    if (auto s = weak.lock()) s->endAsDisconnected();
  };
  // Parameters, not captures: they live in the coroutine's frame for as long as it runs.
  auto monitor = [](Clock* clock, std::shared_ptr<LivenessActivity> activity,
                    std::function<std::optional<LivenessSample>()> read, std::function<bool()> connected,
                    std::function<void()> end) -> asio::awaitable<void> {
    co_await runLivenessMonitor(*clock, *activity, std::move(read), std::move(connected), std::move(end));
  };
  livenessTask_ = spawnTask(mainExecutor_, monitor(&clock_, activity_, read, sessionConnected, end), kLogCategory);
}

void KiteRTCSession::startSystemAudio() { systemAudio_->start(); }

void KiteRTCSession::stopSystemAudio() { systemAudio_->stop(); }

// Swapping the flag under the lock makes the report happen at most once, however often close() and
// the destructor get here. The pacer is called after the lock is released, which keeps pacerLock_
// a leaf.
void KiteRTCSession::unregisterFromPacer() {
  bool wasActive;
  {
    std::lock_guard lock(pacerLock_);
    wasActive = pacerActive_;
    pacerActive_ = false;
  }
  if (wasActive) pacer_.sessionDidEnd();
}

bool KiteRTCSession::sendDataChannelMessage(std::string_view text) {
  if (closed_ || !rtc_) return false;
  static const uint8_t kEmpty = 0;
  // An empty string_view may carry a null data pointer, so the engine gets the address of a real
  // byte with length 0.
  const uint8_t* bytes = text.empty() ? &kEmpty : reinterpret_cast<const uint8_t*>(text.data());
  return kitertc_send_data(rtc_, bytes, text.size()) == 0;
}

void KiteRTCSession::close() {
  if (closed_) return;
  // Set before anything is torn down: queued main-actor jobs and a negotiation suspended in its
  // hook test it and go no further.
  closed_ = true;
  livenessTask_.cancel();
  livenessTask_ = Task();
  unregisterFromPacer();
  pendingConnectedCallback_ = false;
  connected_ = false;
  stopSystemAudio();
  systemAudio_->setSender({});
  // Marks the encoder closed, lets go of its compression session (whose box is detached first), clears its
  // engine copy and the frame-dropped and keyframe-request closures.
  encoder_->close();
  {
    std::lock_guard lock(packetizeLock_);
    packetizeRTC_ = nullptr;
  }
  kitertc_engine* e = rtc_;
  rtc_ = nullptr;
  if (callbackBox_) callbackBox_->detach();
  // Sends what was handed over (a last notice) and closes the association and DTLS first: a browser that
  // answers takes a round trip or two, one that does not holds this up for 250 ms at most.
  if (e) kitertc_destroy(e);
  // Released only now: the engine held the box's bare address as its user pointer until
  // kitertc_destroy returned.
  callbackBox_.reset();
  config_.user = nullptr;
}

// ---- negotiation ----

asio::awaitable<MediaTransportAnswerResult> KiteRTCSession::negotiate(MediaTransportOfferOptions options,
                                                                      PrepareCaptureHook prepareCapture) {
  auto self = shared_from_this();  // alive across the hook's suspension
  if (closed_ || !rtc_) throw MediaError("Session closed.");
  if (options.hostIPs.empty()) throw MediaError("No host IP available for KiteRTC negotiation.");

  const int64_t cap = bitrateCapBps(options.maxBitrateMbps);
  const int64_t startTarget = std::min<int64_t>(cap, kStartVideoBitrateBps);
  const std::string codecName = chooseVideoCodec(options.preferredCodec, options.codec, hevcSupported_);
  kitertc_set_video_codec(rtc_, codecName.c_str());
  kitertc_set_tailnet_only(rtc_, options.direct ? 0 : 1);
  kitertc_set_bitrate_limits(rtc_, static_cast<uint32_t>(kMinVideoBitrateBps), static_cast<uint32_t>(cap));

  std::vector<char> buffer(kAnswerCapacity, 0);
  HostAddressList hosts(options.hostIPs);
  const int rc = kitertc_negotiate(rtc_, options.sdp.c_str(), hosts.pointers.data(), hosts.pointers.size(),
                                   buffer.data(), buffer.size());
  if (rc != 0) throw MediaError("KiteRTC failed to negotiate SDP offer (rc=" + std::to_string(rc) + ").");
  std::string answer = stringFromCBuffer(std::span<const char>(buffer));

  kitertc_stats st;
  kitertc_get_stats(rtc_, &st);
  // Taken from the engine's state after negotiation, not from codecName, so the encoder is set up
  // for the codec the engine reports.
  const bool hevc = st.video_is_hevc == 1;
  NegotiatedVideo video;
  if (hevc) {
    video.profileLevel = {codec::H264Profile::main, 0};  // not read for HEVC: Main, automatic level
    video.limits = hevcLevelLimits(stringFromCBuffer(std::span<const char>(st.video_fmtp)), options.hevcLevel);
  } else {
    video = h264ProfileLevel(stringFromCBuffer(std::span<const char>(st.profile_level_id)));
  }
  expectedEncoderName_ = expectedEncoderName(hevc);
  // Cap, start target and frame rate; no pending rate (the first compression session starts at the target);
  // the first picture is a keyframe.
  encoder_->applyNegotiation(hevc ? codec::VideoCodec::hevc : codec::VideoCodec::h264, video.profileLevel,
                             std::max(options.fps, 1), clampToInt(cap), clampToInt(startTarget));

  // close() can run while the hook is suspended; self keeps the object alive, but the engine may
  // be gone, so closed_ is tested again before going on.
  if (prepareCapture) co_await prepareCapture(video.limits);
  if (closed_) throw MediaError("Session closed.");

  negotiatedHostIPs_ = options.hostIPs;
  if (st.audio_enabled != 0) startSystemAudio();
  // From here handleConnected reports directly; a connection that came up earlier left
  // pendingConnectedCallback_ set and is reported below, unless it has dropped since.
  negotiationComplete_ = true;
  startLivenessMonitor();
  if (pendingConnectedCallback_) {
    pendingConnectedCallback_ = false;
    if (connected_)
      if (auto f = onConnected) f();
  }
  co_return MediaTransportAnswerResult{std::move(answer), video.limits};
}

// A session that is closed or not yet negotiated yields nullopt, while an engine refusal throws.
// The encoder is not touched; audio capture is started or stopped to match what the engine now
// reports.
asio::awaitable<std::optional<std::string>> KiteRTCSession::renegotiateAudio(std::string offerSdp) {
  auto self = shared_from_this();
  if (closed_ || !negotiationComplete_ || !rtc_ || negotiatedHostIPs_.empty()) co_return std::nullopt;
  std::vector<char> buffer(kAnswerCapacity, 0);
  HostAddressList hosts(negotiatedHostIPs_);
  const int rc = kitertc_renegotiate(rtc_, offerSdp.c_str(), hosts.pointers.data(), hosts.pointers.size(),
                                     buffer.data(), buffer.size());
  if (rc != 0) throw MediaError("KiteRTC failed to renegotiate audio offer (rc=" + std::to_string(rc) + ").");
  kitertc_stats st;
  kitertc_get_stats(rtc_, &st);
  if (st.audio_enabled != 0) startSystemAudio();
  else stopSystemAudio();
  co_return stringFromCBuffer(std::span<const char>(buffer));
}

// changeBitrate separates leaving the cap alone from setting it, since an empty maxBitrateMbps is
// itself passed to bitrateCapBps. A frame rate below 1 is ignored and the call still returns true.
bool KiteRTCSession::applySettings(std::optional<int64_t> maxBitrateMbps, bool changeBitrate,
                                   std::optional<int64_t> fps) {
  if (closed_ || !negotiationComplete_) return false;
  if (fps && *fps >= 1) encoder_->setTargetFps(clampToInt(*fps));
  if (changeBitrate) {
    const int64_t cap = bitrateCapBps(maxBitrateMbps);
    encoder_->applyBitrateCap(clampToInt(cap));
    if (rtc_)
      kitertc_set_bitrate_limits(rtc_, static_cast<uint32_t>(kMinVideoBitrateBps), static_cast<uint32_t>(cap));
  }
  return true;
}

// ---- read-outs ----

// The engine's sample (feeding its RTT to the encoder) and the encoder's figures; false once closed.
bool KiteRTCSession::readStats(TransportStatsSample& sample, VideoStats& video) {
  if (closed_ || !rtc_) return false;
  kitertc_stats st;
  kitertc_get_stats(rtc_, &st);
  sample = TransportStatsSample{st.connected != 0, st.ice_connected != 0, st.rtt_ms};
  if (auto rtt = rttToCache(sample)) encoder_->updateRtt(*rtt);
  video = encoder_->stats();
  // Until the encoder names its implementation, the name worked out at negotiation is shown
  // instead.
  if (video.encoderImplementation.empty()) video.encoderImplementation = expectedEncoderName_;
  return true;
}

asio::awaitable<MediaTransportSessionSnapshot> KiteRTCSession::snapshot() {
  TransportStatsSample sample;
  VideoStats video;
  if (!readStats(sample, video)) co_return sessionSnapshot(nullptr, VideoStats{});
  co_return sessionSnapshot(&sample, video);
}

asio::awaitable<nlohmann::json> KiteRTCSession::stats() {
  TransportStatsSample sample;
  VideoStats video;
  if (!readStats(sample, video)) co_return sessionStatsDocument(nullptr, VideoStats{});
  co_return sessionStatsDocument(&sample, video);
}

}  // namespace mk
