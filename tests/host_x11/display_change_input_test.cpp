// A viewer session started through the media engine on a private Xvnc, with the X input sink and RandR
// watching as the host runs them: after the screen changes size during the session, a pointer move lands
// where the new screen's rectangle says.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>

#include "media/kitertc_session.h"
#include "media/media_engine_service.h"
#include "platform/input_session.h"
#include "platform/x11_display_bounds.h"
#include "sys/x11/x11_input_sink.h"
#include "sys/audio/audio_tap.h"
#include "sys/runtime.h"
#include "sys/x11/x11_display.h"
#include "test_support.h"
#include "test_process.h"
#include "xvnc_server.h"

// Last: Xlib defines names (Status, Bool) that the host's headers use.
#include <X11/Xlib.h>

using namespace std::chrono_literals;

namespace mk::test {
namespace {


struct DisplayChangeInput : ::testing::Test {
  void SetUp() override {
    ASSERT_FALSE(x.name().empty()) << x.error();
    MainActor::install(ctx.get_executor());
    observer = XOpenDisplay(x.name().c_str());
    ASSERT_TRUE(observer);
  }
  void TearDown() override {
    if (observer) XCloseDisplay(observer);
  }

  // Runs the main actor until `done` holds; false after 30 s.
  bool runUntil(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      ctx.restart();
      ctx.run_one_for(20ms);
    }
    return true;
  }

  std::pair<int, int> pointer() {
    Window root, child;
    int rx = -1, ry = -1, wx, wy;
    unsigned mask;
    XQueryPointer(observer, DefaultRootWindow(observer), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry};
  }

  XvncServer x{"1280x720"};
  ScopedEnv display{"DISPLAY", x.name().c_str()};
  asio::io_context ctx;
  Display* observer = nullptr;
};

TEST_F(DisplayChangeInput, PointerMapsIntoTheResizedScreen) {
  KiteRTCDependencies deps;
  deps.mainExecutor = ctx.get_executor();
  deps.audioTapFactory = [] { return std::make_unique<NoneAudioTap>(); };
  MediaEngineServiceOptions o;
  o.main = ctx.get_executor();
  o.backend = std::make_shared<KiteRTCBackend>(true, deps);
  o.displayName = x.name();
  const std::string name = x.name();
  o.inputSink = [name] { return std::make_shared<X11InputSink>(name.c_str()); };
  o.displayBounds = std::make_shared<X11DisplayBounds>(name);
  MediaEngineService media(std::move(o));

  SessionStartRequest start;
  start.offer = recordedOffer();
  start.displayID = x11::Displays(name).monitors().at(0).id;
  start.fps = 30;
  start.direct = true;
  start.hostAddresses = {"127.0.0.1"};
  std::optional<SessionStartResult> started;
  std::exception_ptr failure;
  asio::co_spawn(ctx, media.startSession(start), [&](std::exception_ptr e, SessionStartResult r) {
    failure = e;
    if (!e) started = std::move(r);
  });
  ASSERT_TRUE(runUntil([&] { return started || failure; })) << "no session within 30 s";
  ASSERT_FALSE(failure);
  auto session = media.activeSession(started->sessionID);
  ASSERT_TRUE(session);
  PlatformInputSession* controls = session->controls();
  ASSERT_NE(controls, nullptr);

  auto moveToCentre = [&] {
    const std::string move = R"({"type":"pointer","action":"move","x":0.5,"y":0.5})";
    session->handleDataChannelMessage(std::vector<uint8_t>(move.begin(), move.end()));
    XSync(observer, False);
  };
  moveToCentre();
  EXPECT_EQ(pointer(), (std::pair{640, 360}));

  // x = 0.5 × (width − 1), rounded: the centre pixel of an even-sized screen.
  const struct {
    const char* size;
    int width, height;
  } changes[] = {{"1024x768", 1024, 768}, {"1920x1080", 1920, 1080}};
  for (const auto& c : changes) {
    SCOPED_TRACE(c.size);
    ASSERT_EQ(runCommand({"xrandr", "-display", name, "-s", c.size}, "/dev/null"), 0);
    const InputRect want{0, 0, double(c.width), double(c.height)};
    ASSERT_TRUE(runUntil([&] { return controls->bounds() == want; }))
        << "bounds stayed " << controls->bounds().width << "x" << controls->bounds().height;
    moveToCentre();
    EXPECT_EQ(pointer(), (std::pair{c.width / 2, c.height / 2}));
  }
  media.removeSession(started->sessionID);
}

}  // namespace
}  // namespace mk::test
