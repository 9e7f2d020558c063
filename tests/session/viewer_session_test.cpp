// The host's screen in a real browser: the built host on a private Xvnc, Chromium or Firefox at the Direct
// Network share link, everything inside this test's own network namespace.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>

#include "page_scripts.h"
#include "viewer_session_harness.h"
#include "wait_until.h"
#include "x_input_recorder.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace mk::test {
namespace {

using nlohmann::json;

const Rgb kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kWhite{255, 255, 255};
const Rgb kYellow{255, 255, 0}, kMagenta{255, 0, 255}, kCyan{0, 255, 255}, kBlack{0, 0, 0};

class ViewerSessionTest : public ::testing::Test {
 protected:
  virtual BrowserKind browser() const { return BrowserKind::Chromium; }
  void SetUp() override {
    if (auto why = ViewerSessionHarness::unavailableReason(browser())) GTEST_SKIP() << *why;
  }
  void startOrFail(ViewerSessionOptions options = {}) {
    options.browser = browser();
    std::string error;
    ASSERT_TRUE(h.start(options, &error)) << error;
  }
  // Each quadrant's centre shows its colour.
  void expectQuadrants(const CdpBrowser::Page& page, const std::array<Rgb, 4>& c) {
    const double at[4][2] = {{0.25, 0.25}, {0.75, 0.25}, {0.25, 0.75}, {0.75, 0.75}};
    for (int i = 0; i < 4; ++i) {
      EXPECT_TRUE(h.waitForColor(page, at[i][0], at[i][1], c[i]))
          << "quadrant " << i << " shows "
          << json(h.sampleVideo(page, at[i][0], at[i][1]).value_or(Rgb{-1, -1, -1})).dump();
    }
  }
  // The page shows why the host refused its offer, the status document keeps the reason, no session is listed.
  void expectRefusal(const Browser::Page& page, const std::string& reason) {
    EXPECT_EQ(h.browser().waitUntil(page, "document.getElementById('notice-text').textContent === " +
                                              json(reason).dump(),
                                    std::chrono::seconds(20)),
              json(true))
        << h.evaluate(page, kNoticeText).dump();
    json status = h.api("GET", "/api/status").json();
    EXPECT_EQ(status.value("lastSessionError", ""), reason);
    EXPECT_EQ(status["sessions"].size(), 0u);
  }
  ViewerSessionHarness h;
};

// The main path in every browser the viewer supports.
class EveryBrowserTest : public ViewerSessionTest, public ::testing::WithParamInterface<BrowserKind> {
 protected:
  BrowserKind browser() const override { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Browsers, EveryBrowserTest, ::testing::Values(BrowserKind::Chromium, BrowserKind::Firefox),
                         [](const auto& info) { return std::string(Browser::name(info.param)); });

TEST_P(EveryBrowserTest, ShowsTheScreenFollowsChangesTakesInputAndEndsOnDelete) {
  constexpr int kWidth = 1280, kHeight = 720;
  ViewerSessionOptions options;
  options.geometry = std::to_string(kWidth) + "x" + std::to_string(kHeight);
  startOrFail(options);
  auto page = h.openViewer();
  ASSERT_TRUE(h.waitForFrames(page, 1)) << h.videoStats(page).dump() << " "
                                        << h.evaluate(page, kNoticeText)
                                        << "\n" << h.hostLog();
  const json first = h.videoStats(page);
  EXPECT_GE(first.value("keyFramesDecoded", 0), 1);
  expectQuadrants(page, {kRed, kGreen, kBlue, kWhite});
  // The first picture took the waiting notice away (the page then says "video-ready" to the host).
  EXPECT_EQ(h.evaluate(page, "document.getElementById('notice').hidden"), true);

  // A new picture on the X server reaches the browser, and decoding goes on.
  h.paintQuadrants({kYellow, kMagenta, kCyan, kBlack});
  expectQuadrants(page, {kYellow, kMagenta, kCyan, kBlack});
  EXPECT_GT(h.videoStats(page).value("framesDecoded", 0), first.value("framesDecoded", 0));

  // The status document lists the session, connected, with the encoder that really runs.
  json status = h.api("GET", "/api/status").json();
  ASSERT_EQ(status["sessions"].size(), 1u) << status.dump();
  const json entry = status["sessions"][0];
  EXPECT_EQ(entry["direct"], true);
  EXPECT_EQ(entry["connectionState"], "connected");
  EXPECT_FALSE(status.contains("lastSessionError")) << status.dump();
  const std::string id = entry["id"];
  json stats = h.api("GET", "/api/sessions/" + id + "/stats").json();
  EXPECT_GT(stats.value("framesEncoded", 0), 0) << stats.dump();
  EXPECT_EQ(stats.value("powerEfficientEncoder", true), false) << "software encoding never claims efficiency";

  // Input from the page reaches the X server: an X client of the test, over the picture, holds the focus.
  XInputRecorder recorder(h.display(), kWidth, kHeight);
  ASSERT_TRUE(recorder.error().empty()) << recorder.error();
  const json centre = h.evaluate(page, "(() => { const b = document.getElementById('screen')"
                                       ".getBoundingClientRect(); return [Math.round(b.left + b.width / 2), "
                                       "Math.round(b.top + b.height / 2)]; })()");
  const double cx = centre[0].get<double>(), cy = centre[1].get<double>();
  // The middle of the shown picture is the middle of the screen, give or take the rounding of the mapping.
  h.browser().pointerMove(page, cx, cy);
  EXPECT_TRUE(recorder.waitFor([&](const std::vector<XInputRecord>& ev) {
    return !ev.empty() && std::abs(ev.back().x - kWidth / 2) <= 2 && std::abs(ev.back().y - kHeight / 2) <= 2;
  })) << "pointer at " << recorder.pointer().x << "," << recorder.pointer().y;
  auto keysAndButtons = [&](size_t n) {
    std::vector<std::pair<int, unsigned>> out;
    recorder.waitFor([&](const std::vector<XInputRecord>& ev) {
      out.clear();
      for (const auto& r : ev)
        if (r.type == KeyPress || r.type == KeyRelease) out.emplace_back(r.type, r.keysym);
        else if (r.type != MotionNotify) out.emplace_back(r.type, r.detail);
      return out.size() >= n;
    });
    recorder.take();
    return out;
  };
  recorder.take();
  h.browser().click(page, cx, cy, "left");
  EXPECT_EQ(keysAndButtons(2), (std::vector<std::pair<int, unsigned>>{{ButtonPress, 1}, {ButtonRelease, 1}}));
  h.browser().tapLetter(page, 'k');
  EXPECT_EQ(keysAndButtons(2), (std::vector<std::pair<int, unsigned>>{{KeyPress, XK_k}, {KeyRelease, XK_k}}));

  // Deleting it ends the session on both sides: the page says at once that the host ended it (not seconds
  // later, when its own checks find the host silent) and closes its connection.
  const std::string ended = "The host ended this session.";
  ASSERT_EQ(h.evaluate(page, watchForNotice(ended)), json(true));
  const int64_t deletedAt = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
  EXPECT_EQ(h.api("DELETE", "/api/sessions/" + id).status, 200);
  EXPECT_EQ(h.api("GET", "/api/status").json()["sessions"].size(), 0u);
  ASSERT_EQ(h.browser().waitUntil(page, "window.__mkNoticeShownAt !== null", std::chrono::seconds(20)), json(true))
      << h.evaluate(page, kNoticeText).dump();
  const int64_t shownAfter = h.evaluate(page, "window.__mkNoticeShownAt").get<int64_t>() - deletedAt;
  std::cerr << "the page showed the end " << shownAfter << " ms after the delete\n";
  EXPECT_LT(shownAfter, 1000);
  EXPECT_EQ(h.browser().waitUntil(page, "(window.__mkPCs || [])[0].connectionState === 'closed'",
                                  std::chrono::seconds(5)),
            json(true));
  EXPECT_EQ(h.api("GET", "/api/sessions/" + id + "/stats").status, 404);
}

TEST_F(ViewerSessionTest, ModeChangeKeepsTheCaptureRunningAndAScreenWakeRestartsIt) {
  ViewerSessionOptions options;
  options.geometry = "1280x720";
  startOrFail(options);
  auto page = h.openViewer();
  ASSERT_TRUE(h.waitForFrames(page, 1)) << h.hostLog();
  expectQuadrants(page, {kRed, kGreen, kBlue, kWhite});
  const json before = h.videoStats(page);
  ASSERT_EQ(h.hostLogCount("Screen capture restarted."), 0u);

  // Xvnc offers further sizes. The capture follows the smaller screen where it runs: no restart, and one
  // keyframe at most, for the new picture size.
  ASSERT_EQ(h.xrandr({"-s", "1024x768"}), 0);
  h.paintQuadrants({kYellow, kMagenta, kCyan, kBlack});
  expectQuadrants(page, {kYellow, kMagenta, kCyan, kBlack});
  EXPECT_EQ(h.browser().waitUntil(page, pictureHasAspect(1024, 768),
                                  std::chrono::seconds(20)),
            json(true))
      << "the picture takes the new aspect ratio";
  const json after = h.videoStats(page);
  EXPECT_GT(after.value("framesDecoded", 0), before.value("framesDecoded", 0)) << h.hostLog();
  EXPECT_LE(after.value("keyFramesDecoded", 0) - before.value("keyFramesDecoded", 0), 1) << after.dump();
  EXPECT_EQ(h.hostLogCount("Screen capture restarted."), 0u) << h.hostLog();

  // The screen saver comes on and goes off again: the screens woke, and the capture restarts once.
  for (const char* arg : {"activate", "reset"}) ASSERT_EQ(runProgram({"xset", "-display", h.display(), "s", arg}), 0);
  EXPECT_TRUE(waitUntil([&] { return h.hostLogCount("Screen capture restarted.") == 1; })) << h.hostLog();
  h.paintQuadrants({kRed, kGreen, kBlue, kWhite});
  expectQuadrants(page, {kRed, kGreen, kBlue, kWhite});
  EXPECT_EQ(h.hostLogCount("Screen capture restarted."), 1u) << h.hostLog();
  EXPECT_EQ(h.onlySessionID().empty(), false) << "the session goes on";
}

// As a user has it: `marrowkite start` with no setting in the environment, on a real X server. The host
// encodes with this platform's encoders, says so, and takes the viewer's input.
TEST_F(ViewerSessionTest, AHostFromTheStartCommandServesWithoutAnySetting) {
  constexpr int kWidth = 1280, kHeight = 720;
  ViewerSessionOptions options;
  options.launchedByStartCommand = true;
  startOrFail(options);
  json status = h.api("GET", "/api/status").json();
  EXPECT_EQ(status["platform"], "linux");
  EXPECT_EQ(status["codecs"], json({"H265", "H264"})) << "HEVC on the same terms";
  std::ifstream cmdline("/proc/" + std::to_string(h.hostPid()) + "/cmdline");
  std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  EXPECT_NE(args.find(std::string("\0--background", 13)), std::string::npos) << "launched for its status menu";

  auto page = h.openViewer();
  ASSERT_TRUE(h.waitForFrames(page, 1)) << h.videoStats(page).dump() << " " << h.evaluate(page, kNoticeText);
  expectQuadrants(page, {kRed, kGreen, kBlue, kWhite});
  status = h.api("GET", "/api/status").json();
  ASSERT_EQ(status["sessions"].size(), 1u) << status.dump();
  EXPECT_EQ(status["sessions"][0]["encoder"], "x264 (software)") << status.dump();
  EXPECT_FALSE(status.contains("lastSessionError")) << status.dump();

  XInputRecorder recorder(h.display(), kWidth, kHeight);
  ASSERT_TRUE(recorder.error().empty()) << recorder.error();
  const json centre = h.evaluate(page, "(() => { const b = document.getElementById('screen')"
                                       ".getBoundingClientRect(); return [Math.round(b.left + b.width / 2), "
                                       "Math.round(b.top + b.height / 2)]; })()");
  recorder.take();
  h.browser().click(page, centre[0].get<double>(), centre[1].get<double>(), "left");
  EXPECT_TRUE(recorder.waitFor([](const std::vector<XInputRecord>& ev) {
    for (const auto& r : ev)
      if (r.type == ButtonRelease && r.detail == 1) return true;
    return false;
  })) << "the click reached the X server";
}

class FirefoxSessionTest : public ViewerSessionTest {
 protected:
  BrowserKind browser() const override { return BrowserKind::Firefox; }
};

TEST_F(FirefoxSessionTest, WithoutH264InItsOfferTheHostRefusesIt) {
  // A stock profile here: without the platform decoder's H.264 the offer has only VP8, VP9 and AV1.
  ViewerSessionOptions options;
  options.browserPreferences = {{"media.webrtc.hw.h264.enabled", false}};
  startOrFail(options);
  expectRefusal(h.openViewer(), "KiteRTC failed to negotiate SDP offer (rc=-3).");
}

}  // namespace
}  // namespace mk::test
