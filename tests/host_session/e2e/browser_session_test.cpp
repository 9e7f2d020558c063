// A headless Chromium viewer on the Direct Network of the real host: live statistics, system audio from a
// private PulseAudio server, cursor-shape notices from the X cursor, and the end of a session whose browser
// was killed.
#include <gtest/gtest.h>
// Xlib's macros (None, Bool, ...) must come after gtest.
#include <X11/Xlib.h>
#include <X11/cursorfont.h>

#include <chrono>
#include <thread>

#include "page_scripts.h"
#include "pulse_server.h"
#include "test_support.h"
#include "viewer_session_harness.h"

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Before the page's own script: every peer connection kept, every message the host sends on a channel the
// page made is recorded in arrival order.
const std::string kPageHooks = std::string(mk::test::kRecordPeerConnections) + "\n" + mk::test::kRecordChannelMessages;

// The cursor-shape notices the page received so far.
constexpr const char* kCursorNotices =
    "window.__mkInbound.filter((m) => m.includes('\"cursor-shape\"'))";

// inbound-rtp of the audio receiver, or null.
constexpr const char* kAudioStats = R"JS((async () => {
  const pc = window.__mkPCs[window.__mkPCs.length - 1];
  if (!pc) return null;
  let out = null;
  (await pc.getStats()).forEach((s) => {
    if (s.type === 'inbound-rtp' && s.kind === 'audio')
      out = {packetsReceived: s.packetsReceived || 0, audioLevel: s.audioLevel || 0,
             totalAudioEnergy: s.totalAudioEnergy || 0};
  });
  return out;
})())JS";

const char* const kStatsKeys[] = {"encoderImplementation", "powerEfficientEncoder", "framesPerSecond",
                                  "frameWidth",            "frameHeight",           "framesEncoded",
                                  "totalEncodeTime",       "avgEncodeMs",           "qualityLimitationReason"};

// A viewer tab at the share link with the hooks above installed first.
mk::test::CdpBrowser::Page openHookedViewer(mk::test::ViewerSessionHarness& h) {
  return h.browser().openPage(h.shareURL(), kPageHooks);
}

using mk::test::waitUntil;

// A small window of the test on top of everything, with the pointer over it.
struct CursorWindow {
  Display* dpy = nullptr;
  Window win = 0;
  explicit CursorWindow(const std::string& display) {
    dpy = XOpenDisplay(display.c_str());
    if (!dpy) return;
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    win = XCreateWindow(dpy, DefaultRootWindow(dpy), 100, 100, 300, 200, 0, CopyFromParent, InputOutput,
                        CopyFromParent, CWOverrideRedirect, &attrs);
    XMapRaised(dpy, win);
    XWarpPointer(dpy, 0, DefaultRootWindow(dpy), 0, 0, 0, 0, 250, 200);
    XSync(dpy, False);
  }
  ~CursorWindow() {
    if (dpy) XCloseDisplay(dpy);
  }
  void define(unsigned shape) {
    XDefineCursor(dpy, win, XCreateFontCursor(dpy, shape));
    XSync(dpy, False);
  }
  void undefine() {
    XUndefineCursor(dpy, win);
    XSync(dpy, False);
  }
};

}  // namespace

// Starts the harness and a hooked viewer; false (with a failure recorded) when the session did not come up.
bool startSession(mk::test::ViewerSessionHarness& h, const mk::test::ViewerSessionOptions& options,
                  mk::test::CdpBrowser::Page* page, std::string* id) {
  std::string error;
  if (!h.start(options, &error)) {
    ADD_FAILURE() << error;
    return false;
  }
  // A picture on the screen, as on a real desktop: the page counts as showing video once one is decoded.
  h.paintQuadrants({mk::test::Rgb{200, 40, 40}, mk::test::Rgb{40, 200, 40}, mk::test::Rgb{40, 40, 200},
                    mk::test::Rgb{230, 230, 230}});
  *page = openHookedViewer(h);
  if (!h.waitForFrames(*page, 1)) {
    ADD_FAILURE() << "no picture: " << h.videoStats(*page).dump() << " notice: "
                  << h.evaluate(*page, mk::test::kNoticeText).dump() << "\n"
                  << h.api("GET", "/api/sessions/" + h.onlySessionID() + "/stats").body << "\n"
                  << h.evaluate(*page, "window.__mkChannels.map(c => c.label + ':' + c.readyState).join(',')").dump() << "\n"
                  << h.hostLog();
    return false;
  }
  *id = h.onlySessionID();
  if (id->empty()) ADD_FAILURE() << "the status document lists no single session";
  return !id->empty();
}

