// Secure event input forced on, with the viewer page's own input bytes: they reach the daemon socket as the
// protocol's lines; when the daemon stops reading, they come back within the send time-out and the app posts
// them to the X server itself, while the main thread stays free.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <atomic>

#include "cdp_input.h"
#include "daemon_listener.h"
#include "page_scripts.h"
#include "platform/input_session.h"
#include "platform/privileged_input_client.h"
#include "platform/x11_display_bounds.h"
#include "sys/x11/x11_input_sink.h"
#include "sys/x11/x11_display.h"
#include "viewer_fixture.h"
#include "x_input_recorder.h"
#include "xvnc_server.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace mk {
namespace {

using namespace mk::test;
using nlohmann::json;
using OJ = nlohmann::ordered_json;

constexpr int kWidth = 1280, kHeight = 720;

struct PageMessage {
  std::string label;
  std::vector<uint8_t> bytes;  // exactly what the page handed to its data channel
  bool isText = false;
};

// Counts what reaches the X sink, so that "nothing posted yet" can be told without waiting on the server.
class CountingSink final : public InputEventSink {
 public:
  explicit CountingSink(std::shared_ptr<InputEventSink> inner) : inner_(std::move(inner)) {}
  bool post(const InputEvent& e) override {
    ++posted;
    return inner_->post(e);
  }
  std::optional<InputPoint> cursorPosition() override { return inner_->cursorPosition(); }
  std::atomic<int> posted{0};

