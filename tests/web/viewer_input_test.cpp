// The viewer's input in Chromium: real DOM events from the DevTools input domain go through the page's
// handlers, and the bytes it hands to its data channels are read back with the host's own decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <variant>

#include "page_scripts.h"
#include "platform/input_message.h"
#include "viewer_fixture.h"

namespace mk::test {
namespace {

using nlohmann::json;

using Sent = SentMessage;

// Answers the page's offer with a canned session and gives the video element a substitute picture,
// so input can be tested with no running encoder. A test fires events with mouse() or key(),
// collects the resulting messages with drain(), and compares positions with expectedPoint(). SetUp
// has to finish its waits first, because the start of a session sends messages of its own.
class ViewerInputTest : public ViewerTest {
 protected:
  // A skip in the base SetUp returns only from that function, so it is checked again here before
  // host or page is touched. The offer route is registered before the page opens because the page
  // posts its offer while loading. Recording is installed before the picture is shown, so that the
  // video-ready message is caught too.
  void SetUp() override {
    ViewerTest::SetUp();
    if (IsSkipped()) return;
    host->handle("POST", "/api/offer", [&](const RecordedRequest& req) { return sessionReply(req, "input-1"); });
    page = openPage("/");
    browser.waitUntil(page, "document.getElementById('notice-text').textContent === 'Waiting for the picture…'");
    // Record what the page sends, and give the video element a 1280x720 picture of its own so that the picture
    // rectangle is known.
    browser.evaluate(page, kRecordSentWithCanvasPicture);
    // The listener sits on document and sees the event as it bubbles up, after handlers on the
    // elements below have run, so defaultPrevented already holds their decision. The closing true
    // gives the evaluation a plain value to return.
    browser.evaluate(page, R"JS(
      window.__prevented = [];
      document.addEventListener('keydown', (e) => __prevented.push([e.code, e.defaultPrevented]));
      true
    )JS");
    browser.waitUntil(page, kCanvasPictureShown);
    // The first frame has been shown once this is out.
    browser.waitUntil(page, kVideoReadySent);
    // Read once, as [width, height] in CSS pixels. A test that resized the window would have to
    // read it again before calling expectedPoint().
    viewport = browser.evaluate(page, "[innerWidth, innerHeight]");
  }

  // The tests index sent[0] and check for exactly one message per event, so they rely on a call
  // returning just what was sent since the call before it.
  std::vector<Sent> drain() { return takeSent(page); }

  // Where a viewport point lies in the 1280x720 picture shown with object-fit contain, as the 16-bit value.
  std::pair<int, int> expectedPoint(double px, double py) {
    // In a 1000x800 viewport, for example, the scale is min(0.78125, 1.11) = 0.78125, so the
    // picture is 1000x562.5 with left 0 and top 118.75. The point (500, 400) is then the exact
    // middle, 0.5 on both axes, and becomes 32768.
    const double w = viewport[0].get<double>(), h = viewport[1].get<double>();
    const double scale = std::min(w / 1280, h / 720);
    const double pw = 1280 * scale, ph = 720 * scale;
    const double left = (w - pw) / 2, top = (h - ph) / 2;
    // Clamping comes before scaling, so a point in the letterbox lands on the nearest edge: with
    // top at 118.75, y = 5 gives a negative fraction and therefore 0. lround rounds halves away
    // from zero, so 0.5 * 65535 = 32767.5 becomes 32768.
    auto unit = [](double v) { return int(std::lround(std::clamp(v, 0.0, 1.0) * 65535)); };
    return {unit((px - left) / pw), unit((py - top) / ph)};
  }

  // Events are addressed to the session of this page. Callers drain straight afterwards, so they
  // count on the page having handled the event by the time the call returns.
  void mouse(const json& params) { browser.call("Input.dispatchMouseEvent", params, page.session); }
  void key(const json& params) { browser.call("Input.dispatchKeyEvent", params, page.session); }

