// The viewer page's own controls against the built host, in real browsers at the Direct Network share link:
// on a phone (Chromium as a 390x844 touch screen) the keyboard control types into an X client and a tap on the
// zoomed picture lands on the host pixel it shows; at a desktop size (Chromium and Firefox) the virtual display
// is added, shown and removed from the panel and keys reach the X client after the panel closes; a file
// dropped onto a window of the desktop arrives in that window. Screenshots of the page go to
// <build>/viewer-screenshots/.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "page_scripts.h"
#include "platform/platform_transfer.h"
#include "viewer_session_harness.h"
#include "x_input_recorder.h"
#include "xdnd_test_target.h"

#include <X11/Xlib.h>

namespace mk::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr int kWidth = 1280, kHeight = 720;
const Rgb kRed{255, 0, 0}, kWhite{255, 255, 255}, kMagenta{255, 0, 255}, kYellow{255, 255, 0};

// Kept for people to look at.
void keepScreenshot(Browser& browser, const Browser::Page& page, const std::string& name) {
  const fs::path dir = fs::path(MK_BINARY_DIR) / "viewer-screenshots";
  fs::create_directories(dir);
  const std::string png = browser.screenshotPNG(page);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << name;
  std::ofstream(dir / name, std::ios::binary) << png;
}

// The keys an X client saw, "press h", "release Return", with " +ctrl" while Control was held.
std::vector<std::string> keysOf(const std::vector<XInputRecord>& events) {
  std::vector<std::string> out;
  for (const auto& r : events) {
    if (r.type != KeyPress && r.type != KeyRelease) continue;
    const char* name = XKeysymToString(r.keysym);
    out.push_back(std::string(r.type == KeyPress ? "press " : "release ") + (name ? name : "?") +
                  ((r.state & ControlMask) ? " +ctrl" : ""));
  }
  return out;
}

class ViewerPageTest : public ::testing::Test {
 protected:
  void startHost(BrowserKind kind) {
    if (auto why = ViewerSessionHarness::unavailableReason(kind)) GTEST_SKIP() << *why;
    ViewerSessionOptions options;
    options.geometry = std::to_string(kWidth) + "x" + std::to_string(kHeight);
    options.browser = kind;
    std::string error;
    ASSERT_TRUE(h.start(options, &error)) << error;
  }
  void waitForPicture(const Browser::Page& page) {
    ASSERT_TRUE(h.waitForFrames(page, 1)) << h.videoStats(page).dump() << "\n" << h.hostLog();
    h.browser().waitUntil(page, "document.getElementById('screen').videoWidth > 0 && "
                                "document.getElementById('notice').hidden", std::chrono::seconds(30));
  }
  // A real click on the element's centre.
  void click(const Browser::Page& page, const std::string& selector) {
    json c = h.evaluate(page, centreOf(selector));
    h.browser().click(page, c[0].get<double>(), c[1].get<double>(), "left");
  }
  // Waits until the element says `text`; gives what it says then.
  std::string waitText(const Browser::Page& page, const std::string& id, const std::string& text) {
    try {
      h.browser().waitUntil(page, textIs(id, text), std::chrono::seconds(30));
    } catch (const std::exception&) {
    }
    return h.evaluate(page, "document.getElementById('" + id + "').textContent").get<std::string>();
  }
  // Waits until the X client has seen `n` key events; gives them.
  std::vector<std::string> nextKeys(XInputRecorder& recorder, size_t n) {
    recorder.waitFor([&](const std::vector<XInputRecord>& events) { return keysOf(events).size() >= n; });
    return keysOf(recorder.take());
  }

  ViewerSessionHarness h;
};

