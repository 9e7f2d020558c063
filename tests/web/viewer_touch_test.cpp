// The viewer on a phone: Chromium as a 390x844 touch screen (DevTools device metrics and touch emulation),
// real touches from the DevTools input domain, and what the page sends read back with the host's decoder.
// The picture is a 1280x720 canvas of the page's own.
#include <gtest/gtest.h>

#include <cmath>

#include "page_scripts.h"
#include "platform/input_message.h"
#include "viewer_fixture.h"

namespace mk::test {
namespace {

using nlohmann::json;

struct Rect {
  double left = 0, top = 0, width = 0, height = 0;
  double right() const { return left + width; }
  double bottom() const { return top + height; }
  bool overlaps(const Rect& o) const {
    return left < o.right() && o.left < right() && top < o.bottom() && o.top < bottom();
  }
};

class ViewerTouchTest : public ViewerTest {
 protected:
  void SetUp() override {
    ViewerTest::SetUp();
    if (IsSkipped()) return;
    host->handle("POST", "/api/offer", [&](const RecordedRequest& req) { return sessionReply(req, "touch-1"); });
    page = browser.openDevicePage(host->origin() + "/", kPhonePortrait);
    showCanvasPicture(page);
  }

  CdpInput input() { return browser.input(page); }

  Rect rectOf(const std::string& js) {
    json r = browser.evaluate(page, "(() => { const b = " + js + "; return [b.left, b.top, b.width, b.height]; })()");
    return {r[0].get<double>(), r[1].get<double>(), r[2].get<double>(), r[3].get<double>()};
  }
  // Where the picture is shown now (zoom included), from the video element's box and the picture's size.
  Rect picture() { return rectOf(kShownPicture); }
  Rect element(const std::string& id) { return rectOf("document.getElementById('" + id + "').getBoundingClientRect()"); }
  // The viewport point at a fraction of the picture as it is shown now.
  std::pair<double, double> at(double fx, double fy) {
    json r = browser.evaluate(page, pictureAt(fx, fy));
    return {r[0].get<double>(), r[1].get<double>()};
  }
  // A tap on the element's centre.
  void tap(const std::string& selector) {
    json r = browser.evaluate(page, centreOf(selector));
    input().touchTap(r[0].get<double>(), r[1].get<double>());
  }
  // The point a tap at (x, y) sends to the host.
  std::pair<double, double> tapLandsAt(double x, double y) {
    takeSent(page);
    input().touchTap(x, y);
    auto sent = takeSent(page);
    EXPECT_EQ(kindsOf(sent), (std::vector<std::string>{"move", "down 0", "up 0"})) << "a tap at " << x << "," << y;
    if (sent.size() != 3 || !pointOf(sent[1])) return {-1, -1};
    return *pointOf(sent[1]);
  }
  double zoom() { return browser.evaluate(page, "marrowkiteViewer.view().scale").get<double>(); }
  // Turns the phone and waits until the page has taken the new size (its resize handlers run before the
  // frame after it).
  void turn(const CdpBrowser::Device& device) {
    browser.setDevice(page, device);
    browser.waitUntil(page, "innerWidth === " + std::to_string(device.width));
    browser.evaluate(page, "new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))");
  }

