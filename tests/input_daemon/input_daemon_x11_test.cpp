// The daemon posting through XTest to a private Xvnc: the app's own input client forwards a viewer's key and
// button presses, and when the client goes away the daemon lets go of them.
#include <gtest/gtest.h>

#include <X11/X.h>
#include <X11/keysym.h>

#include <asio/io_context.hpp>

#include "daemon_fixture.h"
#include "platform/privileged_input_client.h"
#include "sys/socket_peer.h"
#include "sys/x11/x11_display.h"
#include "tests/platform/input_test_messages.h"
#include "x_input_recorder.h"
#include "xvnc_server.h"

namespace mk {
namespace {

using namespace mk::test;

constexpr int kWidth = 1280, kHeight = 720;

bool has(const std::vector<XInputRecord>& events, int type, unsigned long keysym) {
  return std::any_of(events.begin(), events.end(),
                     [&](const XInputRecord& r) { return r.type == type && r.keysym == keysym; });
}
bool hasButton(const std::vector<XInputRecord>& events, int type, unsigned button) {
  return std::any_of(events.begin(), events.end(),
                     [&](const XInputRecord& r) { return r.type == type && r.detail == button; });
}

TEST(InputDaemonOnX, AClientThatGoesAwayHasItsHeldInputReleased) {
  XvncServer server(std::to_string(kWidth) + "x" + std::to_string(kHeight));
  ASSERT_TRUE(server.error().empty()) << server.error();
  XInputRecorder recorder(server.name(), kWidth, kHeight);
  ASSERT_TRUE(recorder.error().empty()) << recorder.error();
  auto monitors = x11::Displays(server.name()).monitors();
  ASSERT_FALSE(monitors.empty());
  const uint32_t display = monitors.front().id;

  const auto self = processExecutable(::getpid());
  ASSERT_TRUE(self);
  InputDaemon::Options options;
  options.displayName = server.name();
  options.clients.executable = self->path;
  options.clients.users = {::getuid()};
  options.clients.trustedFile = [](const struct stat&) { return true; };
  RunningDaemon daemon(std::move(options));
  ASSERT_EQ(daemon.listenStatus(), 0);

  asio::io_context clientContext;
  auto client = PrivilegedInputClient::create(clientContext.get_executor(), Clock::steady(), daemon.path());
  PrivilegedInputClient::ForwardContext context;
  context.bounds = InputRect{0, 0, kWidth, kHeight};
  const std::string session = makeSessionUUID();
  using Result = PrivilegedInputClient::ForwardResult;
  // A JSON Shift, a binary "a" and the primary button held in the middle of the screen.
  ASSERT_EQ(client->forward(session, display, text(R"({"type":"key","action":"down","code":"ShiftLeft"})"), context),
            Result::Sent);
  ASSERT_EQ(client->forward(session, display, binKey(true, 0, false, "KeyA"), context), Result::Sent);
  ASSERT_EQ(client->forward(session, display, binButton(true, 0, 0, 32768, 32768, 1), context), Result::Sent);
  ASSERT_TRUE(recorder.waitFor([](const std::vector<XInputRecord>& ev) {
    return has(ev, KeyPress, XK_Shift_L) && has(ev, KeyPress, XK_a) && hasButton(ev, ButtonPress, Button1);
  })) << "recorded " << recorder.events().size() << " events";
  EXPECT_TRUE(recorder.anyKeyDown());

  client.reset();  // closes the connection without a release line
  EXPECT_TRUE(recorder.waitFor([](const std::vector<XInputRecord>& ev) {
    return has(ev, KeyRelease, XK_Shift_L) && has(ev, KeyRelease, XK_a) &&
           hasButton(ev, ButtonRelease, Button1);
  }));
  EXPECT_TRUE(waitUntil([&] { return !recorder.anyKeyDown(); }, std::chrono::seconds(20)));
  EXPECT_TRUE(waitUntil([&] { return daemon.connections() == 0; }, std::chrono::seconds(20)));
  EXPECT_TRUE(daemon.sessionKeys().empty());
}

}  // namespace
}  // namespace mk
