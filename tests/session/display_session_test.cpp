// Display modes and the virtual display through the built host on a private Xvnc: the display routes and
// their refusals, a mode change as xrandr sees it and its restore after the last viewer, a virtual display
// chosen in the browser's offer, served and removed under its viewer, the virtual display across a restart
// of the host, and a mode change of a killed host undone at the next start.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "sys/process.h"
#include "page_scripts.h"
#include "viewer_session_harness.h"

namespace mk::test {
namespace {

using nlohmann::json;

// The two differ only in green, 0 against 255, so a sample of the picture tells them apart even
// after lossy video coding.
const Rgb kRed{255, 0, 0}, kYellow{255, 255, 0};

// GoogleTest builds a new fixture for each test, so each one starts its own harness and host. What
// one test does to modes, settings or sessions is therefore not the starting state of the next.
class DisplaySessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a failed ASSERT in SetUp keeps the test body from running, so the bodies can rely
    // on a started host.
    if (auto why = ViewerSessionHarness::unavailableReason()) GTEST_SKIP() << *why;
    std::string error;
    ASSERT_TRUE(h.start({}, &error)) << error;
  }

  // Names the harness's display explicitly, so the DISPLAY of whoever runs the tests plays no
  // part. Only standard output comes back: a failed xrandr shows up as text that lacks what the
  // caller looks for.
  std::string xrandrOut(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"xrandr", "-display", h.display()};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess({.argv = argv, .timeout = std::chrono::seconds(20)}).out;
  }
  // "W x H" of the screen as `xrandr -q` reports it.
  std::string screenSize() {
    const std::string q = xrandrOut({"-q"});
    const auto at = q.find("current ");
    // Skips the 8 characters of "current " and stops at the next comma: "current 1280 x 720,
    // maximum" gives "1280 x 720". Text without "current " gives an empty string, which matches no
    // expected size.
    return at == std::string::npos ? "" : q.substr(at + 8, q.find(',', at) - at - 8);
  }
  std::string monitors() { return xrandrOut({"--listmonitors"}); }
  // Reads the file anew on each call, so it can be polled. Parsing does not throw: a missing or
  // half-written file gives a discarded value, on which contains() is false but operator[] with a
  // key throws.
  json settings() {
    std::ifstream in(h.settingsPath());
    std::stringstream ss;
    ss << in.rdbuf();
    return json::parse(ss.str(), nullptr, false);
  }
  json displays() { return h.api("GET", "/api/status").json()["displays"]; }
  std::string viewerURL(const std::string& display) {
    return "http://" + std::string(ViewerSessionHarness::kNamespaceAddress) + ":" + std::to_string(h.directPort()) +
           "/display/" + display + "?token=" + h.directToken();
  }

  ViewerSessionHarness h;
};

