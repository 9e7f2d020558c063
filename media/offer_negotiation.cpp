#include "media/offer_negotiation.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include "sys/text.h"

namespace mk {

namespace {

constexpr std::string_view kSpace = " \t\n\r\v\f";

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}


// A decimal integer with an optional sign and nothing else; none when it is not one or does not fit.
std::optional<int64_t> parseSignedDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (value > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

int levelIdcOf(std::string_view levelText) {
  static const std::pair<std::string_view, int> kLevels[] = {
      {"1e", 30}, {"1f", 31}, {"20", 32}, {"28", 40}, {"29", 41}, {"2a", 42}, {"32", 50}, {"33", 51}, {"34", 52},
  };
  for (const auto& [text, idc] : kLevels)
    if (text == levelText) return idc;
  return 0;  // automatic
}

}  // namespace

int64_t bitrateCapBps(std::optional<int64_t> maxBitrateMbps) {
  if (!maxBitrateMbps) return 25'000'000;
  if (*maxBitrateMbps < 2) return 1'000'000;
  return std::min<int64_t>(*maxBitrateMbps, 50) * 1'000'000;
}

std::string chooseVideoCodec(const std::optional<std::string>& preferredCodec,
                             const std::optional<std::string>& codec, bool hevcSupported) {
  const std::string preference = preferredCodec ? upper(trim(*preferredCodec, kSpace)) : "AUTO";
  const std::string asked = codec ? upper(trim(*codec, kSpace)) : "H264";
  const auto hevcOr264 = [&] { return hevcSupported ? std::string("H265") : std::string("H264"); };
  if (preference == "H265" || preference == "HEVC") return hevcOr264();
  if (preference == "AUTO" && (asked == "H265" || asked == "HEVC")) return hevcOr264();
  return "H264";
}

NegotiatedVideo h264ProfileLevel(std::string_view profileLevelIdText) {
  const std::string p = asciiLower(profileLevelIdText);
  const std::string levelText = p.size() == 6 ? p.substr(4, 2) : "32";
  const std::string profileText = p.size() == 6 ? p.substr(0, 2) : "64";

  const auto& table = h264HighLevelTable();
  auto row = table.find("6400" + levelText);
  if (row == table.end()) row = table.find("640032");
  NegotiatedVideo out;
  out.limits = CaptureLimits{16, row->second.maxFrameBlocks, row->second.maxBlockRate};

  using codec::H264Profile;
  if (profileText == "42") {
    out.profileLevel = {H264Profile::baseline, levelIdcOf(levelText)};
  } else if (profileText == "4d") {
    out.profileLevel = {H264Profile::main, levelIdcOf(levelText)};
  } else if (profileText == "64") {
    out.profileLevel = row->second.profileLevel;
  } else {
    out.profileLevel = {H264Profile::baseline, 0};
  }
  return out;
}

int hevcLevel(std::string_view fmtp, std::optional<int> wish) {
  std::optional<int64_t> receiveLevel, offerLevel;
  while (!fmtp.empty()) {
    const size_t semi = fmtp.find(';');
    std::string_view piece = trim(fmtp.substr(0, semi), kSpace);
    fmtp = semi == std::string_view::npos ? std::string_view() : fmtp.substr(semi + 1);
    const size_t eq = piece.find('=');
    if (piece.empty() || eq == std::string_view::npos) continue;
    const auto value = parseSignedDecimal(trim(piece.substr(eq + 1), kSpace));
    if (!value) continue;
    const std::string key = asciiLower(trim(piece.substr(0, eq), kSpace));
    if (key == "max-recv-level-id") receiveLevel = value;
    else if (key == "level-id") offerLevel = value;
  }
  const std::optional<int64_t> offered = receiveLevel ? receiveLevel : offerLevel;

  const auto& table = captureLimitsTable();
  std::optional<int64_t> wished;
  if (wish && table.count(*wish)) wished = *wish;

  std::optional<int64_t> cap;
  if (offered) cap = offered;
  if (wished) cap = cap ? std::max(*cap, *wished) : *wished;
  if (!cap) return 153;

  int level = table.begin()->first;
  for (const auto& [key, limits] : table)
    if (key <= *cap) level = key;
  return level;
}

CaptureLimits hevcLevelLimits(std::string_view fmtp, std::optional<int> wish) {
  return captureLimitsTable().at(hevcLevel(fmtp, wish));
}

bool hevcEncodingSupported() { return codec::videoEncoderAvailable(codec::VideoCodec::hevc); }

const std::vector<std::string>& supportedVideoCodecs() {
  static const std::vector<std::string> codecs =
      hevcEncodingSupported() ? std::vector<std::string>{"H265", "H264"} : std::vector<std::string>{"H264"};
  return codecs;
}

std::string expectedEncoderName(bool hevc) {
  // The encoder createVideoEncoder will make for the codec.
  const auto c = hevc ? codec::VideoCodec::hevc : codec::VideoCodec::h264;
  if (!codec::videoEncoderAvailable(c)) return "none";
  return hevc ? "x265 (software)" : "x264 (software)";
}

}  // namespace mk
