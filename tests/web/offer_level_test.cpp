// The codec level the viewer page declares in the offer it posts: raised to what the picture needs where the
// browser's Media Capabilities say it decodes that smoothly, and left as the browser wrote it otherwise. The
// module runs in Chromium against decoders the test describes; the whole page runs as a phone.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "page_scripts.h"
#include "viewer_fixture.h"

namespace mk::test {
namespace {

using nlohmann::json;

// An offer as Chromium writes its video section (H.264 in four profiles, RTX beside the first), with an H.265
// format at level 3.1 when `hevc`, and an audio section whose payload type 102 must be left alone.
std::string offerSdp(bool hevc) {
  std::string s =
      "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 102\r\na=rtpmap:102 opus/48000/2\r\na=fmtp:102 profile-level-id=42001f\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 102 103 104 106 112 108\r\n"
      "a=rtpmap:102 H264/90000\r\n"
      "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\r\n"
      "a=rtpmap:103 rtx/90000\r\na=fmtp:103 apt=102\r\n"
      "a=fmtp:104 profile-level-id=42e01f;level-asymmetry-allowed=1;packetization-mode=1\r\n"
      "a=rtpmap:104 H264/90000\r\n"
      "a=rtpmap:106 H264/90000\r\n"
      "a=fmtp:106 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f\r\n"
      "a=rtpmap:112 H264/90000\r\n"
      "a=fmtp:112 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640034\r\n";
  if (hevc) s += "a=rtpmap:108 H265/90000\r\na=fmtp:108 level-id=93;profile-id=1;tier-flag=0;tx-mode=SRST\r\n";
  return s;
}

// Every H.264 profile-level-id of the video section, in order.
std::vector<std::string> videoProfileLevels(const std::string& sdp) {
  std::vector<std::string> out;
  const size_t video = sdp.find("m=video");
  const std::string part = video == std::string::npos ? "" : sdp.substr(video);
  const std::regex re("profile-level-id=([0-9a-fA-F]{6})");
  for (auto it = std::sregex_iterator(part.begin(), part.end(), re); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1]);
  return out;
}

class OfferLevelTest : public ViewerTest {};

TEST_F(OfferLevelTest, RaisesEachH264LevelToTheLowestThatHoldsThePictureWhereTheDecoderIsSmooth) {
  host->handle("POST", "/api/offer", [](const RecordedRequest&) { return FakeReply::json(503, {{"error", "No."}}); });
  auto page = openPage("/");
  // The decoders the cases describe. "smooth": yes to everything; "rough": supported but not smooth;
  // "no-webrtc": a browser without the "webrtc" type, smooth through "media-source"; "silent": never answers.
  browser.evaluate(page, R"JS(
    window.__decoder = (kind) => {
      const asked = [];
      return {asked, decodingInfo(config) {
        asked.push([config.type, config.video.contentType, config.video.width, config.video.height,
                    config.video.framerate]);
        if (kind === 'silent') return new Promise(() => {});
        if (kind === 'no-webrtc' && config.type === 'webrtc') return Promise.reject(new TypeError('type'));
        return Promise.resolve({supported: true, smooth: kind !== 'rough', powerEfficient: false});
      }};
    };
    true
  )JS");
  struct Case {
    std::string name;
    json status;  // displays known to the page, or null
    std::string displayID;
    int capWidth, capHeight, fps;
    std::string decoder;
    bool hevc;
    std::vector<std::string> levels;  // the offer's profile-level-ids after the call
    json hevcLevel;                   // null: no wish
    json firstQuestion;               // [type, content type, width, height, fps]
  };
  const json desktop = {{"displays", {{{"id", "DP-1"}, {"primary", true}, {"pixelWidth", 1920}, {"pixelHeight", 1080}},
                                      {{"id", "HDMI-1"}, {"primary", false}, {"pixelWidth", 3840}, {"pixelHeight", 2160}},
                                      {{"id", "virtual"}, {"isVirtual", true}, {"width", 5120}, {"height", 2880}}}}};
  const std::vector<std::string> asOffered = {"42001f", "42e01f", "4d001f", "640034"};
  const Case cases[] = {
      {"1080p30", desktop, "main", 1920, 1080, 30, "smooth", false, {"420028", "42e028", "4d0028", "640034"}, nullptr,
       {"webrtc", "video/H264;packetization-mode=1;profile-level-id=420028", 1920, 1080, 30}},
      {"1080p60", desktop, "main", 1920, 1080, 60, "smooth", true, {"42002a", "42e02a", "4d002a", "640034"}, 123,
       {"webrtc", "video/H264;packetization-mode=1;profile-level-id=42002a", 1920, 1080, 60}},
      {"1080p30 H.265", desktop, "DP-1", 1920, 1080, 30, "smooth", true, {"420028", "42e028", "4d0028", "640034"}, 120,
       {"webrtc", "video/H264;packetization-mode=1;profile-level-id=420028", 1920, 1080, 30}},
      {"2160p30 by display key", desktop, "HDMI-1", 3840, 2160, 30, "smooth", false,
       {"420033", "42e033", "4d0033", "640034"}, nullptr,
       {"webrtc", "video/H264;packetization-mode=1;profile-level-id=420033", 3840, 2160, 30}},
      // Beyond every level the host knows: the highest, and the host scales the picture into it.
      {"virtual 5K at 60", desktop, "virtual", 5120, 2880, 60, "smooth", false, {"420034", "42e034", "4d0034", "640034"},
       nullptr, {"webrtc", "video/H264;packetization-mode=1;profile-level-id=420034", 5120, 2880, 60}},
      // The viewer's size cap holds the picture down: 1920x1080 into 1280x720 needs no more than level 3.1.
      {"capped to 720p30", desktop, "main", 1280, 720, 30, "smooth", false, asOffered, nullptr, nullptr},
      {"capped to 720p60", desktop, "main", 1280, 720, 60, "smooth", false, {"420020", "42e020", "4d0020", "640034"},
       nullptr, {"webrtc", "video/H264;packetization-mode=1;profile-level-id=420020", 1280, 720, 60}},
      // Without the host's status the cap is the largest picture there can be.
      {"no status", nullptr, "main", 1920, 1080, 60, "smooth", false, {"42002a", "42e02a", "4d002a", "640034"}, nullptr,
       {"webrtc", "video/H264;packetization-mode=1;profile-level-id=42002a", 1920, 1080, 60}},
      {"decoder not smooth", desktop, "main", 1920, 1080, 60, "rough", true, asOffered, nullptr,
       {"webrtc", "video/H264;packetization-mode=1;profile-level-id=42002a", 1920, 1080, 60}},
      {"no webrtc type", desktop, "main", 1920, 1080, 30, "no-webrtc", true, {"420028", "42e028", "4d0028", "640034"},
       120, {"webrtc", "video/H264;packetization-mode=1;profile-level-id=420028", 1920, 1080, 30}},
      {"no answer", desktop, "main", 1920, 1080, 60, "silent", true, asOffered, nullptr,
       {"webrtc", "video/H264;packetization-mode=1;profile-level-id=42002a", 1920, 1080, 60}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sdp = offerSdp(c.hevc);
    const json offer = {{"sdp", sdp},           {"displayID", c.displayID}, {"fps", c.fps},
                        {"maxWidth", c.capWidth}, {"maxHeight", c.capHeight}};
    const json r = browser.evaluate(
        page, "(async () => { const d = __decoder(" + json(c.decoder).dump() +
                  "); const r = await marrowkiteOfferLevel.declareDecoderLevels(" + offer.dump() + ", " +
                  c.status.dump() + ", d); return {sdp: r.sdp, hevcLevel: r.hevcLevel === undefined ? null : "
                  "r.hevcLevel, asked: d.asked}; })()",
        std::chrono::seconds(10));
    const std::string posted = r["sdp"];
    EXPECT_EQ(videoProfileLevels(posted), c.levels);
    EXPECT_EQ(r["hevcLevel"], c.hevcLevel);
    if (c.firstQuestion.is_null()) EXPECT_TRUE(r["asked"].empty()) << r["asked"].dump();
    else EXPECT_EQ(r["asked"].empty() ? json() : r["asked"][0], c.firstQuestion);
    // Nothing else of the offer changes: the audio section's format and the H.265 level stay as written.
    EXPECT_EQ(posted.substr(0, posted.find("m=video")), sdp.substr(0, sdp.find("m=video")));
    EXPECT_EQ(std::regex_replace(posted, std::regex("profile-level-id=[0-9a-f]{6}"), ""),
              std::regex_replace(sdp, std::regex("profile-level-id=[0-9a-f]{6}"), ""));
    if (c.decoder == "no-webrtc") {
      // The same question again as a media source, with the MP4 codec string of the raised profile.
      const json expected = {"media-source", "video/mp4; codecs=\"avc1.420028\"", 1920, 1080, 30};
      EXPECT_NE(std::find(r["asked"].begin(), r["asked"].end(), expected), r["asked"].end()) << r["asked"].dump();
      const json hevcAsked = {"media-source", "video/mp4; codecs=\"hvc1.1.6.L120.B0\"", 1920, 1080, 30};
      EXPECT_NE(std::find(r["asked"].begin(), r["asked"].end(), hevcAsked), r["asked"].end()) << r["asked"].dump();
    }
  }
  browser.close(page);
}

// The page itself on a phone (390x844 CSS pixels at 3 device pixels each, touch) asking for 60 fps: what it
// posts follows its decoder's answer, made here by a script that runs before the page's own; the browser's own
// local description keeps the levels it wrote.
TEST_F(OfferLevelTest, APhoneKeepsTheBrowsersLevelUnlessItsDecoderIsSmoothAtTheSize) {
  host->handle("POST", "/api/offer", [](const RecordedRequest&) { return FakeReply::json(503, {{"error", "No."}}); });
  struct Case {
    bool smooth;
    std::string raisedTo;  // the level byte of every offered H.264 format below it; empty: as the browser wrote it
  };
  // The fake host's display is 1280x720, which at 60 fps needs level 3.2 (as does what a phone's size cap may
  // leave of it).
  const Case cases[] = {{false, ""}, {true, "20"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.smooth ? "smooth" : "not smooth");
    const std::string decoder =
        std::string("navigator.mediaCapabilities.decodingInfo = (config) => { window.__asked = (window.__asked || "
                    "[]).concat([[config.video.width, config.video.height, config.video.framerate]]); return "
                    "Promise.resolve({supported: true, smooth: ") +
        (c.smooth ? "true" : "false") + ", powerEfficient: false}); };";
    const size_t mark = host->requests().size();
    auto page = browser.openDevicePage(host->origin() + "/?fps=60", kPhonePortrait,
                                       std::string(kRecordPeerConnections) + decoder);
    auto request = host->waitFor("POST", "/api/offer", mark);
    ASSERT_TRUE(request);
    const json body = json::parse(request->body);
    EXPECT_FALSE(body.contains("hevcLevel"));
    const std::string local = browser.evaluate(page, "__mkPCs[0].localDescription.sdp");
    const auto offered = videoProfileLevels(local), posted = videoProfileLevels(body["sdp"]);
    ASSERT_FALSE(offered.empty());
    ASSERT_EQ(posted.size(), offered.size());
    for (size_t i = 0; i < offered.size(); ++i) {
      const bool below = !c.raisedTo.empty() && std::stoi(offered[i].substr(4), nullptr, 16) <
                                                    std::stoi(c.raisedTo, nullptr, 16);
      EXPECT_EQ(posted[i], below ? offered[i].substr(0, 4) + c.raisedTo : offered[i]) << local;
    }
    // The question was about the fake host's 1280x720 display as it fits into the page's size cap.
    const double scale = std::min({1.0, body["maxWidth"].get<double>() / 1280, body["maxHeight"].get<double>() / 720});
    EXPECT_EQ(browser.evaluate(page, "__asked[0]"), json({int(1280 * scale), int(720 * scale), 60}));
    browser.close(page);
  }
}

}  // namespace
}  // namespace mk::test