  CdpBrowser::Page page;
  json viewport;
};

// DevTools modifier bits.
constexpr int kAlt = 1, kCtrl = 2, kShift = 8;

// The cases run in order on one page and build on each other: a press is followed by a drag and a
// release, and the sequence numbers are compared from case to case. Reordering them changes what
// the page sees as held.
TEST_F(ViewerInputTest, PointerButtonsAndWheelBecomeTheHostsMessages) {
  enum Kind { kMove, kButton, kWheel };
  struct Case {
    const char* name;
    json event;
    Kind kind;
    // Names the data channel the message must arrive on. Moves travel on "mouse"; buttons and the
    // wheel use "input".
    const char* label;
    // Viewport coordinates repeated from the event, so that expectedPoint() can work out the
    // position the message should carry.
    double x, y;
    // The message's own bits, which differ from the DevTools ones: shift is 1 here but 8 in the
    // event, alt is 4 here but 1 there, and control is 2 in both.
    int modifiers;
    bool pressed = false;
    // Counts as the DOM does: 0 left, 1 middle, 2 right. The "buttons" mask inside the event is
    // numbered differently, with 2 for right and 4 for middle.
    int button = 0;
    float dx = 0, dy = 0;
  };
  const Case cases[] = {
      {"move", {{"type", "mouseMoved"}, {"x", 500}, {"y", 400}}, kMove, "mouse", 500, 400, 0},
      {"move with shift",
       {{"type", "mouseMoved"}, {"x", 200}, {"y", 300}, {"modifiers", kShift}},
       kMove, "mouse", 200, 300, 1},
      {"move with control and alt",
       {{"type", "mouseMoved"}, {"x", 201}, {"y", 300}, {"modifiers", kCtrl | kAlt}},
       kMove, "mouse", 201, 300, 2 | 4},
      // Above the picture, in the letterbox: the top edge.
      {"move outside the picture", {{"type", "mouseMoved"}, {"x", 700}, {"y", 5}}, kMove, "mouse", 700, 5, 0},
      {"left down",
       {{"type", "mousePressed"}, {"x", 700}, {"y", 450}, {"button", "left"}, {"buttons", 1}, {"clickCount", 1}},
       kButton, "input", 700, 450, 0, true, 0},
      {"drag", {{"type", "mouseMoved"}, {"x", 710}, {"y", 460}, {"buttons", 1}}, kMove, "mouse", 710, 460, 0},
      {"left up",
       {{"type", "mouseReleased"}, {"x", 710}, {"y", 460}, {"button", "left"}, {"buttons", 0}, {"clickCount", 1}},
       kButton, "input", 710, 460, 0, false, 0},
      {"right down",
       {{"type", "mousePressed"}, {"x", 300}, {"y", 250}, {"button", "right"}, {"buttons", 2}, {"clickCount", 1}},
       kButton, "input", 300, 250, 0, true, 2},
      {"right up",
       {{"type", "mouseReleased"}, {"x", 300}, {"y", 250}, {"button", "right"}, {"buttons", 0}, {"clickCount", 1}},
       kButton, "input", 300, 250, 0, false, 2},
      {"middle down with shift",
       {{"type", "mousePressed"}, {"x", 300}, {"y", 250}, {"button", "middle"}, {"buttons", 4}, {"clickCount", 1},
        {"modifiers", kShift}},
       kButton, "input", 300, 250, 1, true, 1},
      {"middle up",
       {{"type", "mouseReleased"}, {"x", 300}, {"y", 250}, {"button", "middle"}, {"buttons", 0}, {"clickCount", 1}},
       kButton, "input", 300, 250, 0, false, 1},
      {"wheel",
       {{"type", "mouseWheel"}, {"x", 400}, {"y", 350}, {"deltaX", -30}, {"deltaY", 120}},
       kWheel, "input", 400, 350, 0, false, 0, -30, 120},
  };
  // Throws away what the start of the session sent, such as video-ready; otherwise the first case
  // would find more than one message.
  drain();
  std::optional<uint32_t> lastSeq;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mouse(c.event);
    auto sent = drain();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].label, c.label);
    auto msg = BinaryInputMessage::decode(sent[0].bytes);
    ASSERT_TRUE(msg);
    const auto [ex, ey] = expectedPoint(c.x, c.y);
    // Stays 0 for a wheel case, whose message takes no part in the sequence check below.
    uint32_t seq = 0;
    switch (c.kind) {
      case kMove: {
        auto* m = std::get_if<BinaryInputMessage::Move>(&msg->value);
        ASSERT_TRUE(m);
        // One step of 65535 is allowed for rounding. That is much finer than a pixel: across a
        // picture 1000 pixels wide, one pixel is about 66 steps.
        EXPECT_NEAR(m->x, ex, 1);
        EXPECT_NEAR(m->y, ey, 1);
        EXPECT_EQ(m->modifiers, c.modifiers);
        seq = m->seq;
        break;
      }
      case kButton: {
        auto* b = std::get_if<BinaryInputMessage::Button>(&msg->value);
        ASSERT_TRUE(b);
        EXPECT_EQ(b->pressed, c.pressed);
        EXPECT_EQ(b->button, c.button);
        EXPECT_TRUE(mouseButtonNumber(b->button));
        EXPECT_NEAR(b->x, ex, 1);
        EXPECT_NEAR(b->y, ey, 1);
        EXPECT_EQ(b->modifiers, c.modifiers);
        seq = b->seq;
        break;
      }
      case kWheel: {
        auto* w = std::get_if<BinaryInputMessage::Wheel>(&msg->value);
        ASSERT_TRUE(w);
        EXPECT_TRUE(w->pixelUnits);
        EXPECT_TRUE(w->hasPosition);
        EXPECT_NEAR(w->x, ex, 1);
        EXPECT_NEAR(w->y, ey, 1);
        // Exact comparison holds because -30 and 120 have exact float representations; the signs
        // are those of the DevTools deltas.
        EXPECT_EQ(w->dx, c.dx);
        EXPECT_EQ(w->dy, c.dy);
        EXPECT_EQ(w->modifiers, c.modifiers);
        break;
      }
    }
    // Moves and buttons share one counter, so that the host can tell a late move from a newer press.
    if (c.kind != kWheel) {
      EXPECT_NE(seq, 0u);
      // The first case only sets the base, since its number depends on what the page sent before.
      // From then on a step other than 1 would mean that a number was skipped or used twice.
      if (lastSeq) {
        EXPECT_EQ(seq, *lastSeq + 1);
      }
      lastSeq = seq;
    }
  }
}

