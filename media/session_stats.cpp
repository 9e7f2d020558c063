#include "media/session_stats.h"

namespace mk {

VideoStatsFigures videoStatsFigures(const VideoStats& s) {
  VideoStatsFigures f;
  f.width = s.width;
  f.height = s.height;
  f.framesEncoded = s.framesEncoded;
  if (s.lastFrameNs > s.firstFrameNs) {
    const double span = double(s.lastFrameNs - s.firstFrameNs) / 1e9;
    if (span > 0.05) f.framesPerSecond = double(s.framesEncoded) / span;
  }
  f.totalEncodeSeconds = double(s.totalEncodeNs) / 1e9;
  f.avgEncodeMs = s.framesEncoded > 0 ? double(s.totalEncodeNs) / 1e6 / double(s.framesEncoded) : 0.0;
  f.encoderImplementation = s.encoderImplementation;
  f.hardwareEncoder = s.hardwareEncoder;
  return f;
}

MediaTransportSessionSnapshot sessionSnapshot(const TransportStatsSample* engine, const VideoStats& video) {
  MediaTransportSessionSnapshot snap;
  if (!engine) {
    snap.connectionState = "closed";
    snap.iceState = "closed";
    return snap;
  }
  const VideoStatsFigures f = videoStatsFigures(video);
  snap.connectionState = engine->connected ? "connected" : "connecting";
  snap.iceState = engine->iceConnected ? "connected" : "checking";
  snap.encoder = f.encoderImplementation;
  if (f.width >= 1) snap.width = f.width;
  if (f.height >= 1) snap.height = f.height;
  snap.framesEncoded = f.framesEncoded;
  snap.fps = f.framesPerSecond;
  return snap;
}

nlohmann::json sessionStatsDocument(const TransportStatsSample* engine, const VideoStats& video) {
  if (!engine) return nlohmann::json::object();
  const VideoStatsFigures f = videoStatsFigures(video);
  return nlohmann::json{
      {"encoderImplementation", f.encoderImplementation},
      {"powerEfficientEncoder", f.hardwareEncoder},
      {"framesPerSecond", f.framesPerSecond},
      {"frameWidth", f.width},
      {"frameHeight", f.height},
      {"framesEncoded", f.framesEncoded},
      {"totalEncodeTime", f.totalEncodeSeconds},
      {"avgEncodeMs", f.avgEncodeMs},
      {"qualityLimitationReason", "none"},
  };
}

std::optional<double> rttToCache(const TransportStatsSample& engine) {
  if (engine.rttMs > 0) return engine.rttMs;
  return std::nullopt;
}

}  // namespace mk