// The rows run in order against one host, so a row that changed something would be seen by those
// after it and by the checks at the end. The two mode requests that succeed ask for what the
// display already has: a restore with nothing changed, and its current 1280 x 720.
TEST_F(DisplaySessionTest, DisplayRoutesAnswerAndRefuseAsSpecified) {
  struct Row {
    const char* method;
    const char* path;
    const char* body;
    int status;
    const char* error;  // empty: success
  } rows[] = {
      {"POST", "/api/displays", "[]", 400, "Invalid JSON object."},
      {"POST", "/api/displays", R"({"width": 1920, "height": 1080, "hiDPI": 1})", 400, "Supply width, height and hiDPI."},
      {"POST", "/api/displays", R"({"width": 1920.5, "height": 1080, "hiDPI": false})", 400,
       "Supply width, height and hiDPI."},
      {"POST", "/api/displays", R"({"height": 1080, "hiDPI": false})", 400, "Supply width, height and hiDPI."},
      {"POST", "/api/displays", R"({"width": 4097, "height": 1000, "hiDPI": true})", 500,
       "Display dimensions must be between 1 and 4096 pixels per side."},
      {"POST", "/api/displays", R"({"width": 9000, "height": 1000, "hiDPI": false})", 500,
       "Display dimensions must be between 1 and 8192 pixels per side."},
      {"POST", "/api/displays/nowhere/mode", "{}", 404, "This display is unavailable."},
      {"POST", "/api/displays/vnc-0/extra/mode", "{}", 404, "This display is unavailable."},
      {"POST", "/api/displays/virtual/mode", R"({"restore": true})", 404, "This display is unavailable."},
      {"POST", "/api/displays/vnc-0/mode", "x", 400, "Invalid JSON object."},
      {"POST", "/api/displays/vnc-0/mode", R"({"restore": false, "width": 1920, "height": 1080})", 400,
       "Supply width, height and hiDPI, or request restore."},
      {"POST", "/api/displays/vnc-0/mode", R"({"restore": 1})", 400, "Invalid restore."},
      {"POST", "/api/displays/vnc-0/mode", R"({"width": "1024", "height": 768, "hiDPI": false})", 400, "Invalid width."},
      {"POST", "/api/displays/vnc-0/mode", R"({"width": 1024, "height": 768, "hiDPI": "no"})", 400, "Invalid hiDPI."},
      {"POST", "/api/displays/vnc-0/mode", R"({"width": 0, "height": 768, "hiDPI": false})", 400,
       "The display size must be positive."},
      {"POST", "/api/displays/vnc-0/mode", R"({"width": 1000, "height": 700, "hiDPI": false})", 422,
       "Unsupported display mode"},
      {"POST", "/api/displays/vnc-0/mode", R"({"width": 1024, "height": 768, "hiDPI": true})", 422,
       "Unsupported display mode"},
      {"POST", "/api/displays/vnc-0/mode", R"({"restore": true})", 200, ""},
      {"POST", "/api/displays/main/mode", R"({"width": 1280, "height": 720, "hiDPI": false})", 200, ""},
      {"DELETE", "/api/displays/virtual", "", 404, "Virtual display not found."},
      {"DELETE", "/api/displays/vnc-0", "", 404, "Virtual display not found."},
      {"GET", "/api/displays", "", 404, "Unknown endpoint."},
      {"PUT", "/api/displays", "{}", 404, "Unknown endpoint."},
  };
  for (const auto& row : rows) {
    const HttpReply r = h.api(row.method, row.path, row.body);
    const std::string where = std::string(row.method) + " " + row.path + " " + row.body;
    EXPECT_EQ(r.status, row.status) << where << " -> " << r.body;
    if (*row.error) {
      // The whole body is compared, so a refusal may carry nothing beside its error. The extra
      // parentheses keep the comma inside the braces from splitting the macro's arguments.
      EXPECT_EQ(r.json(), (json{{"error", row.error}})) << where;
    } else {
      // The row that posts to "main" must also answer with vnc-0: the name in the path is an
      // alias, the reply gives the real id.
      EXPECT_EQ(r.json().value("id", ""), "vnc-0") << where << " -> " << r.body;
    }
  }
  EXPECT_EQ(screenSize(), "1280 x 720") << "no refusal changed anything";
  // Setting the mode that is already in use must not record an original, or the display would
  // count as changed.
  EXPECT_FALSE(settings().contains("originalModes"));
  EXPECT_EQ(monitors().find("Marrowkite Display"), std::string::npos);
}