// Each case dispatches one key event and checks both the message sent and whether the browser's
// own action was suppressed. Shift goes down in the table and is never released there, and the
// steps after the loop depend on that.
TEST_F(ViewerInputTest, KeysGoByPositionAndOtherCharactersAsText) {
  struct Case {
    const char* name;
    json event;
    // At most one of code and text is set. A code means a binary key message, a text means a JSON
    // message, and with neither the page must stay silent.
    std::optional<std::string> code;  // a key message with this code, else:
    std::optional<std::string> text;  // a text message, else nothing at all
    bool pressed = true;
    int modifiers = 0;
    bool repeat = false;
    // Compared only for key presses, because the recording listener hears keydown and not keyup.
    bool prevented = true;
  };
  // With text the event is a "keyDown", which also types a character; without it a "rawKeyDown",
  // which does not. Control+C is therefore passed with a null text, as are Shift, Tab and the
  // arrows.
  auto down = [](const char* code, const char* key, int vk, const char* text = nullptr, int modifiers = 0,
                 bool repeat = false) {
    json e = {{"type", text ? "keyDown" : "rawKeyDown"}, {"code", code}, {"key", key},
              {"windowsVirtualKeyCode", vk}, {"modifiers", modifiers}, {"autoRepeat", repeat}};
    if (text) e["text"] = text;
    return e;
  };
  auto up = [](const char* code, const char* key, int vk, int modifiers = 0) {
    return json{{"type", "keyUp"}, {"code", code}, {"key", key}, {"windowsVirtualKeyCode", vk},
                {"modifiers", modifiers}};
  };
  const Case cases[] = {
      {"a down", down("KeyA", "a", 65, "a"), "KeyA", {}, true, 0},
      {"a repeats", down("KeyA", "a", 65, "a", 0, true), "KeyA", {}, true, 0, true},
      {"a up", up("KeyA", "a", 65), "KeyA", {}, false, 0},
      {"shift down", down("ShiftLeft", "Shift", 16, nullptr, kShift), "ShiftLeft", {}, true, 1},
      {"shifted a", down("KeyA", "A", 65, "A", kShift), "KeyA", {}, true, 1},
      {"shifted a up", up("KeyA", "A", 65, kShift), "KeyA", {}, false, 1},
      {"control c", down("KeyC", "c", 67, nullptr, kCtrl), "KeyC", {}, true, 2},
      {"control c up", up("KeyC", "c", 67, kCtrl), "KeyC", {}, false, 2},
      // The browser would move the focus; the host gets the key instead.
      {"tab", down("Tab", "Tab", 9), "Tab", {}, true, 0},
      {"tab up", up("Tab", "Tab", 9), "Tab", {}, false, 0},
      {"arrow", down("ArrowUp", "ArrowUp", 38), "ArrowUp", {}, true, 0},
      {"arrow up", up("ArrowUp", "ArrowUp", 38), "ArrowUp", {}, false, 0},
      // No physical position the host knows (a virtual keyboard, a dead-key result): typed as text.
      {"typed e acute", down("", "é", 0, "é"), {}, "é"},
      {"typed sharp s", down("", "ß", 0, "ß", kShift), {}, "ß"},
      // Not in the table and no character: left to the browser.
      {"pause", down("Pause", "Pause", 19), {}, {}, true, 0, false, false},
  };
  drain();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cut to length zero before each event, so that afterwards the list holds the entry of this
    // case alone.
    browser.evaluate(page, "__prevented.length = 0");
    key(c.event);
    auto sent = drain();
    if (!c.code && !c.text) {
      EXPECT_TRUE(sent.empty());
    } else {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].label, "input");
      if (c.code) {
        ASSERT_FALSE(sent[0].text);
        auto msg = BinaryInputMessage::decode(sent[0].bytes);
        ASSERT_TRUE(msg);
        auto* k = std::get_if<BinaryInputMessage::Key>(&msg->value);
        ASSERT_TRUE(k);
        // The code names the physical key, so "A" typed with shift must still arrive as KeyA, with
        // shift reported in the modifiers.
        EXPECT_EQ(k->code, *c.code);
        EXPECT_EQ(k->pressed, c.pressed);
        EXPECT_EQ(k->modifiers, c.modifiers);
        EXPECT_EQ(k->repeat, c.repeat);
        // Sending a code is of use only if the host can look it up, so its own table is asked as
        // well.
        EXPECT_TRUE(domKeyCode(k->code));
      } else {
        ASSERT_TRUE(sent[0].text);
        // The parser takes bytes, so the UTF-8 string is viewed as uint8_t without a copy; the
        // span must not outlive sent.
        auto obj = parseJsonObject(std::span(reinterpret_cast<const uint8_t*>(sent[0].text->data()),
                                             sent[0].text->size()));
        ASSERT_TRUE(obj);
        EXPECT_EQ(jsonString(*obj, "type"), "text");
        EXPECT_EQ(jsonString(*obj, "text"), *c.text);
      }
    }
    const json prevented = browser.evaluate(page, "__prevented");
    if (c.event["type"] != "keyUp") {
      ASSERT_EQ(prevented.size(), 1u);
      // Each entry is [code, defaultPrevented]. Pause is the one press expected to be left to the
      // browser.
      EXPECT_EQ(prevented[0][1], c.prevented);
    }
  }

  // Shift is still held: losing the keyboard lets it go on the host.
  browser.evaluate(page, "document.activeElement.blur()");
  auto sent = drain();
  // Exactly one release is due: the letters, Tab and the arrow were released in the table, and
  // control was given only as a modifier bit, never pressed as a key.
  ASSERT_EQ(sent.size(), 1u);
  auto msg = BinaryInputMessage::decode(sent[0].bytes);
  ASSERT_TRUE(msg);
  auto* k = std::get_if<BinaryInputMessage::Key>(&msg->value);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->code, "ShiftLeft");
  EXPECT_FALSE(k->pressed);
  // Without the keyboard, keys are not the viewer's.
  key(down("KeyB", "b", 66, "b"));
  EXPECT_TRUE(drain().empty());
}

