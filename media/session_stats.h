#pragma once
// Read-outs of a viewer session's transport: the compact snapshot for the status document and the
// statistics document of GET /api/sessions/ID/stats. Both are built from plain snapshots so that they can be
// computed on the main thread without touching the engine or the encoder again.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace mk {

// The encoder's counters, kept behind the encoder's own lock. The encoder in use names itself and says
// whether it is a hardware encoder, so that the statistics never claim efficiency that is not there.
struct VideoStats {
  int width = 0;
  int height = 0;
  int64_t framesEncoded = 0;
  int64_t totalEncodeNs = 0;
  uint64_t firstFrameNs = 0;
  uint64_t lastFrameNs = 0;
  std::string encoderImplementation;  // set by negotiation from the encoder actually made
  bool hardwareEncoder = false;
};

struct VideoStatsFigures {
  int width = 0;
  int height = 0;
  int64_t framesEncoded = 0;
  double framesPerSecond = 0;
  double totalEncodeSeconds = 0;
  double avgEncodeMs = 0;
  std::string encoderImplementation;
  bool hardwareEncoder = false;
};

VideoStatsFigures videoStatsFigures(const VideoStats& s);

// What the read-outs need of the engine's statistics.
struct TransportStatsSample {
  bool connected = false;     // DTLS-SRTP up
  bool iceConnected = false;  // a remote address is selected
  double rttMs = 0;
};

struct MediaTransportSessionSnapshot {
  std::string connectionState;  // "connected", "connecting" or "closed"
  std::string iceState;         // "connected", "checking" or "closed"
  std::optional<std::string> encoder;
  std::optional<int> width;
  std::optional<int> height;
  std::optional<int64_t> framesEncoded;
  std::optional<double> fps;
};

// `engine` is null when the session is closed or has no engine.
MediaTransportSessionSnapshot sessionSnapshot(const TransportStatsSample* engine, const VideoStats& video);

// The nine members of the statistics document, or the empty object for a closed session (engine null).
nlohmann::json sessionStatsDocument(const TransportStatsSample* engine, const VideoStats& video);

// The round-trip time the keyframe gate should cache after a read-out, when the engine measured one.
std::optional<double> rttToCache(const TransportStatsSample& engine);

}  // namespace mk