// Where the magenta square is shown on the page, in CSS pixels [x, y, width, height], as a screenshot has it.
json squareOnScreen(ViewerSessionHarness& h, const CdpBrowser::Page& page) {
  const json shot = h.cdp().call("Page.captureScreenshot", {{"format", "png"}}, page.session, std::chrono::seconds(30));
  return h.evaluate(page, R"JS((async (png) => {
    const img = new Image();
    img.src = 'data:image/png;base64,' + png;
    await img.decode();
    const c = document.createElement('canvas');
    c.width = img.naturalWidth;
    c.height = img.naturalHeight;
    const g = c.getContext('2d', {willReadFrequently: true});
    g.drawImage(img, 0, 0);
    const d = g.getImageData(0, 0, c.width, c.height).data;
    let x0 = Infinity, y0 = Infinity, x1 = -1, y1 = -1;
    for (let y = 0; y < c.height; y++) {
      for (let x = 0; x < c.width; x++) {
        const i = (y * c.width + x) * 4;
        if (d[i] > 180 && d[i + 1] < 100 && d[i + 2] > 180) {
          x0 = Math.min(x0, x); x1 = Math.max(x1, x); y0 = Math.min(y0, y); y1 = Math.max(y1, y);
        }
      }
    }
    if (x1 < 0) return null;
    const s = c.width / innerWidth;
    return [x0 / s, y0 / s, (x1 + 1 - x0) / s, (y1 + 1 - y0) / s];
  }))JS" + std::string("(") + json(shot.value("data", "")).dump() + ")",
                    std::chrono::seconds(30));
}

TEST_F(ViewerPageTest, OnAPhoneTheKeyboardControlTypesAndATapOnTheZoomedPictureLandsWhereItIsShown) {
  startHost(BrowserKind::Chromium);
  if (IsSkipped() || HasFatalFailure()) return;
  // A small magenta square on white. The recorder's window, which draws nothing of its own, goes over it
  // afterwards and takes the input.
  constexpr int kSquareX = 900, kSquareY = 300, kSquare = 32;
  h.paintRect(0, 0, kWidth, kHeight, kWhite);
  h.paintRect(kSquareX, kSquareY, kSquare, kSquare, kMagenta);
  XInputRecorder recorder(h.display(), kWidth, kHeight);
  ASSERT_EQ(recorder.error(), "");
  auto page = h.cdp().openDevicePage(h.shareURL(), kPhonePortrait, kRecordPeerConnections);
  waitForPicture(page);
  CdpInput in = h.cdp().input(page);
  auto tapOn = [&](const std::string& selector) {
    json c = h.evaluate(page, centreOf(selector));
    in.touchTap(c[0].get<double>(), c[1].get<double>());
  };

  // What is typed on the on-screen keyboard reaches the X client: words, its Enter, and a shortcut with the
  // key bar's Ctrl.
  tapOn("#keyboard-toggle");
  ASSERT_EQ(h.evaluate(page, "document.activeElement.id + ' ' + document.activeElement.inputMode"), "keyboard text");
  keepScreenshot(h.browser(), page, "phone-portrait-keyboard.png");
  recorder.take();
  h.cdp().call("Input.insertText", {{"text", "hello"}}, page.session);
  for (const char* type : {"rawKeyDown", "keyUp"})
    h.cdp().call("Input.dispatchKeyEvent", {{"type", type}, {"key", "Enter"}, {"code", ""}, {"windowsVirtualKeyCode", 13}},
                 page.session);
  std::vector<std::string> typed;
  for (const char* k : {"h", "e", "l", "l", "o", "Return"}) {
    typed.push_back(std::string("press ") + k);
    typed.push_back(std::string("release ") + k);
  }
  EXPECT_EQ(nextKeys(recorder, typed.size()), typed);
  tapOn("#keybar [data-modifier='2']");
  h.cdp().call("Input.insertText", {{"text", "a"}}, page.session);
  EXPECT_EQ(nextKeys(recorder, 4),
            (std::vector<std::string>{"press Control_L", "press a +ctrl", "release a +ctrl", "release Control_L +ctrl"}));
  tapOn("#keyboard-toggle");
  EXPECT_FALSE(recorder.anyKeyDown());

  // Spread four times as far apart over the square, the fingers zoom the picture: the square is shown four
  // times as large, and a tap on it clicks inside it on the host.
  const json before = squareOnScreen(h, page);
  ASSERT_TRUE(before.is_array()) << "the square is not on the page";
  const double cx = before[0].get<double>() + before[2].get<double>() / 2;
  const double cy = before[1].get<double>() + before[3].get<double>() / 2;
  in.pinch(cx, cy, 40, 160);
  const json after = squareOnScreen(h, page);
  ASSERT_TRUE(after.is_array()) << "the square left the page";
  EXPECT_NEAR(after[2].get<double>() / before[2].get<double>(), 4, 0.6) << before << " " << after;
  EXPECT_NEAR(after[3].get<double>() / before[3].get<double>(), 4, 0.6) << before << " " << after;
  keepScreenshot(h.browser(), page, "phone-portrait-zoomed.png");
  recorder.take();
  in.touchTap(after[0].get<double>() + after[2].get<double>() / 2, after[1].get<double>() + after[3].get<double>() / 2);
  ASSERT_TRUE(recorder.waitFor([](const std::vector<XInputRecord>& events) {
    return std::count_if(events.begin(), events.end(), [](const XInputRecord& r) {
             return r.type == ButtonPress || r.type == ButtonRelease;
           }) >= 2;
  }));
  for (const auto& r : recorder.take()) {
    if (r.type != ButtonPress && r.type != ButtonRelease) continue;
    EXPECT_EQ(r.detail, 1u);
    EXPECT_TRUE(r.x >= kSquareX && r.x < kSquareX + kSquare && r.y >= kSquareY && r.y < kSquareY + kSquare)
        << XInputRecorder::describe(r) << " at " << r.x << "," << r.y;
  }

  // Back to the whole picture, then turned to landscape: it fills the height, the controls sit beside it.
  in.pinch(cx, cy, 200, 40);
  h.cdp().setDevice(page, kPhoneLandscape);
  h.browser().waitUntil(page, "innerWidth === 844 && Math.abs(document.getElementById('screen')"
                              ".getBoundingClientRect().height - 390) < 1");
  keepScreenshot(h.browser(), page, "phone-landscape.png");
  h.cdp().setDevice(page, kPhonePortrait);
  h.browser().waitUntil(page, "innerWidth === 390");
  keepScreenshot(h.browser(), page, "phone-portrait.png");
}

