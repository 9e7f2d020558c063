#pragma once
// The seam between the media pipeline and the real-time transport: what a viewer session asks of its
// transport, and the backend that makes one transport session per viewer.
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/capture_limits.h"
#include "media/session_stats.h"
#include "sys/codec/pixel_convert.h"

namespace mk {

struct MediaTransportOfferOptions {
  std::string sdp;                            // the browser's offer
  int fps = 30;                               // requested frame rate
  std::optional<int64_t> maxBitrateMbps;      // bitrate cap
  std::optional<std::string> preferredCodec;  // "auto", "H264", "H265" or "HEVC", any case; absent is "auto"
  std::optional<std::string> codec;           // the codec the viewer asks for; absent is "H264"
  std::optional<int> hevcLevel;               // the viewer's HEVC level-id wish (30 x level)
  std::vector<std::string> hostIPs;           // offered as host candidates; the first also in c= lines
  bool direct = false;                        // came through the Direct Network listener
};

struct MediaTransportAnswerResult {
  std::string sdp;
  CaptureLimits limits;  // the largest picture and block rate the negotiated profile and level allow
};

enum class MediaTransportKind { kiteRTC };

class MediaTransportSession {
 public:
  // Awaited by negotiation once the codec level is known, before the answer goes back. Its error ends the
  // negotiation unchanged.
  using PrepareCaptureHook = std::function<asio::awaitable<void>(CaptureLimits)>;

  virtual ~MediaTransportSession() = default;

  virtual bool hasAudio() const = 0;

  // Called on the main thread; set them on the main thread.
  std::function<void()> onConnected;
  std::function<void()> onDisconnected;
  std::function<void(const std::string& label)> onDataChannelOpen;
  std::function<void(const std::vector<uint8_t>& bytes)> onDataChannelMessage;
  // onFrameDropped runs on the encoder's output thread, onKeyframeRequest on the engine thread or the thread
  // that sent video; both are set under the binding's lock and must only schedule work.
  virtual void setOnFrameDropped(std::function<void()> f) = 0;
  virtual void setOnKeyframeRequest(std::function<void()> f) = 0;

  // Main thread.
  virtual asio::awaitable<MediaTransportAnswerResult> negotiate(MediaTransportOfferOptions options,
                                                                PrepareCaptureHook prepareCapture = {}) = 0;
  virtual asio::awaitable<std::optional<std::string>> renegotiateAudio(std::string offerSdp) = 0;
  virtual bool applySettings(std::optional<int64_t> maxBitrateMbps, bool changeBitrate,
                             std::optional<int64_t> fps) = 0;
  virtual bool sendDataChannelMessage(std::string_view text) = 0;
  virtual asio::awaitable<MediaTransportSessionSnapshot> snapshot() = 0;
  virtual asio::awaitable<nlohmann::json> stats() = 0;
  virtual void close() = 0;

  // The capture's encoder thread only, one call at a time; presentation times strictly increase.
  virtual void encode(const codec::Nv12ConstView& picture, int64_t ptsNs, bool forceKeyframe) = 0;
  virtual void setPostStopSettle(bool value) = 0;
};

class MediaTransportBackend {
 public:
  virtual ~MediaTransportBackend() = default;
  virtual MediaTransportKind kind() const = 0;
  virtual bool useSystemAudioCapture() const = 0;
  // Throws MediaError when the transport cannot be created.
  virtual std::shared_ptr<MediaTransportSession> makeSession() = 0;
};

}  // namespace mk