// Follows one display from its untouched state through two mode changes to its restore. The viewer
// is opened before the first change because it is the end of its session that triggers the
// restore.
TEST_F(DisplaySessionTest, ModeChangeIsSeenByXrandrAndTheLastViewerLeavingRestoresIt) {
  json list = displays();
  ASSERT_EQ(list.size(), 1u) << list.dump();
  const json d = list[0];
  EXPECT_EQ(d["id"], "vnc-0");
  EXPECT_EQ(d["name"], "VNC-0");
  // The expected values are wrapped in json so that both tuples hold the same type; a single
  // comparison then covers all five fields.
  EXPECT_EQ(std::make_tuple(d["width"], d["height"], d["primary"], d["isVirtual"], d["canRestore"]),
            std::make_tuple(json(1280), json(720), json(true), json(false), json(false)));
  EXPECT_NEAR(d["refreshRate"].get<double>(), 60.0, 0.01);
  EXPECT_EQ(d["modes"][0], json::parse("[1280, 720, 1]")) << "the current mode first";
  bool has1024 = false;
  for (const auto& m : d["modes"]) has1024 = has1024 || m == json::parse("[1024, 768, 1]");
  EXPECT_TRUE(has1024) << d["modes"].dump();

  auto page = h.openViewer();
  ASSERT_TRUE(h.waitForFrames(page, 1)) << h.hostLog();
  // Taken while this viewer is the only one; the id is needed at the end to close exactly this
  // session.
  const std::string session = h.onlySessionID();
  ASSERT_FALSE(session.empty());

  HttpReply r = h.api("POST", "/api/displays/vnc-0/mode", R"({"width": 1024, "height": 768, "hiDPI": false})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(std::make_tuple(r.json()["width"], r.json()["height"], r.json()["canRestore"]),
            std::make_tuple(json(1024), json(768), json(true)));
  EXPECT_EQ(screenSize(), "1024 x 768");
  // Both sizes are stored under the display's id: the original is what a restore goes back to, the
  // applied one is what the host itself set.
  json s = settings();
  EXPECT_EQ(std::make_tuple(s["originalModes"]["vnc-0"]["width"], s["originalModes"]["vnc-0"]["height"]),
            std::make_tuple(json(1280), json(720)))
      << s.dump();
  EXPECT_EQ(std::make_tuple(s["appliedModes"]["vnc-0"]["width"], s["appliedModes"]["vnc-0"]["height"]),
            std::make_tuple(json(1024), json(768)));
  EXPECT_TRUE(s.contains("directNetwork")) << "the other owners' keys stay";

  // The session showing the display follows it.
  h.paintQuadrants({kRed, kRed, kRed, kRed});
  EXPECT_TRUE(h.waitForColor(page, 0.5, 0.5, kRed));
  EXPECT_EQ(h.browser().waitUntil(page, pictureHasAspect(1024, 768),
                                  std::chrono::seconds(20)),
            json(true));

  // A second change keeps the first original.
  ASSERT_EQ(h.api("POST", "/api/displays/vnc-0/mode", R"({"width": 800, "height": 600, "hiDPI": false})").status, 200);
  EXPECT_EQ(screenSize(), "800 x 600");
  // Were the original overwritten by each change, it would now read 1024 and the restore below
  // would stop at the wrong mode.
  EXPECT_EQ(settings()["originalModes"]["vnc-0"]["width"], 1280);

  // The last viewer leaves: 3 s later the display is back in its own mode and nothing is recorded.
  ASSERT_EQ(h.api("DELETE", "/api/sessions/" + session).status, 200);
  // Polled because the restore comes some time after the DELETE has been answered. The settings
  // file is polled separately, as the screen may change before the file does.
  EXPECT_TRUE(waitUntil([&] { return screenSize() == "1280 x 720"; })) << screenSize();
  EXPECT_TRUE(waitUntil([&] { return !settings().contains("originalModes"); })) << settings().dump();
  EXPECT_FALSE(settings().contains("appliedModes"));
  EXPECT_EQ(displays()[0]["canRestore"], false);
}