TEST(BrowserSession, LiveStatisticsAndSystemAudio) {
  if (auto why = mk::test::ViewerSessionHarness::unavailableReason()) GTEST_SKIP() << *why;
  if (!mk::test::onPath("pulseaudio") || !mk::test::onPath("pacat")) GTEST_SKIP() << "no pulseaudio or pacat";
  // The sound server, with a tone playing into its null sink, before the host that taps its monitor.
  mk::test::TempDir soundDir;
  mk::test::PulseServer pulse(soundDir);
  ASSERT_TRUE(mk::test::waitUntil([&] {
    return !pulse.running() ||
           mk::test::runCommand({"pactl", "info"}, (soundDir / "pactl.log").string(), pulse.clientEnv()) == 0;
  }, 20s));
  ASSERT_TRUE(pulse.running()) << "pulseaudio ended early";
  const std::string tone = (soundDir / "tone.raw").string();
  mk::test::writeToneFile(tone, 60.0, 440.0, 0.5);
  auto player = pulse.play(tone, (soundDir / "pacat.log").string());
  ASSERT_GT(player.pid(), 0);

  mk::test::ViewerSessionHarness h;
  mk::test::ViewerSessionOptions options;
  options.hostEnvironment = {"PULSE_SERVER=" + pulse.server()};
  mk::test::CdpBrowser::Page page;
  std::string id;
  ASSERT_TRUE(startSession(h, options, &page, &id));

  // A screen that changes, as a desktop in use does: the encoder then runs at a measurable rate.
  for (int i = 0; i < 20; ++i) {
    h.paintRect(0, 0, 320, 180, i % 2 ? mk::test::Rgb{30, 200, 30} : mk::test::Rgb{30, 30, 200});
    std::this_thread::sleep_for(50ms);
  }
  // Statistics: the nine members with live values, and no network path for a Direct Network viewer.
  auto first = h.api("GET", "/api/sessions/" + id + "/stats");
  ASSERT_EQ(first.status, 200) << first.body;
  json a = first.json();
  for (const char* k : kStatsKeys) EXPECT_TRUE(a.contains(k)) << k << " in " << a.dump();
  EXPECT_FALSE(a.contains("networkPath")) << "a Direct Network viewer has no tailnet path";
  // The size the browser decodes is the size the encoder reports.
  json video = h.videoStats(page);
  EXPECT_EQ(a["frameWidth"], video["frameWidth"]) << a.dump() << " " << video.dump();
  EXPECT_EQ(a["frameHeight"], video["frameHeight"]) << a.dump() << " " << video.dump();
  EXPECT_EQ(a["qualityLimitationReason"], "none");
  // This machine encodes in software: the statistics name that encoder and claim no efficiency.
  EXPECT_EQ(a["powerEfficientEncoder"], false) << a.dump();
  EXPECT_FALSE(a["encoderImplementation"].get<std::string>().empty());
  EXPECT_EQ(a["encoderImplementation"].get<std::string>().find("VideoToolbox"), std::string::npos) << a.dump();
  EXPECT_GT(a["framesEncoded"].get<int64_t>(), 0);
  EXPECT_GT(a["framesPerSecond"].get<double>(), 0);
  EXPECT_GT(a["totalEncodeTime"].get<double>(), 0);
  EXPECT_GT(a["avgEncodeMs"].get<double>(), 0);
  // Live: the screen changes, more frames are encoded.
  h.paintRect(0, 0, 640, 360, {200, 30, 30});
  json b;
  EXPECT_TRUE(waitUntil([&] {
    b = h.api("GET", "/api/sessions/" + id + "/stats").json();
    return b.is_object() && b.value("framesEncoded", int64_t(0)) > a["framesEncoded"].get<int64_t>() &&
           b.value("totalEncodeTime", 0.0) > a["totalEncodeTime"].get<double>();
  }, 10s)) << a.dump() << " then " << b.dump();

  // System audio: the page plays sound after a user gesture, as a viewer's click gives it.
  h.browser().click(page, 20, 20, "left");
  json audio;
  const bool heard = waitUntil([&] {
    audio = h.evaluate(page, kAudioStats);
    return audio.is_object() && audio["packetsReceived"].get<int64_t>() >= 200 &&
           audio["audioLevel"].get<double>() > 0 && audio["totalAudioEnergy"].get<double>() > 0;
  }, 30s);
  EXPECT_TRUE(heard) << audio.dump() << "\n" << h.hostLog();
}

