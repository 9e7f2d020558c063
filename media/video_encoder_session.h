#pragma once
// The encoding half of one viewer session: one compression session per picture size, the per-picture keyframe,
// frame-rate and bitrate decisions, the keyframe and bitrate state that the engine's callbacks change, and the
// handoff of every encoded access unit (length-prefixed, parameter sets beside it) to the transport.
//
// Threads: encode() and setPostStopSettle() run on the capture's encoder thread (its EncoderFeed), one call at
// a time; the software encoders deliver their output on that thread before their encode returns. keyframeRequestGate() and handleTargetBitrate() run on
// the engine thread; the settings calls and close() on the main thread. Locks, outer to inner:
// encode -> keyFrame, encode -> bitrate, encode -> stats; packetize -> keyFrame, packetize -> box.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "media/session_stats.h"
#include "sys/clock.h"
#include "sys/codec/video_encoder.h"

namespace mk {

// One encoded access unit as the engine takes it; the fields follow the engine's video frame record one for
// one, so the transport copies them straight across.
struct EncodedVideoFrame {
  uint32_t codec = 0;  // 0 H.264, 1 HEVC
  const uint8_t* data = nullptr;
  uint64_t length = 0;
  uint32_t lengthPrefixed = 1;
  uint32_t rtpTimestamp = 0;  // 90 kHz
  uint32_t keyframe = 0;
  const uint8_t* vps = nullptr;
  uint64_t vpsLength = 0;
  const uint8_t* sps = nullptr;
  uint64_t spsLength = 0;
  const uint8_t* pps = nullptr;
  uint64_t ppsLength = 0;
};

// The transport's send function: packets queued (>= 1), 0 when nothing was taken (not connected, video not
// accepted), negative when packetising failed. Runs under the packetize lock; valid only during the call.
using VideoFrameSink = std::function<int(const EncodedVideoFrame&)>;


using VideoEncoderFactory = std::function<std::unique_ptr<codec::VideoEncoder>(
    const codec::VideoEncoderConfig&, codec::EncoderOutputHandler, std::string* error)>;

class VideoEncoderSession : public std::enable_shared_from_this<VideoEncoderSession> {
 public:
  static constexpr int kMinBitrateBps = 300'000;
  static constexpr int kLargePicturePixels = 3'686'400;

  // `factory` defaults to codec::createVideoEncoder (hardware, else software when permitted).
  static std::shared_ptr<VideoEncoderSession> create(Clock& clock, VideoEncoderFactory factory = {});
  ~VideoEncoderSession();
  VideoEncoderSession(const VideoEncoderSession&) = delete;
  VideoEncoderSession& operator=(const VideoEncoderSession&) = delete;

  // --- the capture's encoder thread ---
  void encode(const codec::Nv12ConstView& picture, int64_t ptsNs, bool forceKeyframe);
  void setPostStopSettle(bool value);

  // --- main thread: negotiation, settings, transport ---
  // What negotiation chose; the first picture after it is a keyframe.
  void applyNegotiation(codec::VideoCodec codec, codec::ProfileLevel profileLevel, int fps, int maxBitrateCapBps,
                        int startTargetBps);
  void setTargetFps(int fps);  // ignored below 1
  // A new cap: lowers the target (and a pending rate) when they are above it; never raises the target.
  void applyBitrateCap(int capBps);
  // The transport that takes encoded frames; an empty sink stops the handoff (frames are dropped).
  void setFrameSink(VideoFrameSink sink);
  // Closures called outside every lock of this object.
  void setOnFrameDropped(std::function<void()> f);
  void setOnKeyframeRequest(std::function<void()> f);
  // Called (outside the locks) each time no compression session could be made, with the reason.
  void setOnEncoderUnavailable(std::function<void(const std::string&)> f);
  // Called when the engine's estimate falls (the shared transfer pacer's pressure report).
  void setOnBitratePressure(std::function<void()> f);
  // The next picture is a keyframe (negotiation, the transport's connected callback).
  void requestKeyframe();
  // Ends encoding for good and lets go of the compression session; its late outputs are ignored.
  void close();

  // --- engine thread ---
  // Gives the keyframe-request closure to call (after returning) when the request passes, else an empty one.
  std::function<void()> keyframeRequestGate(uint64_t nowNs);
  void handleTargetBitrate(int64_t estimateBps);
  void updateRtt(double rttMs);  // only a positive value is kept

  // --- any thread ---
  VideoStats stats() const;
  int targetBitrateBps() const;
  int maxBitrateCapBps() const;
  std::optional<int> pendingBitrateBps() const;
  bool pendingKeyFrame() const;

  // The settle frame-rate cap for a still picture of `pixels` at a target bitrate; none means no cap.
  static std::optional<int> settleFrameRateCap(int64_t pixels, int64_t targetBitrateBps);
  // The rate and data-rate limit given to the encoder for bitrate b (settle s, keyframe k, picture pixels n).
  struct EncoderRates {
    int averageBitRate = 0;
    std::optional<int> dataRateLimitBytes;  // per 0.5 s; none with the encoder's own low-latency rate control
  };
  static EncoderRates encoderRates(int64_t b, bool settle, bool keyframe, int64_t pixels, bool lowLatency,
                                   int64_t maxCapBps);
  // 90 kHz RTP time of a presentation time in ns (low 32 bits); a negative time gives 0.
  static uint32_t rtpTimestampFromNs(int64_t ptsNs);
  // The gate interval for a round-trip time.
  static uint64_t keyframeGateIntervalNs(double rttMs);

 private:
  struct Box;
  struct Compressor;
  explicit VideoEncoderSession(Clock& clock, VideoEncoderFactory factory);

  std::shared_ptr<Compressor> createCompressor(int w, int h, std::string* error);
  void applyEncoderBitrate(Compressor& c, int64_t b, bool settle, bool keyframe, int64_t pixels);
  void handleEncoderOutput(const codec::EncoderOutput& out, bool hevc);
  void sendEncodedFrame(const codec::EncoderOutput& out, bool hevc, uint32_t rtpTimestamp, int64_t latencyNs);
  void markBitratePendingLocked();  // bitrateMutex_ held

  Clock& clock_;
  VideoEncoderFactory factory_;

  mutable std::mutex encodeMutex_;
  std::shared_ptr<Compressor> compressor_;
  int width_ = 0, height_ = 0;
  int targetFps_ = 30;
  int64_t lastEncodeTimestampNs_ = 0;
  int appliedExpectedFps_ = 30;
  bool appliedSettleActive_ = false;
  bool isPostStopSettle_ = false;
  bool isHevc_ = false;
  codec::ProfileLevel profileLevel_{codec::H264Profile::high, 50};
  bool isClosed_ = false;

  mutable std::mutex bitrateMutex_;
  int targetBitrateBps_ = 4'000'000;
  int maxBitrateCapBps_ = 25'000'000;
  std::optional<int> pendingBitrateBps_;
  std::function<void()> onPressure_;

  mutable std::mutex keyFrameMutex_;
  bool pendingKeyFrame_ = false;
  int keyFrameDropCount_ = 0;
  uint64_t lastKeyframeRequestCallbackNs_ = 0;
  double cachedRttMs_ = 0;
  std::function<void()> onKeyframeRequest_, onFrameDropped_;
  std::function<void(const std::string&)> onEncoderUnavailable_;

  mutable std::mutex packetizeMutex_;
  VideoFrameSink sink_;

  mutable std::mutex statsMutex_;
  VideoStats stats_;
};

}  // namespace mk