// Takes a virtual display through its whole life beside the real one: added, watched, resized, and
// removed while a viewer still shows it.
TEST_F(DisplaySessionTest, VirtualDisplayIsChosenInTheOfferServedAndRemoved) {
  HttpReply r = h.api("POST", "/api/displays", R"({"width": 800, "height": 600, "hiDPI": false})");
  ASSERT_EQ(r.status, 200) << r.body << h.hostLog();
  const json doc = r.json();
  EXPECT_EQ(std::make_tuple(doc["id"], doc["name"], doc["isVirtual"], doc["width"], doc["height"]),
            std::make_tuple(json("virtual"), json("Marrowkite Display"), json(true), json(800), json(600)));
  EXPECT_FALSE(doc.contains("modes"));
  // xrandr lists a monitor as width/mm x height/mm + x + y, so +1280+0 puts the new one directly
  // to the right of the 1280 pixel wide real display.
  EXPECT_NE(monitors().find("Marrowkite Display 800/520x600/325+1280+0"), std::string::npos) << monitors();
  // The width is the sum, 1280 + 800 = 2080; the height is that of the taller display, 720.
  EXPECT_EQ(screenSize(), "2080 x 720") << "the framebuffer grew to hold it";
  EXPECT_EQ(settings()["virtualDisplay"], json::parse(R"({"width": 800, "height": 600, "hiDPI": false})"));
  json list = displays();
  ASSERT_EQ(list.size(), 2u) << list.dump();
  // Holds for either order of the list: the first entry must be primary if it is vnc-0 and must
  // not be if it is the virtual one.
  EXPECT_EQ(list[0]["primary"], list[0]["id"] == "vnc-0");

  // The viewer asks for it in its offer and sees what is drawn there, at its size.
  h.paintRect(1280, 0, 800, 600, kYellow);
  auto page = h.openViewer(viewerURL("virtual"));
  ASSERT_TRUE(h.waitForFrames(page, 1)) << h.hostLog();
  EXPECT_TRUE(h.waitForColor(page, 0.5, 0.5, kYellow))
      << json(h.sampleVideo(page, 0.5, 0.5).value_or(Rgb{-1, -1, -1})).dump();
  EXPECT_EQ(h.browser().waitUntil(page, pictureHasAspect(800, 600),
                                  std::chrono::seconds(20)),
            json(true));
  // A second colour shows that the picture is live and not one frame left standing.
  h.paintRect(1280, 0, 800, 600, kRed);
  EXPECT_TRUE(h.waitForColor(page, 0.5, 0.5, kRed));

  // Resized in place.
  r = h.api("POST", "/api/displays/virtual/mode", R"({"width": 640, "height": 480, "hiDPI": false})");
  ASSERT_EQ(r.status, 200) << r.body;
  // Position and physical size stay as they were and only the pixels change; the saved size must
  // follow, since a restart recreates the display from it.
  EXPECT_NE(monitors().find("Marrowkite Display 640/520x480/325+1280+0"), std::string::npos) << monitors();
  EXPECT_EQ(settings()["virtualDisplay"]["width"], 640);

  // The page is still watching at this point, on purpose: the removal has to succeed under it, and
  // the checks below cover the screen, the saved settings and then the viewer.
  r = h.api("DELETE", "/api/displays/virtual");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), json::object());
  EXPECT_EQ(monitors().find("Marrowkite Display"), std::string::npos) << monitors();
  EXPECT_EQ(screenSize(), "1280 x 720");
  EXPECT_FALSE(settings().contains("virtualDisplay"));
  EXPECT_EQ(displays().size(), 1u);
  // The viewer that watched it is told that its display went, and its session ends.
  EXPECT_EQ(h.browser().waitUntil(page, std::string(kNoticeText) + " === 'The display you were viewing was removed.'",
                                  std::chrono::seconds(20)),
            json(true))
      << h.evaluate(page, kNoticeText).dump() << h.hostLog();
  // The session ends on its own, without a DELETE from the test, so its disappearance is polled.
  EXPECT_TRUE(waitUntil([&] { return h.api("GET", "/api/status").json()["sessions"].empty(); }));
  EXPECT_EQ(h.api("DELETE", "/api/displays/virtual").status, 404);
}

