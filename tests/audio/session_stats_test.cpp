#include <gtest/gtest.h>

#include "media/session_stats.h"

namespace {

mk::VideoStats encoding(const char* name, bool hardware) {
  mk::VideoStats v;
  v.width = 1920;
  v.height = 1080;
  v.framesEncoded = 120;
  v.totalEncodeNs = 600'000'000;  // 5 ms per frame
  v.firstFrameNs = 10'000'000'000;
  v.lastFrameNs = 12'000'000'000;  // 2 s span
  v.encoderImplementation = name;
  v.hardwareEncoder = hardware;
  return v;
}

}  // namespace

TEST(SessionStats, EncoderFiguresFromTheCounters) {
  struct Case {
    const char* what;
    mk::VideoStats in;
    double fps, total, avg;
  } cases[] = {
      {"steady encoding", encoding("x264", false), 60.0, 0.6, 5.0},
      {"nothing encoded yet", mk::VideoStats{}, 0, 0, 0},
      {"all frames within 50 ms", [] { auto v = encoding("x264", false); v.lastFrameNs = v.firstFrameNs + 50'000'000; return v; }(), 0, 0.6, 5.0},
      {"just over 50 ms", [] { auto v = encoding("x264", false); v.lastFrameNs = v.firstFrameNs + 60'000'000; return v; }(), 2000.0, 0.6, 5.0},
      {"clock went backwards", [] { auto v = encoding("x264", false); v.lastFrameNs = v.firstFrameNs - 1; return v; }(), 0, 0.6, 5.0},
  };
  for (const auto& c : cases) {
    auto f = mk::videoStatsFigures(c.in);
    EXPECT_DOUBLE_EQ(f.framesPerSecond, c.fps) << c.what;
    EXPECT_DOUBLE_EQ(f.totalEncodeSeconds, c.total) << c.what;
    EXPECT_DOUBLE_EQ(f.avgEncodeMs, c.avg) << c.what;
  }
}

TEST(SessionStats, DocumentNamesTheRealEncoderAndClaimsEfficiencyOnlyForHardware) {
  mk::TransportStatsSample engine{true, true, 12.5};
  for (bool hardware : {false, true}) {
    const char* name = hardware ? "VA-API H.264" : "x264";
    auto doc = mk::sessionStatsDocument(&engine, encoding(name, hardware));
    EXPECT_EQ(doc.size(), 9u);
    EXPECT_EQ(doc["encoderImplementation"], name);
    EXPECT_EQ(doc["powerEfficientEncoder"], hardware);
    EXPECT_DOUBLE_EQ(doc["framesPerSecond"].get<double>(), 60.0);
    EXPECT_EQ(doc["frameWidth"], 1920);
    EXPECT_EQ(doc["frameHeight"], 1080);
    EXPECT_EQ(doc["framesEncoded"], 120);
    EXPECT_DOUBLE_EQ(doc["totalEncodeTime"].get<double>(), 0.6);
    EXPECT_DOUBLE_EQ(doc["avgEncodeMs"].get<double>(), 5.0);
    EXPECT_EQ(doc["qualityLimitationReason"], "none");
    EXPECT_TRUE(doc["frameWidth"].is_number_integer());
  }
  EXPECT_EQ(mk::sessionStatsDocument(nullptr, encoding("x264", false)), nlohmann::json::object());
}

TEST(SessionStats, SnapshotStatesAndOptionalFields) {
  mk::TransportStatsSample connecting{false, false, 0};
  mk::TransportStatsSample iceOnly{false, true, 0};
  mk::TransportStatsSample connected{true, true, 0};
  mk::VideoStats before;
  before.encoderImplementation = "x264";

  auto closed = mk::sessionSnapshot(nullptr, encoding("x264", false));
  EXPECT_EQ(closed.connectionState, "closed");
  EXPECT_EQ(closed.iceState, "closed");
  EXPECT_FALSE(closed.encoder || closed.width || closed.height || closed.framesEncoded || closed.fps);

  auto early = mk::sessionSnapshot(&connecting, before);
  EXPECT_EQ(early.connectionState, "connecting");
  EXPECT_EQ(early.iceState, "checking");
  EXPECT_EQ(early.encoder, "x264");
  EXPECT_FALSE(early.width || early.height);
  EXPECT_EQ(early.framesEncoded, 0);
  EXPECT_EQ(early.fps, 0.0);

  auto ice = mk::sessionSnapshot(&iceOnly, before);
  EXPECT_EQ(ice.connectionState, "connecting");
  EXPECT_EQ(ice.iceState, "connected");

  auto live = mk::sessionSnapshot(&connected, encoding("x264", false));
  EXPECT_EQ(live.connectionState, "connected");
  EXPECT_EQ(live.width, 1920);
  EXPECT_EQ(live.height, 1080);
  EXPECT_EQ(live.framesEncoded, 120);
  EXPECT_DOUBLE_EQ(*live.fps, 60.0);

  EXPECT_EQ(mk::rttToCache({true, true, 0}), std::nullopt);
  EXPECT_EQ(mk::rttToCache({true, true, 31.5}), 31.5);
}
