// A program that takes the X clipboard and never answers its requests, against the host as the application
// makes it on a private Xvfb: while the host's questions to that owner are still pending, the status and
// every other request are answered, and the host's own answer comes once the owner finally gives its text.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "host_on_display.h"
#include "sys/x11/x11_clipboard.h"
#include "xvnc_server.h"

// Last: Xlib's macros (None, Status, ...) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace mk::test {
namespace {

using namespace std::chrono_literals;

// Holds CLIPBOARD and lets every request to it wait until told to refuse it.
class SilentOwner {
 public:
  explicit SilentOwner(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    if (!dpy_) return;
    window_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
    clipboard_ = XInternAtom(dpy_, "CLIPBOARD", False);
    XSetSelectionOwner(dpy_, clipboard_, window_, CurrentTime);
    XSync(dpy_, False);
  }
  ~SilentOwner() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool owns() const { return dpy_ && XGetSelectionOwner(dpy_, clipboard_) == window_; }

  // Whether a request for the clipboard has come in (and is kept unanswered); looks without waiting.
  bool asked() {
    while (XPending(dpy_) > 0) {
      XEvent e;
      XNextEvent(dpy_, &e);
      if (e.type == SelectionRequest) pending_.push_back(e.xselectionrequest);
    }
    return !pending_.empty();
  }
  // Answers every kept request at last: plain text `text` (as UTF8_STRING, listed by TARGETS); any other
  // target is refused.
  void answerAll(const std::string& text) {
    const Atom targets = XInternAtom(dpy_, "TARGETS", False), utf8 = XInternAtom(dpy_, "UTF8_STRING", False);
    for (const auto& r : pending_) {
      XEvent reply{};
      reply.xselection.type = SelectionNotify;
      reply.xselection.requestor = r.requestor;
      reply.xselection.selection = r.selection;
      reply.xselection.target = r.target;
      reply.xselection.property = r.property;
      reply.xselection.time = r.time;
      if (r.target == targets) {
        const Atom offered[] = {targets, utf8};
        XChangeProperty(dpy_, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(offered), 2);
      } else if (r.target == utf8) {
        XChangeProperty(dpy_, r.requestor, r.property, utf8, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
      } else {
        reply.xselection.property = None;
      }
      XSendEvent(dpy_, r.requestor, False, NoEventMask, &reply);
    }
    pending_.clear();
    XFlush(dpy_);
  }

 private:
  Display* dpy_;
  Window window_ = 0;
  Atom clipboard_ = 0;
  std::vector<XSelectionRequestEvent> pending_;
};

struct SilentClipboardOwner : ::testing::Test {
  void SetUp() override {
    ASSERT_FALSE(x.name().empty()) << x.error();
    display.emplace("DISPLAY", x.name().c_str());
    // The host waits for an owner as long as a viewer would never wait, so that the reads are surely still
    // pending while the other requests are answered.
    h.emplace([this](HostControllerOptions& o) {
      const std::string name = x.name();
      o.pasteboard = [name] {
        return std::shared_ptr<Pasteboard>(std::make_shared<x11::Clipboard>(name, x11::Clipboard::Options{0, 60000}));
      };
    });
    h->host->transfer();  // the clipboard opened before the owner takes it: that is a change
    h->host->media();     // wired now, so that a test's own notice receiver stays
  }
  void takeClipboard() {
    owner.emplace(x.name());
    ASSERT_TRUE(owner->owns());
  }

  // Runs the host's main actor until the owner has been asked something.
  bool runUntilAsked() {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!owner->asked()) {
      if (std::chrono::steady_clock::now() > end) return false;
      h->ctx.restart();
      h->ctx.run_one_for(10ms);
    }
    return true;
  }
  bool runUntil(const std::shared_ptr<std::optional<HostResponse>>& reply) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!*reply) {
      if (std::chrono::steady_clock::now() > end) return false;
      h->ctx.restart();
      h->ctx.run_one_for(10ms);
      if (owner->asked()) owner->answerAll(kText);
    }
    return true;
  }

  static constexpr const char* kText = "from an owner that took its time";

  XvfbServer x{"640x480"};
  std::optional<ScopedEnv> display;
  std::optional<HostOnDisplay> h;
  std::optional<SilentOwner> owner;
};

TEST_F(SilentClipboardOwner, TheViewersClipboardReadWaitsAloneAndStatusIsAnswered) {
  takeClipboard();
  auto text = h->start("GET", "/api/clipboard");
  ASSERT_TRUE(runUntilAsked()) << "the host never asked the owner";

  // The owner keeps the host waiting: the host answers everything else meanwhile.
  auto status = h->call("GET", "/api/status");
  EXPECT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(h->call("GET", "/api/device").status, 200);
  EXPECT_FALSE(*text) << "the read is still waiting for the owner";

  ASSERT_TRUE(runUntil(text));
  EXPECT_EQ((*text)->status, 200);
  EXPECT_EQ(nlohmann::json::parse((*text)->body), (nlohmann::json{{"text", kText}}));
}

TEST_F(SilentClipboardOwner, TheWatchLooksAtAChangeWithoutHoldingUpTheHost) {
  std::vector<std::string> notices;
  h->host->transfer().setOnClipboardEvent([&](const std::string& n) { notices.push_back(n); });
  h->host->transfer().setClipboardWatching(true);
  // The owner takes the clipboard while the watch runs: its next look asks it.
  takeClipboard();
  ASSERT_TRUE(runUntilAsked()) << "the watch never asked the owner";
  auto status = h->call("GET", "/api/status");
  EXPECT_EQ(status.status, 200) << status.body;
  EXPECT_TRUE(notices.empty()) << "the look is still waiting for the owner";

  // Once the owner answers, the look ends with its notice.
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (notices.empty() && std::chrono::steady_clock::now() < end) {
    h->ctx.restart();
    h->ctx.run_one_for(10ms);
    if (owner->asked()) owner->answerAll(kText);
  }
  h->host->transfer().setClipboardWatching(false);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(notices[0]), (nlohmann::json{{"type", "clipboard-text"}, {"text", kText}}));
}

}  // namespace
}  // namespace mk::test