// Drives the page through DevTools' input method commands. Only committed text may be sent: the
// intermediate "に" and "にほ" of a composition must produce no message, while the final "日本"
// produces one.
TEST_F(ViewerInputTest, WhatAnInputMethodCommitsGoesAsText) {
  struct Step {
    const char* method;
    json params;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> texts;  // the text messages sent, in order
  };
  // Key "Process" with virtual key code 229 is how a browser reports a press that the input method
  // has taken. Its release arrives as a plain "n", and must not reach the host as a key up without
  // a key down.
  const json imeKey = {{"type", "rawKeyDown"}, {"code", "KeyN"}, {"key", "Process"}, {"windowsVirtualKeyCode", 229}};
  const Case cases[] = {
      {"inserted text", {{"Input.insertText", {{"text", "日本"}}}}, {"日本"}},
      {"composition, then its commit",
       {{"Input.imeSetComposition", {{"text", "に"}, {"selectionStart", 1}, {"selectionEnd", 1}}},
        {"Input.imeSetComposition", {{"text", "にほ"}, {"selectionStart", 2}, {"selectionEnd", 2}}},
        {"Input.insertText", {{"text", "日本"}}}},
       {"日本"}},
      {"a key the input method takes, and its release",
       {{"Input.dispatchKeyEvent", imeKey},
        {"Input.dispatchKeyEvent", {{"type", "keyUp"}, {"code", "KeyN"}, {"key", "n"}, {"windowsVirtualKeyCode", 78}}}},
       {}},
      {"two commits", {{"Input.insertText", {{"text", "é"}}}, {"Input.insertText", {{"text", "👍🏽"}}}}, {"é", "👍🏽"}},
  };
  drain();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All steps of a case run before the drain, so an unfinished composition that leaked out would
    // show up as an extra entry in texts.
    for (const auto& step : c.steps) browser.call(step.method, step.params, page.session);
    std::vector<std::string> texts;
    for (const auto& m : drain()) {
      EXPECT_EQ(m.label, "input");
      ASSERT_TRUE(m.text) << "a key message";
      auto obj = parseJsonObject(std::span(reinterpret_cast<const uint8_t*>(m.text->data()), m.text->size()));
      ASSERT_TRUE(obj);
      EXPECT_EQ(jsonString(*obj, "type"), "text");
      // A missing member becomes a visible mismatch in the comparison below instead of the read of
      // an empty optional.
      texts.push_back(jsonString(*obj, "text").value_or("(none)"));
    }
    EXPECT_EQ(texts, c.texts);
    // Nothing is left behind in the field to be sent again.
    EXPECT_EQ(browser.evaluate(page, "document.getElementById('keyboard').value"), "");
  }
  // Commits go to the focused element, so the field must still have the focus after the last case
  // for later text to arrive.
  EXPECT_EQ(browser.evaluate(page, "document.activeElement.id"), "keyboard");
}