// Covers what outlives the process: the virtual display comes back from its saved size, while the
// record of a changed mode is dropped if the display no longer shows that mode. The last part
// starts the host with a saved size it has to refuse.
TEST_F(DisplaySessionTest, RestartRecreatesTheVirtualDisplayAndForgetsAModeTheUserPutBack) {
  ASSERT_EQ(h.api("POST", "/api/displays", R"({"width": 640, "height": 480, "hiDPI": false})").status, 200);
  ASSERT_EQ(h.api("POST", "/api/displays/vnc-0/mode", R"({"width": 1024, "height": 768, "hiDPI": false})").status, 200);
  // The virtual display keeps x = 1280 although the real one is now 1024 wide: 1280 + 640 = 1920.
  // Moved up against it, the total would be 1664.
  EXPECT_EQ(screenSize(), "1920 x 768") << "the virtual display stays beside where the real one ended";

  // The virtual display ends with the process; the changed mode stays until the next start.
  h.stopHost();
  EXPECT_EQ(monitors().find("Marrowkite Display"), std::string::npos) << monitors();
  EXPECT_EQ(screenSize(), "1024 x 768");

  // The machine's user puts the mode back by hand before the next start: it is theirs now, and forgotten.
  ASSERT_EQ(runProcess({.argv = {"xrandr", "-display", h.display(), "--output", "VNC-0", "--mode", "1280x720"}})
                .exitStatus,
            0);
  std::string error;
  ASSERT_TRUE(h.restartHost(&error)) << error;
  EXPECT_TRUE(waitUntil([&] { return monitors().find("Marrowkite Display 640/520x480/325+1280+0") != std::string::npos; }))
      << monitors() << h.hostLog();
  // The recorded applied mode is 1024 x 768 but the display shows 1280 x 720, so the records must
  // go. The size alone could not tell forgetting from restoring, as both end at 1280 x 720.
  EXPECT_TRUE(waitUntil([&] { return !settings().contains("originalModes"); })) << settings().dump();
  // Again 1280 + 640 wide, and now 720 high, since the real display is back to its own height.
  EXPECT_EQ(screenSize(), "1920 x 720");
  const json s = settings();
  EXPECT_FALSE(s.contains("appliedModes"));
  EXPECT_EQ(s["virtualDisplay"]["width"], 640);
  json list = displays();
  ASSERT_EQ(list.size(), 2u) << list.dump();
  // With the records gone the real display has nothing to restore, and the virtual one does not
  // offer it either.
  for (const auto& d : list) EXPECT_EQ(d["canRestore"], false) << d;
  EXPECT_TRUE(h.api("GET", "/api/status").json()["displayError"].is_null());

  // A saved virtual display that cannot be made is reported, and a successful add clears the report.
  h.stopHost();
  json broken = settings();
  broken["virtualDisplay"] = {{"width", 9000}, {"height", 480}, {"hiDPI", false}};
  // Written while the host is stopped, so the next start reads it. The temporary stream closes at
  // the end of this statement, which puts the text in the file before the restart. The width of
  // 9000 is over the limit of 8192 that applies without hiDPI.
  std::ofstream(h.settingsPath()) << broken.dump();
  ASSERT_TRUE(h.restartHost(&error)) << error;
  // Null until the attempt has failed, hence the wait for a string before the text is compared.
  // The host itself must start and answer in spite of the bad entry.
  EXPECT_TRUE(waitUntil([&] { return h.api("GET", "/api/status").json()["displayError"].is_string(); }));
  EXPECT_EQ(h.api("GET", "/api/status").json()["displayError"],
            "Display dimensions must be between 1 and 8192 pixels per side.");
  EXPECT_EQ(monitors().find("Marrowkite Display"), std::string::npos);
  ASSERT_EQ(h.api("POST", "/api/displays", R"({"width": 640, "height": 480, "hiDPI": false})").status, 200);
  EXPECT_TRUE(h.api("GET", "/api/status").json()["displayError"].is_null());
}

// A host killed while a display shows a viewer's mode never saw a session end: the next start puts the
// display's own mode back, as that end would have.
TEST_F(DisplaySessionTest, AKilledHostsModeChangeIsUndoneAtTheNextStart) {
  ASSERT_EQ(h.api("POST", "/api/displays/vnc-0/mode", R"({"width": 1024, "height": 768, "hiDPI": false})").status, 200);
  ASSERT_EQ(screenSize(), "1024 x 768");
  // SIGKILL cannot be caught, so the host gets no chance to clean up or to write anything more.
  ASSERT_EQ(kill(h.hostPid(), SIGKILL), 0);
  // No HTTP reply carries status 0, so it marks a request that got no answer. Waiting for it keeps
  // the checks below from running against a host that is still going down.
  EXPECT_TRUE(waitUntil([&] { return h.api("GET", "/api/status").status == 0; })) << "the host is gone";
  EXPECT_EQ(screenSize(), "1024 x 768") << "nothing put it back yet";
  // The original was on disk before the kill; this record is all the next start has to go by.
  EXPECT_EQ(settings()["originalModes"]["vnc-0"]["width"], 1280);

  std::string error;
  ASSERT_TRUE(h.restartHost(&error)) << error;
  // Here the display still shows the recorded applied mode, unlike in the restart test above, so
  // the host restores the original before it drops both records.
  EXPECT_TRUE(waitUntil([&] { return screenSize() == "1280 x 720"; })) << screenSize() << h.hostLog();
  EXPECT_TRUE(waitUntil([&] { return !settings().contains("originalModes"); })) << settings().dump();
  EXPECT_FALSE(settings().contains("appliedModes"));
  EXPECT_EQ(displays()[0]["canRestore"], false);
}

}  // namespace
}  // namespace mk::test
