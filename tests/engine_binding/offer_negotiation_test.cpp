// Codec choice, bitrate caps and the limits of negotiated H.264 and HEVC levels.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "media/offer_negotiation.h"

namespace mk {
namespace {

using codec::H264Profile;

// Megabits are held between 1 and 50 and then multiplied by 1,000,000; a missing value gives
// 25,000,000. The two extreme rows require this order, because multiplying INT64_MAX first would
// overflow.
TEST(OfferNegotiation, BitrateCapFromMbps) {
  struct Case {
    std::optional<int64_t> mbps;
    int64_t cap;
  } cases[] = {
      {std::nullopt, 25'000'000}, {0, 1'000'000},      {1, 1'000'000},           {-7, 1'000'000},
      {2, 2'000'000},             {3, 3'000'000},      {50, 50'000'000},         {80, 50'000'000},
      {INT64_MAX, 50'000'000},    {INT64_MIN, 1'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mbps ? std::to_string(*c.mbps) : "absent");
    EXPECT_EQ(bitrateCapBps(c.mbps), c.cap);
  }
}

TEST(OfferNegotiation, CodecChoice) {
  struct Case {
    std::optional<std::string> preferred, codec;
    bool hevcSupported;
    const char* chosen;
  } cases[] = {
      {" hevc ", std::nullopt, true, "H265"},
      {" hevc ", std::nullopt, false, "H264"},
      {"H265\n", "H264", true, "H265"},
      {std::nullopt, "h265", true, "H265"},
      {std::nullopt, "h265", false, "H264"},
      {std::nullopt, " HEVC", true, "H265"},
      {"Auto", "hevc", true, "H265"},
      {"auto", "VP9", true, "H264"},
      {std::nullopt, std::nullopt, true, "H264"},
      {"H264", "H265", true, "H264"},
      {"vp8", "H265", true, "H264"},
      {"", "H265", true, "H264"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.preferred ? *c.preferred : "-") + "/" + (c.codec ? *c.codec : "-") +
                 (c.hevcSupported ? " hevc" : ""));
    EXPECT_EQ(chooseVideoCodec(c.preferred, c.codec, c.hevcSupported), c.chosen);
  }
}

// The last two hex digits are the level: 1f is 31, level 3.1. Limits come from the High table row
// of the same level, whatever the profile is. An unknown level gets the limits of 5.0, but is
// reported as 0 for baseline and main and as 50 for high. An unknown profile such as f4 is treated
// as baseline with level 0, even though its 32 would be a known level.
TEST(OfferNegotiation, H264ProfileAndLevel) {
  const auto& table = h264HighLevelTable();
  // Uses at(), so a mistyped row name in the table below throws instead of comparing with zeros.
  auto rowLimits = [&](const char* key) {
    const H264HighLevel& r = table.at(key);
    return CaptureLimits{16, r.maxFrameBlocks, r.maxBlockRate};
  };
  struct Case {
    const char* profileLevelId;
    codec::ProfileLevel profileLevel;
    const char* limitsRow;
  } cases[] = {
      {"42e01f", {H264Profile::baseline, 31}, "64001f"},
      {"42E01F", {H264Profile::baseline, 31}, "64001f"},
      {"42001e", {H264Profile::baseline, 30}, "64001e"},
      {"42e034", {H264Profile::baseline, 52}, "640034"},
      {"42e015", {H264Profile::baseline, 0}, "640032"},  // unknown level: automatic, limits of 5.0
      {"640033", {H264Profile::high, 51}, "640033"},
      {"64002a", {H264Profile::high, 42}, "64002a"},
      {"640015", {H264Profile::high, 50}, "640032"},
      {"4d0029", {H264Profile::main, 41}, "640029"},
      {"4d0020", {H264Profile::main, 32}, "640020"},
      {"4dffff", {H264Profile::main, 0}, "640032"},
      {"f40032", {H264Profile::baseline, 0}, "640032"},
      {"64001", {H264Profile::high, 50}, "640032"},  // not six characters
      {"", {H264Profile::high, 50}, "640032"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profileLevelId);
    const NegotiatedVideo v = h264ProfileLevel(c.profileLevelId);
    EXPECT_EQ(v.profileLevel, c.profileLevel);
    EXPECT_EQ(v.limits, rowLimits(c.limitsRow));
  }
}

// Level ids are 30 times the level, so 93 is 3.1 and 153 is 5.1. max-recv-level-id beats level-id
// in either order, and the result is rounded down to a known level: 100 gives 93, 1000 gives 186,
// and anything under 90 gives 90. A known wish can raise the offer but not lower it. A number too
// long to read counts as missing, so it ends at the default 153 and not at 186.
TEST(OfferNegotiation, HevcLevelFromFmtpAndWish) {
  struct Case {
    const char* fmtp;
    std::optional<int> wish;
    int level;
  } cases[] = {
      {"level-id=93;max-recv-level-id=120", std::nullopt, 120},
      {"max-recv-level-id=120;level-id=93", std::nullopt, 120},
      {"level-id=100", std::nullopt, 93},
      {"level-id=60", std::nullopt, 90},
      {"", std::nullopt, 153},
      {"profile-id=1;tier-flag=0", std::nullopt, 153},
      {"level-id=93", 156, 156},
      {"level-id=156", 93, 156},
      {"", 100, 153},                       // a wish that is no known level counts for nothing
      {"", 120, 120},
      {" Level-ID = +120 ;;tx-mode=SRST", std::nullopt, 120},
      {"level-id=-5", std::nullopt, 90},
      {"level-id=abc;profile-id=1", std::nullopt, 153},
      {"level-id=150;level-id=93", std::nullopt, 93},  // the later piece wins
      {"level-id=99999999999999999999999", std::nullopt, 153},
      {"level-id=1000", std::nullopt, 186},
      {"level-id", std::nullopt, 153},
      {"max-recv-level-id=186;level-id=90", std::nullopt, 186},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fmtp) + " wish " + (c.wish ? std::to_string(*c.wish) : "-"));
    EXPECT_EQ(hevcLevel(c.fmtp, c.wish), c.level);
    // Capture limits must follow the same level choice, so both functions are given the same
    // input.
    EXPECT_EQ(hevcLevelLimits(c.fmtp, c.wish), captureLimitsTable().at(c.level));
  }
}

}  // namespace
}  // namespace mk