TEST_F(ViewerInputTest, TellsTheHostOnceThatThePictureShows) {
  // More frames arrive; nothing more is said.
  browser.evaluate(page, "new Promise((r) => { let n = 0; const f = () => (++n < 5 ? "
                         "document.getElementById('screen').requestVideoFrameCallback(f) : r(true)); f(); })");
  // Four further frames have been shown by now: f runs once directly with n = 1, and the fourth
  // callback brings n to 5 and resolves the promise. Nothing was drained before, so the message
  // sent during SetUp is still counted.
  auto sent = drain();
  // text is empty for binary messages, and an empty optional is unequal to the literal, so those
  // are passed over.
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const Sent& s) { return s.text == "video-ready"; }), 1);
  for (const auto& s : sent) {
    if (s.text == "video-ready") {
      EXPECT_EQ(s.label, "input");
    }
  }
  EXPECT_TRUE(hidden(page, "notice"));
}

// The encoder's edges, called directly, decoded by the host.
TEST_F(ViewerInputTest, EncoderEdgesDecodeAsIntended) {
  using Move = BinaryInputMessage::Move;
  using Button = BinaryInputMessage::Button;
  using Wheel = BinaryInputMessage::Wheel;
  using Key = BinaryInputMessage::Key;
  struct Case {
    const char* expression;
    // The alternatives must stand in the same order as in the host's message variant, because the
    // test compares index() of the two.
    std::variant<Move, Button, Wheel, Key> expected;
  };
  // Fractions are clamped and rounded: 1.5 gives 65535, -0.25 gives 0, 0.25 gives 16384 and 0.75
  // gives 49151. NaN becomes 0 for a position, as do NaN and infinity for a wheel delta. The
  // sequence number wraps at 32 bits, so 2 ** 32 + 5 is sent as 5.
  const Case cases[] = {
      {"encodeMove(0, 1.5, -0.25, 0xFFFFFFFF)", Move{0, 65535, 0, 0xFFFFFFFFu}},
      {"encodeMove(31, NaN, 0.5, 7)", Move{31, 0, 32768, 7}},
      {"encodeMove(0, 1 / 65535, 1 - 1 / 65535, 2 ** 32 + 5)", Move{0, 1, 65534, 5}},
      {"encodeButton(true, 0, 4, 0, 1, 1)", Button{true, 0, 4, 0, 65535, 1}},
      {"encodeButton(false, 8, 3, 0.25, 0.75, 300000)", Button{false, 8, 3, 16384, 49151, 300000}},
      {"encodeWheel(0, false, null, 1.5, -2)", Wheel{0, false, false, 0, 0, 1.5f, -2.0f}},
      {"encodeWheel(16, true, {x: 0.5, y: 1}, Infinity, NaN)", Wheel{16, true, true, 32768, 65535, 0.0f, 0.0f}},
      {"encodeKey(false, 2, true, 'ArrowUp')", Key{false, 2, true, "ArrowUp"}},
      {"encodeKey(true, 0, false, 'é'.repeat(127))", Key{true, 0, false, [] {
         // "é" takes two bytes in UTF-8, so 127 of them make 254 bytes, which still fits. With 128
         // the code is 256 bytes long and is among those refused further down.
         std::string s;
         for (int i = 0; i < 127; ++i) s += "é";
         return s;
       }()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    // Array.from turns the byte array into a plain one, which comes back through JSON as a list of
    // numbers.
    const json bytes = browser.evaluate(page, std::string("Array.from(marrowkiteViewer.") + c.expression + ")");
    auto msg = BinaryInputMessage::decode(bytes.get<std::vector<uint8_t>>());
    ASSERT_TRUE(msg);
    // Has to stop the test on a mismatch, since std::get<T> below would throw for another
    // alternative.
    ASSERT_EQ(msg->value.index(), c.expected.index());
    // The visitor is instantiated for each alternative. if constexpr discards the other branches,
    // which name fields that T does not have.
    std::visit(
        [&](const auto& want) {
          using T = std::decay_t<decltype(want)>;
          const T& got = std::get<T>(msg->value);
          if constexpr (std::is_same_v<T, Move>) {
            EXPECT_EQ(got.modifiers, want.modifiers);
            EXPECT_EQ(got.x, want.x);
            EXPECT_EQ(got.y, want.y);
            EXPECT_EQ(got.seq, want.seq);
          } else if constexpr (std::is_same_v<T, Button>) {
            EXPECT_EQ(got.pressed, want.pressed);
            EXPECT_EQ(got.modifiers, want.modifiers);
            EXPECT_EQ(got.button, want.button);
            EXPECT_EQ(got.x, want.x);
            EXPECT_EQ(got.y, want.y);
            EXPECT_EQ(got.seq, want.seq);
          } else if constexpr (std::is_same_v<T, Wheel>) {
            EXPECT_EQ(got.modifiers, want.modifiers);
            EXPECT_EQ(got.pixelUnits, want.pixelUnits);
            EXPECT_EQ(got.hasPosition, want.hasPosition);
            EXPECT_EQ(got.x, want.x);
            EXPECT_EQ(got.y, want.y);
            EXPECT_EQ(got.dx, want.dx);
            EXPECT_EQ(got.dy, want.dy);
          } else {
            EXPECT_EQ(got.pressed, want.pressed);
            EXPECT_EQ(got.modifiers, want.modifiers);
            EXPECT_EQ(got.repeat, want.repeat);
            EXPECT_EQ(got.code, want.code);
          }
        },
        c.expected);
  }
  // Codes the message cannot carry are not encoded at all.
  for (const char* expression : {"encodeKey(true, 0, false, '')", "encodeKey(true, 0, false, 'x'.repeat(256))",
                                 "encodeKey(true, 0, false, 'é'.repeat(128))"}) {
    SCOPED_TRACE(expression);
    // The encoder answers null for an empty code as well as for one that is too long.
    EXPECT_TRUE(browser.evaluate(page, std::string("marrowkiteViewer.") + expression).is_null());
  }
}

// Checks both directions: each name the page knows must resolve on the host, and the host codes
// reached that way must be the whole of the host's table.
TEST_F(ViewerInputTest, KnowsExactlyTheHostsKeyTable) {
  const json names = browser.evaluate(page, "Array.from(marrowkiteViewer.keyCodes)");
  // A set folds names that share a host code into one entry, so the number of names is checked
  // separately.
  std::set<uint16_t> codes;
  for (const auto& n : names) {
    auto k = domKeyCode(n.get<std::string>());
    EXPECT_TRUE(k) << n;
    if (k) codes.insert(*k);
  }
  EXPECT_EQ(names.size(), 120u);
  // begin() and end() come from two separate calls, so tableKeyCodes() must hand out the same
  // range both times.
  EXPECT_EQ(codes, std::set<uint16_t>(tableKeyCodes().begin(), tableKeyCodes().end()));
}

// With a limit of 2000 ms, the watch asks when packets arrive but no frame has been decoded for
// that long, then waits as long again. In the second case it asks at 2000 and 4000. In the third,
// frames last advance at 1000, so it asks at 3000; after the recovery up to 5000 it asks at 7000.
TEST_F(ViewerInputTest, AsksForAKeyframeOnlyWhileDecodingStalls) {
  struct Case {
    const char* name;
    json samples;  // [time ms, framesDecoded, packetsReceived]
    // One answer per sample, in the same order; the first sample only gives the watch its starting
    // point.
    std::vector<bool> expected;
  };
  const Case cases[] = {
      {"decoding keeps up", {{0, 0, 0}, {1000, 30, 100}, {2000, 60, 200}, {3000, 90, 300}}, {false, false, false, false}},
      {"no picture yet while packets arrive",
       {{0, 0, 0}, {1000, 0, 50}, {2000, 0, 100}, {3000, 0, 150}, {4000, 0, 200}, {4500, 0, 230}},
       {false, false, true, false, true, false}},
      {"stall after frames, then recovery",
       {{0, 10, 10}, {1000, 40, 110}, {2000, 40, 210}, {3000, 40, 310}, {4000, 70, 410}, {5000, 100, 510},
        {6000, 100, 610}, {7000, 100, 710}},
       {false, false, false, true, false, false, false, true}},
      // Nothing arrives (the picture is still, or the network is down): a keyframe would not help.
      {"no packets", {{0, 10, 100}, {1000, 10, 100}, {5000, 10, 100}, {9000, 10, 100}}, {false, false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The watch remembers earlier samples, so a case is fed to a single new instance within one
    // evaluation.
    const json got = browser.evaluate(
        page, "(() => { const w = marrowkiteViewer.makeStallWatch(2000); return " + c.samples.dump() +
                  ".map(([t, f, p]) => w.observe(t, f, p)); })()");
    EXPECT_EQ(got, json(c.expected));
  }
}

}  // namespace
}  // namespace mk::test
