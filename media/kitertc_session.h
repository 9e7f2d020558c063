#pragma once
// The binding of one viewer session to its real-time engine. It owns the engine, turns the engine's callbacks
// into work on the right thread, and holds the encoder and audio halves that several threads share.
//
// Threads: construction, negotiation, settings, sends, read-outs, close and every posted callback job run on
// the main actor. Connected, disconnected, channel-open and channel-message callbacks hop to the main actor,
// with at most 256 undelivered items and 4 MiB undelivered bytes per session; keyframe requests and bitrate
// estimates are handled on the engine thread. The engine's `user` pointer is a callback box, never the session,
// so a callback racing teardown finds no session.
//
// Locks, outer to inner: the encoder's (see VideoEncoderSession); packetize -> box (a keyframe request raised
// inside a video send). The box lock, the inbound lock, the pacer lock and the liveness lock are leaves.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "media/audio_system.h"
#include "media/media_transport.h"
#include "media/session_liveness.h"
#include "media/session_stats.h"
#include "media/video_encoder_session.h"
#include "rtc/kitertc.h"
#include "sys/clock.h"
#include "sys/runtime.h"
#include "sys/transfer_pacer.h"

namespace mk {

class KiteRTCSession;

// What the engine's callbacks are given instead of the session.
class KiteRTCCallbackBox {
 public:
  explicit KiteRTCCallbackBox(std::weak_ptr<KiteRTCSession> session) : session_(std::move(session)) {}
  // The session while it is attached and alive, else none.
  std::shared_ptr<KiteRTCSession> session();
  void detach();

 private:
  std::mutex lock_;
  std::weak_ptr<KiteRTCSession> session_;
};

// Where a session takes its clock, pacer, main actor, encoders and audio tap from. Unset members take the
// process's own.
struct KiteRTCDependencies {
  Clock* clock = nullptr;                  // Clock::steady()
  HTTPTransferPacer* pacer = nullptr;      // HTTPTransferPacer::shared()
  std::optional<Executor> mainExecutor;    // MainActor::executor()
  VideoEncoderFactory encoderFactory;      // codec::createVideoEncoder
  SystemAudio::TapFactory audioTapFactory; // the system's monitor tap
  std::optional<bool> hevcSupported;       // hevcEncodingSupported()
};

class KiteRTCSession final : public MediaTransportSession, public std::enable_shared_from_this<KiteRTCSession> {
 public:
  static constexpr size_t kMaxPendingInboundItems = 256;
  static constexpr int64_t kMaxPendingInboundBytes = 4'194'304;
  static constexpr size_t kAnswerCapacity = 16'384;

  // Creates the engine and registers with the pacer. Throws MediaError "Failed to initialize KiteRTC engine.".
  static std::shared_ptr<KiteRTCSession> create(bool useSystemAudioCapture, KiteRTCDependencies deps = {});
  ~KiteRTCSession() override;
  KiteRTCSession(const KiteRTCSession&) = delete;
  KiteRTCSession& operator=(const KiteRTCSession&) = delete;

  bool hasAudio() const override;
  void setOnFrameDropped(std::function<void()> f) override;
  void setOnKeyframeRequest(std::function<void()> f) override;

  asio::awaitable<MediaTransportAnswerResult> negotiate(MediaTransportOfferOptions options,
                                                        PrepareCaptureHook prepareCapture = {}) override;
  asio::awaitable<std::optional<std::string>> renegotiateAudio(std::string offerSdp) override;
  bool applySettings(std::optional<int64_t> maxBitrateMbps, bool changeBitrate,
                     std::optional<int64_t> fps) override;
  bool sendDataChannelMessage(std::string_view text) override;
  asio::awaitable<MediaTransportSessionSnapshot> snapshot() override;
  asio::awaitable<nlohmann::json> stats() override;
  void close() override;

  void encode(const codec::Nv12ConstView& picture, int64_t ptsNs, bool forceKeyframe) override;
  void setPostStopSettle(bool value) override;

