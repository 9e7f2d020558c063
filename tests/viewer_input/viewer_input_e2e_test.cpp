// Input from a real viewer: the built host on a private Xvnc, headless Chromium at the Direct Network share
// link, and real user input dispatched into the page. An X client of the test records what the X server
// delivers; XQueryPointer tells where the pointer is.
// Off until the engine carries data channels: its SCTP association is not running yet, so the page's input
// channels stay "connecting" and nothing reaches the host.
#include <gtest/gtest.h>

#include <cmath>

#include "cdp_input.h"
#include "viewer_session_harness.h"
#include "x_input_recorder.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace mk::test {
namespace {

using nlohmann::json;

constexpr int kWidth = 1280, kHeight = 720;

// One key or button event as the X client saw it, in a form that reads well in a failure.
std::string seen(const XInputRecord& r) {
  std::string out = (r.type == KeyPress || r.type == ButtonPress) ? "press " : "release ";
  if (r.type == KeyPress || r.type == KeyRelease) {
    const char* name = XKeysymToString(r.keysym);
    out += name ? name : "keysym " + std::to_string(r.keysym);
  } else {
    out += "button " + std::to_string(r.detail) + " at " + std::to_string(r.x) + "," + std::to_string(r.y);
  }
  if (r.state & ShiftMask) out += " +shift";
  return out;
}

class ViewerInputE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = ViewerSessionHarness::unavailableReason()) GTEST_SKIP() << *why;
    std::string error;
    ViewerSessionOptions options;
    options.geometry = std::to_string(kWidth) + "x" + std::to_string(kHeight);
    ASSERT_TRUE(h.start(options, &error)) << error;
    // Above the harness's picture: the X client that gets the pointer and the keyboard.
    recorder = std::make_unique<XInputRecorder>(h.display(), kWidth, kHeight);
    ASSERT_TRUE(recorder->error().empty()) << recorder->error();
    page = h.openViewer();
    ASSERT_TRUE(h.waitForFrames(page, 1)) << h.videoStats(page).dump() << "\n" << h.hostLog();
    // Input is read against the picture shown, so it waits for the first one.
    h.browser().waitUntil(page, "document.getElementById('screen').videoWidth > 0 && "
                                "document.getElementById('notice').hidden", std::chrono::seconds(30));
    picture = h.evaluate(page, R"JS((() => {
      const v = document.getElementById('screen');
      const b = v.getBoundingClientRect();
      return [b.left, b.top, b.width, b.height, v.videoWidth, v.videoHeight];
    })())JS");
  }

  CdpInput input() { return h.cdp().input(page); }

  // The desktop pixel that a viewport point of the page stands for: the picture is shown whole and centred
  // (object-fit contain), its 16-bit fraction is mapped onto the display's pixels.
  std::pair<int, int> desktopPoint(double cx, double cy) const {
    const double left = picture[0], top = picture[1], bw = picture[2], bh = picture[3];
    const double vw = picture[4], vh = picture[5];
    const double scale = std::min(bw / vw, bh / vh), w = vw * scale, h = vh * scale;
    auto axis = [](double v, int pixels) {
      v = std::clamp(v, 0.0, 1.0);
      const double u16 = std::round(v * 65535);
      return int(std::lround(u16 / 65535.0 * (pixels - 1)));
    };
    return {axis((cx - (left + (bw - w) / 2)) / w, kWidth), axis((cy - (top + (bh - h) / 2)) / h, kHeight)};
  }

  // Waits for `n` key and button events and gives them (motion is left out).
  std::vector<std::string> nextInput(size_t n) {
    std::vector<std::string> out;
    auto inputOnly = [](const std::vector<XInputRecord>& ev) {
      std::vector<XInputRecord> k;
      for (const auto& r : ev)
        if (r.type != MotionNotify) k.push_back(r);
      return k;
    };
    EXPECT_TRUE(recorder->waitFor([&](const std::vector<XInputRecord>& ev) { return inputOnly(ev).size() >= n; }))
        << "only " << inputOnly(recorder->events()).size() << " of " << n << " events arrived";
    for (const auto& r : inputOnly(recorder->take())) out.push_back(seen(r));
    return out;
  }

  ViewerSessionHarness h;
  std::unique_ptr<XInputRecorder> recorder;
  CdpBrowser::Page page;
  json picture;
};