class DesktopViewerTest : public ViewerPageTest, public ::testing::WithParamInterface<BrowserKind> {};

INSTANTIATE_TEST_SUITE_P(Browsers, DesktopViewerTest, ::testing::Values(BrowserKind::Chromium, BrowserKind::Firefox),
                         [](const auto& info) { return std::string(Browser::name(info.param)); });

TEST_P(DesktopViewerTest, TheVirtualDisplayIsAddedShownAndRemovedFromThePanel) {
  startHost(GetParam());
  if (IsSkipped() || HasFatalFailure()) return;
  auto page = h.openViewer();
  waitForPicture(page);
  // The page's icon is there to be linked (no 404 for the browser's icon request).
  EXPECT_EQ(h.evaluate(page, "fetch(document.querySelector('link[rel=icon]').href).then((r) => r.status + ' ' + "
                             "r.headers.get('content-type'))"),
            "200 image/png");

  click(page, "#transfer-toggle");
  h.browser().waitUntil(page, "document.querySelectorAll('#display-list button').length === 1");
  // The panel takes one display change at a time.
  auto add = [&](const char* width, const char* height) {
    h.browser().waitUntil(page, "!document.getElementById('virtual-apply').disabled");
    h.evaluate(page, std::string("document.getElementById('virtual-width').value = '") + width +
                         "'; document.getElementById('virtual-height').value = '" + height +
                         "'; document.getElementById('virtual-hidpi').checked = false; true");
    click(page, "#virtual-apply");
  };
  add("9000", "600");
  EXPECT_EQ(waitText(page, "display-status", "Display dimensions must be between 1 and 8192 pixels per side."),
            "Display dimensions must be between 1 and 8192 pixels per side.");
  add("800", "600");
  EXPECT_EQ(waitText(page, "display-status", "Added the virtual display 800 × 600."),
            "Added the virtual display 800 × 600.");
  h.browser().waitUntil(page, "document.querySelectorAll('#display-list button:enabled').length === 1 && "
                              "document.querySelectorAll('#display-list button').length === 2");

  // Shown: what is drawn there, at its size.
  h.paintRect(kWidth, 0, 800, 600, kYellow);
  click(page, "#display-list button[data-display=virtual]");
  EXPECT_EQ(waitText(page, "display-status", "Showing Marrowkite Display."), "Showing Marrowkite Display.");
  EXPECT_TRUE(h.waitForColor(page, 0.5, 0.5, kYellow)) << json(h.sampleVideo(page, 0.5, 0.5).value_or(Rgb{-1, -1, -1}));
  EXPECT_EQ(h.browser().waitUntil(page, pictureHasAspect(800, 600), std::chrono::seconds(20)), json(true));
  EXPECT_EQ(h.evaluate(page, "location.pathname"), "/display/virtual");
  keepScreenshot(h.browser(), page, std::string(Browser::name(GetParam())) + "-desktop-panel.png");

  // Removed while shown: the session goes back to the main display and goes on. (The screen shrinks back and
  // the X server clears it, so the test paints it afterwards.)
  h.browser().waitUntil(page, "!document.getElementById('virtual-remove').disabled");
  click(page, "#virtual-remove");
  EXPECT_EQ(waitText(page, "display-status", "Removed the virtual display."), "Removed the virtual display.");
  h.paintRect(0, 0, kWidth, kHeight, kRed);
  EXPECT_EQ(h.browser().waitUntil(page, pictureHasAspect(kWidth, kHeight), std::chrono::seconds(20)), json(true));
  EXPECT_TRUE(h.waitForColor(page, 0.5, 0.5, kRed)) << json(h.sampleVideo(page, 0.5, 0.5).value_or(Rgb{-1, -1, -1}));
  EXPECT_EQ(h.api("GET", "/api/status").json()["displays"].size(), 1u);
  EXPECT_FALSE(h.onlySessionID().empty());
}