  CdpBrowser::Page page;
};

TEST_F(ViewerTouchTest, TapsLongPressesAndDragsBecomeClicksScrollsAndMoves) {
  // The picture fills the phone's width and leaves bands above and below.
  const Rect p = picture();
  EXPECT_NEAR(p.width, 390, 0.5);
  EXPECT_GT(p.top, 200);

  struct Case {
    const char* name;
    std::function<void()> gesture;
    std::vector<std::string> kinds;  // every message, in order
    std::pair<double, double> point;  // where the pointer messages land, as picture fractions
  };
  auto [cx, cy] = at(0.5, 0.5);
  const Case cases[] = {
      {"tap", [&] { auto [x, y] = at(0.25, 0.5); input().touchTap(x, y); }, {"move", "down 0", "up 0"}, {0.25, 0.5}},
      {"tap in the band above the picture", [&] { input().touchTap(200, p.top / 2); }, {}, {}},
      {"long press",
       [&] {
         auto [x, y] = at(0.75, 0.4);
         input().touchStart({{x, y}});
         browser.waitUntil(page, "__sent.length >= 3");
         input().touchEnd();
       },
       {"move", "down 2", "up 2"},
       {0.75, 0.4}},
      {"one finger without zoom moves the pointer",
       [&] {
         auto [x0, y0] = at(0.2, 0.2);
         auto [x1, y1] = at(0.6, 0.7);
         input().touchDrag(x0, y0, x1, y1);
       },
       {"move", "move", "move", "move", "move", "move"},
       {0.6, 0.7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    takeSent(page);
    c.gesture();
    auto sent = takeSent(page);
    EXPECT_EQ(kindsOf(sent), c.kinds);
    if (!sent.empty()) {
      auto last = pointOf(sent.back());
      ASSERT_TRUE(last);
      EXPECT_NEAR(last->first, c.point.first, 0.01);
      EXPECT_NEAR(last->second, c.point.second, 0.01);
    }
  }

  // Two fingers dragged up by 120 pixels scroll down by as much, at the point between them.
  takeSent(page);
  input().twoFingerDrag(cx, cy, 0, -120);
  double dx = 0, dy = 0;
  auto sent = takeSent(page);
  ASSERT_FALSE(sent.empty());
  for (const auto& m : sent) {
    ASSERT_EQ(kindOf(m), "wheel");
    auto w = std::get<BinaryInputMessage::Wheel>(BinaryInputMessage::decode(m.bytes)->value);
    EXPECT_TRUE(w.pixelUnits);
    dx += w.dx;
    dy += w.dy;
  }
  // The first 16 pixels only tell a scroll from a pinch.
  EXPECT_NEAR(dy, 120, 20);
  EXPECT_NEAR(dx, 0, 0.5);
  EXPECT_NEAR(pointOf(sent.front())->first, 0.5, 0.02);
  EXPECT_EQ(zoom(), 1.0) << "a scroll is no zoom";
}

TEST_F(ViewerTouchTest, APinchZoomsAboutTheFingersAndTapsFollowTheZoomedPicture) {
  auto [ax, ay] = at(0.3, 0.6);
  const auto before = tapLandsAt(ax, ay);
  const double shownWidth = picture().width;

  // Spread from 100 to 250 pixels about the tap's point: two and a half times, and the picture's point under
  // the fingers stays under them. The pinch itself says nothing to the host.
  takeSent(page);
  input().pinch(ax, ay, 100, 250);
  EXPECT_TRUE(takeSent(page).empty());
  EXPECT_NEAR(zoom(), 2.5, 0.01);
  EXPECT_NE(browser.evaluate(page, "document.getElementById('screen').style.transform"), "");
  auto same = tapLandsAt(ax, ay);
  EXPECT_NEAR(same.first, before.first, 0.002);
  // Still shorter than the page, the picture stays centred from top to bottom.
  const Rect zoomed = picture();
  EXPECT_NEAR(zoomed.height, 1.0 * 720 / 1280 * 390 * 2.5, 0.5);
  EXPECT_NEAR(zoomed.top, (844 - zoomed.height) / 2, 0.5);
  // 50 pixels to the right on the zoomed picture are a fifth as far on the host as before the zoom.
  auto right = tapLandsAt(ax + 50, ay);
  EXPECT_NEAR(right.first - before.first, 50 / (shownWidth * 2.5), 0.002);

  // One finger pans the zoomed picture with it, and no further than its edge.
  input().touchDrag(ax, ay, ax - 100, ay);
  auto panned = tapLandsAt(ax, ay);
  EXPECT_NEAR(panned.first - before.first, 100 / (shownWidth * 2.5), 0.002);
  input().touchDrag(100, ay, 2000, ay);
  EXPECT_NEAR(picture().left, 0, 0.5) << "the left edge of the picture stops at the page's";
  EXPECT_NEAR(tapLandsAt(1, ay).first, 0, 0.005);

  // Pinched back together the picture fits the page again.
  input().pinch(195, 422, 300, 40);
  EXPECT_EQ(zoom(), 1.0);
  EXPECT_EQ(browser.evaluate(page, "document.getElementById('screen').style.transform"), "");
  auto again = tapLandsAt(ax, ay);
  EXPECT_NEAR(again.first, before.first, 0.002);
}

TEST_F(ViewerTouchTest, TheKeyboardControlTypesTextKeysAndShortcuts) {
  ASSERT_FALSE(hidden(page, "keyboard-toggle"));
  EXPECT_TRUE(hidden(page, "keybar"));
  EXPECT_EQ(browser.evaluate(page, "document.getElementById('keyboard').inputMode"), "none");
  tap("#keyboard-toggle");
  EXPECT_EQ(browser.evaluate(page, "document.activeElement.id"), "keyboard");
  EXPECT_EQ(browser.evaluate(page, "document.getElementById('keyboard').inputMode"), "text")
      << "the on-screen keyboard comes up for the field";
  EXPECT_FALSE(hidden(page, "keybar"));

  auto call = [&](const std::string& method, const json& params) { browser.call(method, params, page.session); };
  // An on-screen keyboard's keys without a position: an empty code and the key's name.
  auto namedKey = [&](const char* name, int vk) {
    call("Input.dispatchKeyEvent", {{"type", "rawKeyDown"}, {"key", name}, {"code", ""}, {"windowsVirtualKeyCode", vk}});
    call("Input.dispatchKeyEvent", {{"type", "keyUp"}, {"key", name}, {"code", ""}, {"windowsVirtualKeyCode", vk}});
  };
  auto insert = [&](const char* text) { call("Input.insertText", {{"text", text}}); };
  struct Case {
    const char* name;
    std::function<void()> typing;
    std::vector<std::string> sent;
  };
  const Case cases[] = {
      {"words", [&] { insert("hi there"); }, {"text hi there"}},
      {"composed text",
       [&] {
         call("Input.imeSetComposition", {{"text", "にほ"}, {"selectionStart", 2}, {"selectionEnd", 2}});
         insert("日本");
       },
       {"text 日本"}},
      {"backspace", [&] { namedKey("Backspace", 8); }, {"key down Backspace", "key up Backspace"}},
      {"enter", [&] { namedKey("Enter", 13); }, {"key down Enter", "key up Enter"}},
      {"escape from the key bar", [&] { tap("#keybar [data-key=Escape]"); }, {"key down Escape", "key up Escape"}},
      {"control and a typed letter",
       [&] {
         tap("#keybar [data-modifier='2']");
         insert("c");
       },
       {"key down ControlLeft +2", "key down KeyC +2", "key up KeyC +2", "key up ControlLeft"}},
      {"control, shift and a letter",
       [&] {
         tap("#keybar [data-modifier='2']");
         tap("#keybar [data-modifier='1']");
         insert("t");
       },
       {"key down ShiftLeft +1", "key down ControlLeft +3", "key down KeyT +3", "key up KeyT +3",
        "key up ControlLeft +1", "key up ShiftLeft"}},
      {"alt and tab from the key bar",
       [&] {
         tap("#keybar [data-modifier='4']");
         tap("#keybar [data-key=Tab]");
       },
       {"key down AltLeft +4", "key down Tab +4", "key up Tab +4", "key up AltLeft"}},
      // Only the next key takes the held modifiers; the rest of a word is text.
      {"control and a word",
       [&] {
         tap("#keybar [data-modifier='2']");
         insert("ab");
       },
       {"key down ControlLeft +2", "key down KeyA +2", "key up KeyA +2", "key up ControlLeft", "text b"}},
      {"control and backspace",
       [&] {
         tap("#keybar [data-modifier='2']");
         namedKey("Backspace", 8);
       },
       {"key down ControlLeft +2", "key down Backspace +2", "key up Backspace +2", "key up ControlLeft"}},
      {"a modifier tapped twice is let go", [&] {
         tap("#keybar [data-modifier='8']");
         tap("#keybar [data-modifier='8']");
         insert("x");
       }, {"text x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    takeSent(page);
    c.typing();
    EXPECT_EQ(kindsOf(takeSent(page)), c.sent);
    // The key bar never takes the field's focus, so the on-screen keyboard stays.
    EXPECT_EQ(browser.evaluate(page, "document.activeElement.id"), "keyboard");
    EXPECT_EQ(browser.evaluate(page, "document.getElementById('keyboard').value"), "");
    EXPECT_EQ(browser.evaluate(page, "document.querySelectorAll('#keybar [aria-pressed=true]').length"), 0);
  }

  tap("#keyboard-toggle");
  EXPECT_EQ(browser.evaluate(page, "document.getElementById('keyboard').inputMode"), "none");
  EXPECT_TRUE(hidden(page, "keybar"));
  EXPECT_EQ(browser.evaluate(page, "document.activeElement.id"), "keyboard") << "a real keyboard still types";
}

TEST_F(ViewerTouchTest, PortraitAndLandscapeUseTheScreenAndTheControlsStayBesideThePicture) {
  // A phone turns and zooms: it asks for a picture as large as its longer side both ways.
  auto offer = host->waitFor("POST", "/api/offer");
  ASSERT_TRUE(offer);
  json body = json::parse(offer->body);
  EXPECT_EQ(body["maxWidth"], 844 * 3);
  EXPECT_EQ(body["maxHeight"], 844 * 3);

  struct Case {
    const char* name;
    CdpBrowser::Device device;
    bool fillsWidth;
  };
  for (const Case& c : {Case{"landscape", kPhoneLandscape, false}, Case{"portrait again", kPhonePortrait, true}}) {
    SCOPED_TRACE(c.name);
    turn(c.device);
    const Rect p = picture();
    if (c.fillsWidth) EXPECT_NEAR(p.width, c.device.width, 0.5);
    else EXPECT_NEAR(p.height, c.device.height, 0.5);
    EXPECT_FALSE(element("toolbar").overlaps(p)) << "the controls sit beside the picture";
    EXPECT_FALSE(element("keyboard-toggle").overlaps(p));
  }
  // Zoomed in landscape, the page still fits the picture's edges to its own after turning.
  turn(kPhoneLandscape);
  auto [mx, my] = at(0.5, 0.5);
  input().pinch(mx, my, 80, 240);
  EXPECT_NEAR(zoom(), 3.0, 0.01);
  // Zoomed, the picture lies under the controls: they fade when unused, and a touch at the page's top edge
  // brings them back instead of clicking there.
  EXPECT_TRUE(element("toolbar").overlaps(picture()));
  browser.waitUntil(page, "document.getElementById('toolbar').classList.contains('faded')");
  takeSent(page);
  input().touchTap(400, 4);
  EXPECT_TRUE(takeSent(page).empty());
  EXPECT_FALSE(browser.evaluate(page, "document.getElementById('toolbar').classList.contains('faded')").get<bool>());
  browser.setDevice(page, kPhonePortrait);
  // The page follows the turn on its next frame.
  EXPECT_EQ(browser.waitUntil(page, "innerWidth === 390 && (() => { const p = marrowkiteViewer.pictureRect("
                                    "document.getElementById('screen').getBoundingClientRect(), 1280, 720); "
                                    "return p.left <= 0.5 && p.left + p.width >= 389.5; })()"),
            json(true))
      << browser.evaluate(page, "JSON.stringify(marrowkiteViewer.view())");
}

}  // namespace
}  // namespace mk::test