  // Read-outs for the owner and for tests (main thread).
  bool useSystemAudioCapture() const { return useSystemAudioCapture_; }
  bool isClosed() const { return closed_; }
  bool isConnected() const { return connected_; }
  bool isNegotiated() const { return negotiationComplete_; }
  kitertc_engine* engine() const { return rtc_; }
  // The record given to kitertc_create: the callbacks with the box as `user`.
  const kitertc_config& engineConfig() const { return config_; }
  // The box the engine's callbacks are given; none once closed.
  std::shared_ptr<KiteRTCCallbackBox> callbackBox() const { return callbackBox_; }
  VideoEncoderSession& videoEncoder() { return *encoder_; }
  SystemAudio& systemAudio() { return *systemAudio_; }
  size_t pendingInboundItems() const;
  int64_t pendingInboundBytes() const;
  uint64_t lastActivityNs() const { return activity_->lastActivityNs(); }
  bool livenessMonitorRunning() const { return livenessTask_.valid() && !livenessTask_.finished(); }

 private:
  KiteRTCSession(bool useSystemAudioCapture, KiteRTCDependencies deps);
  bool readStats(TransportStatsSample& sample, VideoStats& video);

  // Engine callbacks (any thread).
  static void engineConnected(void* user);
  static void engineDisconnected(void* user);
  static void engineKeyframeRequest(void* user);
  static void engineTargetBitrate(void* user, uint32_t bitsPerSecond);
  static void engineChannelOpen(void* user, const char* label);
  static void engineChannelMessage(void* user, const uint8_t* bytes, size_t length);

  // Main actor.
  void handleConnected();
  void handleDisconnected();
  void endAsDisconnected();
  void startLivenessMonitor();
  void startSystemAudio();
  void stopSystemAudio();
  void unregisterFromPacer();
  void post(std::function<void()> job);

  bool reserveInbound(size_t n);
  void releaseInbound(size_t n);
  void touchLiveness();

  const bool useSystemAudioCapture_;
  Clock& clock_;
  HTTPTransferPacer& pacer_;
  Executor mainExecutor_;
  const bool hevcSupported_;

  // Main actor.
  std::shared_ptr<KiteRTCCallbackBox> callbackBox_;
  kitertc_config config_{};
  kitertc_engine* rtc_ = nullptr;
  bool closed_ = false;
  bool negotiationComplete_ = false;
  bool pendingConnectedCallback_ = false;
  bool connected_ = false;
  std::vector<std::string> negotiatedHostIPs_;
  Task livenessTask_;
  std::string expectedEncoderName_;

  // The encoder half: compression sessions, keyframe and bitrate state, the handoff to the engine.
  std::shared_ptr<VideoEncoderSession> encoder_;
  // The audio half: tap, Opus encoder and timestamp line.
  std::shared_ptr<SystemAudio> systemAudio_;

  // The engine handle the engine thread reads statistics through; cleared before the engine goes.
  std::mutex packetizeLock_;
  kitertc_engine* packetizeRTC_ = nullptr;

  mutable std::mutex inboundDCLock_;
  int64_t pendingInboundDCBytes_ = 0;
  size_t pendingInboundDCItems_ = 0;

  std::mutex pacerLock_;
  bool pacerActive_ = false;

  std::shared_ptr<LivenessActivity> activity_;
};

class KiteRTCBackend final : public MediaTransportBackend {
 public:
  explicit KiteRTCBackend(bool useSystemAudioCapture = true, KiteRTCDependencies deps = {})
      : useSystemAudioCapture_(useSystemAudioCapture), deps_(std::move(deps)) {}
  MediaTransportKind kind() const override { return MediaTransportKind::kiteRTC; }
  bool useSystemAudioCapture() const override { return useSystemAudioCapture_; }
  std::shared_ptr<MediaTransportSession> makeSession() override {
    return KiteRTCSession::create(useSystemAudioCapture_, deps_);
  }

 private:
  const bool useSystemAudioCapture_;
  KiteRTCDependencies deps_;
};

}  // namespace mk