 private:
  std::shared_ptr<InputEventSink> inner_;
};

std::string base64(const std::vector<uint8_t>& b) {
  std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b.data(), static_cast<int>(b.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

class SecureInputTest : public ViewerTest {
 protected:
  void SetUp() override {
    ViewerTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(xvnc.error().empty()) << xvnc.error();
    recorder = std::make_unique<XInputRecorder>(xvnc.name(), kWidth, kHeight);
    ASSERT_TRUE(recorder->error().empty()) << recorder->error();
    display = x11::Displays(xvnc.name()).monitors().at(0).id;
    sink = std::make_shared<CountingSink>(std::make_shared<X11InputSink>(xvnc.name().c_str()));
    listener = std::make_unique<DaemonListener>((dir / "input.sock").string());
    ASSERT_TRUE(listener->ok());
    daemon = PrivilegedInputClient::create(ctx.get_executor(), clock, (dir / "input.sock").string());
    PlatformInputSession::Options o;
    o.sink = sink;
    o.displays = std::make_shared<X11DisplayBounds>(xvnc.name());
    o.clock = &clock;
    o.secureInput = [] { return true; };
    o.daemon = daemon;
    session = PlatformInputSession::create(display, std::move(o));

    host->handle("POST", "/api/offer", [&](const RecordedRequest& req) { return sessionReply(req, "secure-1"); });
    page = openPage("/");
    browser.waitUntil(page, "document.getElementById('notice-text').textContent === 'Waiting for the picture…'");
    // Record what the page sends, and give its video element a picture of the desktop's size.
    browser.evaluate(page, kRecordSentWithCanvasPicture);
    browser.waitUntil(page, kCanvasPictureShown);
    browser.waitUntil(page, kVideoReadySent);
    drain();
  }
  void TearDown() override {
    if (session) session->releaseAll();
    poll();
  }

  void poll() {
    ctx.restart();
    ctx.poll();
  }
  CdpInput input() { return browser.input(page); }
  std::vector<PageMessage> drain() {
    std::vector<PageMessage> out;
    for (const json& m : browser.evaluate(page, kTakeSent)) {
      PageMessage pm{m["label"].get<std::string>(), {}, m.contains("text")};
      if (pm.isText) {
        auto t = m["text"].get<std::string>();
        pm.bytes.assign(t.begin(), t.end());
      } else {
        pm.bytes = m["bytes"].get<std::vector<uint8_t>>();
      }
      out.push_back(std::move(pm));
    }
    return out;
  }
  void feed(const std::vector<PageMessage>& messages) {
    for (const auto& m : messages) {
      session->receive(m.bytes);
      poll();
    }
  }
  // The daemon's line for one of the page's messages, as the protocol writes it. Binary messages carry their
  // JSON form along; `held` is the DOM mask of the buttons held before the message.
  std::string expectedLine(const PageMessage& m, int& held) {
    const std::string head = "{\"session\":\"" + session->sessionID() + "\",\"display\":" + std::to_string(display);
    if (m.isText) return head + ",\"payload\":" + OJ::parse(m.bytes).dump() + "}\n";
    auto msg = BinaryInputMessage::decode(m.bytes);
    EXPECT_TRUE(msg);
    if (!msg) return {};
    OJ t;
    if (auto* mv = std::get_if<BinaryInputMessage::Move>(&msg->value)) {
      t = OJ{{"type", "pointer"}, {"action", "move"}, {"x", mv->x / 65535.0}, {"y", mv->y / 65535.0},
             {"buttons", held}, {"seq", mv->seq}, {"modifiers", mv->modifiers}};
    } else if (auto* b = std::get_if<BinaryInputMessage::Button>(&msg->value)) {
      const int bit = b->button == 0 ? 1 : b->button == 1 ? 4 : b->button == 2 ? 2 : 8 << (b->button - 3);
      held = b->pressed ? (held | bit) : (held & ~bit);
      // Every press of the scenario is the first of its button, so each is a single click.
      t = OJ{{"type", "pointer"}, {"action", b->pressed ? "down" : "up"}, {"button", b->button}, {"clickCount", 1},
             {"x", b->x / 65535.0}, {"y", b->y / 65535.0}, {"seq", b->seq}, {"modifiers", b->modifiers}};
    } else if (auto* w = std::get_if<BinaryInputMessage::Wheel>(&msg->value)) {
      EXPECT_TRUE(w->hasPosition);
      const double f = w->pixelUnits ? 1 : 10;
      t = OJ{{"type", "wheel"}, {"x", w->x / 65535.0}, {"y", w->y / 65535.0}, {"dx", f * w->dx}, {"dy", f * w->dy},
             {"modifiers", w->modifiers}};
    } else if (auto* k = std::get_if<BinaryInputMessage::Key>(&msg->value)) {
      t = OJ{{"type", "key"}, {"action", k->pressed ? "down" : "up"}, {"code", k->code}, {"repeat", k->repeat},
             {"modifiers", k->modifiers}};
    }
    return head + ",\"payloadB64\":\"" + base64(m.bytes) + "\",\"payload\":" + t.dump() + "}\n";
  }

  XvncServer xvnc{std::to_string(kWidth) + "x" + std::to_string(kHeight)};
  std::unique_ptr<XInputRecorder> recorder;
  uint32_t display = 0;
  TempDir dir;
  asio::io_context ctx;
  VirtualClock clock;
  std::shared_ptr<CountingSink> sink;
  std::unique_ptr<DaemonListener> listener;
  std::shared_ptr<PrivilegedInputClient> daemon;
  std::shared_ptr<PlatformInputSession> session;
  CdpBrowser::Page page;
};

TEST_F(SecureInputTest, PageInputGoesToTheDaemonInTheProtocolsLines) {
  auto in = input();
  in.move(500, 400);
  in.click(250, 300, "left", 1, CdpInput::kShift);
  in.click(260, 300, "right");
  in.wheel(600, 500, 0, 120);
  in.typeShifted(CdpInput::letter('a', true));
  in.typeCharacter("\xC3\xA9");  // é
  auto messages = drain();
  ASSERT_FALSE(messages.empty());
  feed(messages);
  session->releaseAll();
  poll();

  std::string expected;
  int held = 0;
  for (const auto& m : messages) expected += expectedLine(m, held);
  expected += "{\"session\":\"" + session->sessionID() + "\",\"action\":\"release\"}\n";
  const int conn = listener->accept();
  ASSERT_GE(conn, 0);
  EXPECT_EQ(DaemonListener::read(conn), expected);
  // One connection for all of it, and nothing posted by the app.
  EXPECT_LT(listener->accept(), 0);
  EXPECT_EQ(sink->posted, 0);
}

TEST_F(SecureInputTest, StalledDaemonGivesInputBackWithinTheTimeout) {
  auto in = input();
  in.tap(CdpInput::letter('a', false));
  auto keys = drain();
  ASSERT_EQ(keys.size(), 2u);  // KeyA down and up
  in.typeCharacter("\xC3\xA9");
  auto accented = drain();
  ASSERT_EQ(accented.size(), 1u);

  // The daemon takes the connection and never reads: the page's keys, sent again and again, fill the socket.
  // Each round checks that the main thread's loop still runs other work.
  const int conn = [&] {
    feed(keys);
    return listener->accept();
  }();
  ASSERT_GE(conn, 0);
  for (int round = 0; round < 1500; ++round) {
    bool ran = false;
    asio::post(ctx, [&] { ran = true; });
    feed(keys);
    ASSERT_TRUE(ran);
  }
  feed(accented);
  EXPECT_EQ(sink->posted, 0);

  // Within the time-out nothing comes back; at the time-out the app posts what the daemon did not take.
  clock.advance(PrivilegedInputClient::kSendTimeout - std::chrono::milliseconds(1));
  poll();
  EXPECT_EQ(sink->posted, 0);
  clock.advance(std::chrono::milliseconds(1));
  poll();
  EXPECT_GT(sink->posted, 0);
  EXPECT_FALSE(daemon->connected());

  // The X client sees the keys and, last, the typed é; no key stays down.
  const KeySym eacute = XK_eacute;
  ASSERT_TRUE(recorder->waitFor([&](const std::vector<XInputRecord>& ev) {
    int releases = 0;
    for (const auto& r : ev)
      if (r.type == KeyRelease && r.keysym == eacute) ++releases;
    return releases == 1;
  }));
  auto events = recorder->take();
  std::vector<std::string> kinds;
  for (const auto& r : events) {
    ASSERT_TRUE(r.keysym == XK_a || r.keysym == eacute) << XInputRecorder::describe(r);
    EXPECT_FALSE(r.state & ShiftMask) << XInputRecorder::describe(r);
  }
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[events.size() - 2].type, KeyPress);
  EXPECT_EQ(events[events.size() - 2].keysym, eacute);
  EXPECT_FALSE(recorder->anyKeyDown());

  // The next message opens a new connection to the daemon.
  feed(keys);
  const int again = listener->accept();
  ASSERT_GE(again, 0);
  auto lines = DaemonListener::read(again);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2);
  EXPECT_NE(lines.find("\"code\":\"KeyA\""), std::string::npos);
}

}  // namespace
}  // namespace mk
