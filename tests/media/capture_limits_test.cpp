#include <gtest/gtest.h>

#include "media/capture_limits.h"

namespace {

using mk::CaptureLimits;
using mk::PixelSize;

TEST(CaptureLimitsTable, HoldsTheHevcLevelsThreeToSixPointTwo) {
  struct Row {
    int key;
    int64_t lumaPs, lumaSr;
  };
  const Row rows[] = {{90, 552960, 16588800},       {93, 983040, 33177600},      {120, 2228224, 66846720},
                      {123, 2228224, 133693440},    {150, 8912896, 267386880},   {153, 8912896, 534773760},
                      {156, 8912896, 1069547520},   {180, 35651584, 1069547520}, {183, 35651584, 2139095040},
                      {186, 35651584, 4278190080}};
  const auto& table = mk::captureLimitsTable();
  ASSERT_EQ(table.size(), std::size(rows));
  for (const auto& r : rows) {
    SCOPED_TRACE(r.key);
    ASSERT_TRUE(table.count(r.key));
    EXPECT_EQ(table.at(r.key), (CaptureLimits{1, r.lumaPs, r.lumaSr}));
  }
  EXPECT_FALSE(table.count(60));
  EXPECT_FALSE(table.count(150 + 1));
}

TEST(H264HighLevelTable, HoldsTheHighProfileLevelsWithMaxFsAndMaxMbps) {
  struct Row {
    const char* key;
    int level;
    int64_t maxFs, maxMbps;
  };
  const Row rows[] = {{"64001e", 30, 1620, 40500},   {"64001f", 31, 3600, 108000},   {"640020", 32, 5120, 216000},
                      {"640028", 40, 8192, 245760},  {"640029", 41, 8192, 245760},   {"64002a", 42, 8704, 522240},
                      {"640032", 50, 22080, 589824}, {"640033", 51, 36864, 983040},  {"640034", 52, 36864, 2073600}};
  const auto& table = mk::h264HighLevelTable();
  ASSERT_EQ(table.size(), std::size(rows));
  for (const auto& r : rows) {
    SCOPED_TRACE(r.key);
    ASSERT_TRUE(table.count(r.key));
    const auto& row = table.at(r.key);
    EXPECT_EQ(row.profileLevel, (mk::codec::ProfileLevel{mk::codec::H264Profile::high, r.level}));
    EXPECT_EQ(row.maxFrameBlocks, r.maxFs);
    EXPECT_EQ(row.maxBlockRate, r.maxMbps);
  }
  EXPECT_FALSE(table.count("64001E"));  // keys are lower case
}

CaptureLimits h264(const char* key) {
  const auto& row = mk::h264HighLevelTable().at(key);
  return {16, row.maxFrameBlocks, row.maxBlockRate};
}
CaptureLimits hevc(int key) { return mk::captureLimitsTable().at(key); }

TEST(CaptureOutputSize, FollowsTheLevelBudgetAndTheViewersMaximum) {
  struct Case {
    const char* what;
    PixelSize native;
    int fps;
    CaptureLimits limits;
    std::optional<PixelSize> maxSize;
    PixelSize expected;
  };
  const Case cases[] = {
      {"fits HEVC 5.1 unscaled", {3024, 1964}, 60, hevc(153), std::nullopt, {3024, 1964}},
      {"5K at H.264 5.2 scales and snaps to 32x18", {5120, 2880}, 60, h264("640034"), std::nullopt, {3936, 2214}},
      {"1080p30 at H.264 3.1 becomes 720p", {1920, 1080}, 30, h264("64001f"), std::nullopt, {1280, 720}},
      {"viewer maximum on a 16:10 display", {2560, 1600}, 60, hevc(186), PixelSize{1280, 720}, {1152, 720}},
      {"odd native width is made even", {1367, 768}, 60, hevc(153), std::nullopt, {1366, 768}},
      {"zero maximum width is unlimited", {1920, 1080}, 60, hevc(153), PixelSize{0, 2000}, {1920, 1080}},
      {"negative maximum height is unlimited", {1920, 1080}, 60, hevc(153), PixelSize{4000, -1}, {1920, 1080}},
      {"only the width limited", {1920, 1080}, 60, hevc(153), PixelSize{960, 0}, {960, 540}},
      {"tiny native size stays at least 2x2", {1, 1}, 60, hevc(90), std::nullopt, {2, 2}},
      {"1080p60 at H.264 4.2 is within budget", {1920, 1080}, 60, h264("64002a"), std::nullopt, {1920, 1080}},
      {"1080p120 at H.264 4.2 exceeds the rate", {1920, 1080}, 120, h264("64002a"), std::nullopt, {1376, 774}},
      {"frame rate 0 counts as 1", {1920, 1080}, 0, h264("64001e"), std::nullopt, {832, 468}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const PixelSize got = mk::captureOutputSize(c.native, c.fps, c.limits, c.maxSize);
    EXPECT_EQ(got.width, c.expected.width);
    EXPECT_EQ(got.height, c.expected.height);
    if (got != PixelSize{c.native.width & ~1, c.native.height & ~1} && c.native.width > 2) {
      // A scaled size fits the budget and the maximum.
      const int64_t s = c.limits.blockSize;
      const int64_t blocks = ((got.width + s - 1) / s) * ((got.height + s - 1) / s);
      EXPECT_LE(blocks, std::min<int64_t>(c.limits.maxBlockRate / std::max(c.fps, 1), c.limits.maxFrameBlocks));
    }
  }
}

}  // namespace