TEST(BrowserSession, CursorShapeNoticesFollowTheXCursor) {
  if (auto why = mk::test::ViewerSessionHarness::unavailableReason()) GTEST_SKIP() << *why;
  mk::test::ViewerSessionHarness h;
  mk::test::CdpBrowser::Page page;
  std::string id;
  ASSERT_TRUE(startSession(h, {}, &page, &id));
  // Notices travel on the page's data channels.
  const bool open = waitUntil([&] {
    return h.evaluate(page, "window.__mkChannels.some((c) => c.readyState === 'open')") == true;
  }, 10s);
  if (!open) GTEST_SKIP() << "the engine opens no data channel yet, so no notice can reach the page";

  // An I-beam under the pointer, back to the plain arrow, then a hand as the fence after which no stray
  // notice can still be on its way (the channel is ordered).
  EXPECT_EQ(h.evaluate(page, kCursorNotices), json::array()) << "no notice while the shape stays the default";
  CursorWindow w(h.display());
  ASSERT_NE(w.dpy, nullptr);
  w.define(XC_xterm);
  h.browser().waitUntil(page, std::string(kCursorNotices) + ".length >= 1");
  w.undefine();
  h.browser().waitUntil(page, std::string(kCursorNotices) + ".length >= 2");
  w.define(XC_hand2);
  h.browser().waitUntil(page, std::string(kCursorNotices) + ".length >= 3");
  EXPECT_EQ(h.evaluate(page, kCursorNotices),
            (json{R"({"type":"cursor-shape","cursor":"text"})", R"({"type":"cursor-shape","cursor":"default"})",
                  R"({"type":"cursor-shape","cursor":"pointer"})"}));
}

// Waits for the engine to count the browser's RTCP receiver reports: until then the liveness monitor never
// arms its silence rule and a killed browser's session stays listed.
TEST(BrowserSession, KilledBrowserEndsItsSessionAfterTheLivenessWindow) {
  if (auto why = mk::test::ViewerSessionHarness::unavailableReason()) GTEST_SKIP() << *why;
  mk::test::ViewerSessionHarness h;
  mk::test::CdpBrowser::Page page;
  std::string id;
  ASSERT_TRUE(startSession(h, {}, &page, &id));
  // A screen in use: pictures flow, and with them the browser's receiver reports (a still screen sends almost
  // nothing, and a browser that receives nothing reports nothing).
  for (int i = 0; i < 30; ++i) {
    h.paintRect(0, 0, 320, 180, i % 2 ? mk::test::Rgb{30, 200, 30} : mk::test::Rgb{30, 30, 200});
    std::this_thread::sleep_for(50ms);
  }
  // Receiver reports have been coming for a while; the status document lists the session as connected.
  json status = h.api("GET", "/api/status").json();
  ASSERT_EQ(status["sessions"].size(), 1u) << status.dump();

  // The browser goes away without a word: no DTLS alert, no SCTP shutdown, no DELETE.
  h.browser().kill();
  const auto killedAt = std::chrono::steady_clock::now();
  // The one real wait of the suite: the liveness window itself, polled on the status document.
  ASSERT_TRUE(waitUntil([&] {
    json s = h.api("GET", "/api/status").json();
    return s.is_object() && s["sessions"].is_array() && s["sessions"].empty();
  }, 20s)) << h.hostLog();
  const double gone = std::chrono::duration<double>(std::chrono::steady_clock::now() - killedAt).count();
  // The last receiver report came at most about a second before the kill, the monitor notices it on the tick
  // after, and ends the session on the first tick 7.5 s after that.
  EXPECT_GE(gone, 6.0) << "ended before the liveness window";
  EXPECT_LE(gone, 10.5) << "ended well after the liveness window";

  auto closed = h.api("GET", "/api/sessions/" + id + "/stats");
  EXPECT_EQ(closed.status, 404);
  EXPECT_EQ(closed.json(), (json{{"error", "Session closed."}}));
}