TEST_P(DesktopViewerTest, AfterThePanelClosesATypedLineReachesTheHost) {
  startHost(GetParam());
  if (IsSkipped() || HasFatalFailure()) return;
  XInputRecorder recorder(h.display(), kWidth, kHeight);
  ASSERT_EQ(recorder.error(), "");
  auto page = h.openViewer();
  waitForPicture(page);
  click(page, "#transfer-toggle");
  h.browser().waitUntil(page, "!document.getElementById('transfer').hidden");
  click(page, "#transfer-toggle");
  h.browser().waitUntil(page, "document.getElementById('transfer').hidden");
  recorder.take();
  for (char c : std::string("hello")) h.browser().tapLetter(page, c);
  h.browser().tapEnter(page);
  std::vector<std::string> typed;
  for (const char* k : {"h", "e", "l", "l", "o", "Return"}) {
    typed.push_back(std::string("press ") + k);
    typed.push_back(std::string("release ") + k);
  }
  EXPECT_EQ(nextKeys(recorder, typed.size()), typed);
  EXPECT_EQ(h.evaluate(page, "document.getElementById('transfer').hidden"), true) << "Enter did not reopen the panel";
}

TEST_F(ViewerPageTest, AFileDroppedOntoAWindowOfTheDesktopArrivesInIt) {
  startHost(BrowserKind::Chromium);
  if (IsSkipped() || HasFatalFailure()) return;
  // A window of another application that takes XDND drops, at (300, 200) on the host's screen.
  XdndTestTarget receiver(h.display(), 300, 200, 400, 300, true, "Receiver");
  ASSERT_EQ(receiver.error(), "");
  auto page = h.openViewer();
  waitForPicture(page);
  TempDir local;
  const fs::path file = local.path() / "dropped note.txt";
  std::ofstream(file) << "from the viewer's desktop";

  // The middle of the window, on the page.
  const json at = h.evaluate(page, pictureAt(500.0 / kWidth, 350.0 / kHeight));
  for (const char* type : {"dragEnter", "dragOver", "drop"})
    h.cdp().call("Input.dispatchDragEvent", fileDrag(type, at[0], at[1], {file.string()}), page.session);
  EXPECT_EQ(waitText(page, "upload-status", "Dropped 1 file into Receiver."), "Dropped 1 file into Receiver.");
  const std::string uris = receiver.waitForDrop();
  const std::string suffix = "/dropped%20note.txt\r\n";
  ASSERT_GE(uris.size(), suffix.size()) << uris;
  EXPECT_EQ(uris.substr(uris.size() - suffix.size()), suffix) << uris;
  ASSERT_EQ(uris.rfind("file://", 0), 0u) << uris;
  // The window gets the staged copy of the file.
  const auto path = pathOfFileURL(uris.substr(0, uris.find("\r\n")));
  ASSERT_TRUE(path) << uris;
  std::ifstream in(*path);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), "from the viewer's desktop") << *path;
  keepScreenshot(h.browser(), page, "chromium-desktop-dropped.png");
}

}  // namespace
}  // namespace mk::test