TEST_F(ViewerInputE2ETest, PointerButtonsWheelAndKeysReachTheDesktop) {
  auto in = input();

  // Moves: the X pointer goes where the viewer points in the picture.
  // Points inside the shown picture (16:9, the width of the viewport, centred), and in the bands above and
  // below it, which hold the pointer at the picture's edge.
  const double bottom = picture[3].get<double>();
  const std::pair<double, double> moves[] = {{500, 400}, {100, 200}, {999, 630}, {0, 120}, {500, 10}, {300, bottom - 10}};
  for (auto [cx, cy] : moves) {
    in.move(cx, cy);
    auto [x, y] = desktopPoint(cx, cy);
    EXPECT_TRUE(recorder->waitForPointer(x, y))
        << "viewport " << cx << "," << cy << ": want " << x << "," << y << ", pointer at " << recorder->pointer().x
        << "," << recorder->pointer().y;
  }
  recorder->take();

  // Buttons, at their own points; Shift given with a click is held around its press.
  auto at = [&](double cx, double cy) {
    auto [x, y] = desktopPoint(cx, cy);
    return " at " + std::to_string(x) + "," + std::to_string(y);
  };
  const struct {
    const char* name;
    double cx, cy;
    const char* button;
    int modifiers;
    std::vector<std::string> want;
  } clicks[] = {
      {"left", 300, 300, "left", 0, {"press button 1" + at(300, 300), "release button 1" + at(300, 300)}},
      {"shift left", 640, 450, "left", CdpInput::kShift,
       {"press Shift_L", "press button 1" + at(640, 450) + " +shift", "release Shift_L +shift",
        "release button 1" + at(640, 450)}},
      {"right", 700, 500, "right", 0, {"press button 3" + at(700, 500), "release button 3" + at(700, 500)}},
      {"middle", 200, 600, "middle", 0, {"press button 2" + at(200, 600), "release button 2" + at(200, 600)}},
  };
  for (const auto& c : clicks) {
    SCOPED_TRACE(c.name);
    in.click(c.cx, c.cy, c.button, 1, c.modifiers);
    EXPECT_EQ(nextInput(c.want.size()), c.want);
  }

  // The wheel: 120 pixels down are three X wheel steps down (button 5), 80 to the right two (button 7),
  // at the wheel's point.
  in.wheel(400, 300, 0, 120);
  auto [wx, wy] = desktopPoint(400, 300);
  const std::string wat = " at " + std::to_string(wx) + "," + std::to_string(wy);
  std::vector<std::string> down;
  for (int i = 0; i < 3; ++i) {
    down.push_back("press button 5" + wat);
    down.push_back("release button 5" + wat);
  }
  EXPECT_EQ(nextInput(6), down);
  in.wheel(400, 300, 80, 0);
  EXPECT_EQ(nextInput(4), (std::vector<std::string>{"press button 7" + wat, "release button 7" + wat,
                                                    "press button 7" + wat, "release button 7" + wat}));

  // Keys by position, a capital with Shift, and a character the layout has no key for.
  in.tap(CdpInput::letter('k', false));
  EXPECT_EQ(nextInput(2), (std::vector<std::string>{"press k", "release k"}));
  in.typeShifted(CdpInput::letter('k', true));
  EXPECT_EQ(nextInput(4),
            (std::vector<std::string>{"press Shift_L", "press k +shift", "release k +shift", "release Shift_L +shift"}));
  in.tap(CdpInput::digit('7'));
  EXPECT_EQ(nextInput(2), (std::vector<std::string>{"press 7", "release 7"}));
  in.typeCharacter("\xC3\xA9");  // é
  EXPECT_EQ(nextInput(2), (std::vector<std::string>{"press eacute", "release eacute"}));
  in.typeCharacter("\xE2\x82\xAC");  // €, outside Latin-1
  // X names the euro keysym either way: the legacy "EuroSign" or the Unicode keysym "U20AC".
  auto euro = nextInput(2);
  EXPECT_TRUE(euro == (std::vector<std::string>{"press EuroSign", "release EuroSign"}) ||
              euro == (std::vector<std::string>{"press U20AC", "release U20AC"}))
      << testing::PrintToString(euro);

  EXPECT_FALSE(recorder->anyKeyDown());
  EXPECT_EQ(recorder->pointer().state & (Button1Mask | Button2Mask | Button3Mask | ShiftMask), 0u);
}

TEST_F(ViewerInputE2ETest, KeysHeldWhenTheViewerLeavesAreReleased) {
  auto in = input();
  in.keyDown(CdpInput::shiftLeft(), CdpInput::kShift);
  in.press(300, 300, "left", 1, CdpInput::kShift);
  auto [x, y] = desktopPoint(300, 300);
  EXPECT_EQ(nextInput(2), (std::vector<std::string>{
                              "press Shift_L", "press button 1 at " + std::to_string(x) + "," + std::to_string(y) +
                                                   " +shift"}));
  // The session ends on the host's side: what the viewer held is let go on the desktop.
  const std::string id = h.onlySessionID();
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(h.api("DELETE", "/api/sessions/" + id).status, 200);
  auto released = nextInput(2);
  std::sort(released.begin(), released.end());
  EXPECT_EQ(released[0].rfind("release Shift_L", 0), 0u) << released[0];
  EXPECT_EQ(released[1].rfind("release button 1", 0), 0u) << released[1];
  EXPECT_FALSE(recorder->anyKeyDown());
  EXPECT_EQ(recorder->pointer().state & Button1Mask, 0u);
}

}  // namespace
}  // namespace mk::test
