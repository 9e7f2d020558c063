// The same services under a real window manager (Openbox): it keeps the stacking list, frames the windows
// (their bounds include the frame), activates on request and says which window is active; a drop reaches the
// XDND window inside a frame.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <X11/Xlib.h>

#include <fstream>
#include <thread>

#include "platform/native_file_drag.h"
#include "platform/platform_transfer.h"
#include "platform/x11_display_bounds.h"
#include "sys/window_list.h"
#include "sys/x11/x11_display.h"
#include "sys/x11/x11_input_sink.h"
#include "test_process.h"
#include "test_support.h"
#include "xdnd_test_target.h"
#include "x11_drag.h"
#include "xvnc_server.h"

namespace mk {
namespace {

using namespace mk::test;
namespace fs = std::filesystem;

// Polls `done` every 20 ms for about 20 s. The condition is tested before the clock, so it runs at
// least once, and a success is still accepted when the last sleep overran the limit.
template <typename Done>
bool waitUntil(Done done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Adds a running window manager to the private server. SetUp returns only when the manager is
// ready, because windows mapped earlier might not be handled like those in the tests.
class WindowManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(server.name().empty()) << server.error();
    d = XOpenDisplay(server.name().c_str());
    ASSERT_TRUE(d);
    // HOME and XDG_CONFIG_HOME both point to this new, empty directory, which keeps the settings
    // of the user running the test out of it.
    fs::create_directories(dir.path() / "home");
    // Openbox runs the start-up command once it manages the screen; the manager's check window comes earlier.
    const fs::path ready = dir.path() / "wm-ready";
    // The command creates a file, and its appearance is the signal SetUp waits for.
    wm = ChildProcess({"openbox", "--sm-disable", "--startup", "touch " + ready.string()},
                      {{"DISPLAY", server.name()}, {"HOME", (dir.path() / "home").string()},
                       {"XDG_CONFIG_HOME", (dir.path() / "home").string()}},
                      (dir.path() / "openbox.log").string());
    ASSERT_GT(wm.pid(), 0);
    ASSERT_TRUE(waitUntil([&] { return fs::exists(ready); })) << "the window manager did not start";
  }
  // Also runs after a failed SetUp, where `d` may still be null.
  void TearDown() override {
    if (d) XCloseDisplay(d);
  }

  // Returns at once, before the window exists. Callers wait with windowOf until the manager's list
  // contains the pid.
  pid_t spawnWindow(const std::string& cls, int x, int y, int w, int h) {
    owners.emplace_back(std::vector<std::string>{MK_X_WINDOW_OWNER, server.name(), std::to_string(x),
                                                 std::to_string(y), std::to_string(w), std::to_string(h), cls},
                        std::map<std::string, std::string>{}, (dir.path() / "owner.log").string());
    return owners.back().pid();
  }
  // A list that could not be read counts as empty, so polling simply goes on. If a process has
  // several windows, the first one in list order is returned.
  std::optional<WindowDescription> windowOf(pid_t pid) {
    for (const auto& w : list->onScreenWindows().value_or(std::vector<WindowDescription>{}))
      if (w.ownerPID == pid) return w;
    return std::nullopt;
  }

  XvncServer server{"1280x720"};
  Display* d = nullptr;
  TempDir dir;
  ChildProcess wm;
  std::vector<ChildProcess> owners;
  // Member initialisers run in declaration order, so `server` has to stay above this line for its
  // name to be available.
  std::shared_ptr<WindowList> list = makeX11WindowList(server.name());
  asio::io_context ctx;
};

TEST_F(WindowManagerTest, TheManagersStackingAndActivationAreUsed) {
  const pid_t editor = spawnWindow("Gedit", 100, 100, 300, 200);
  // The editor must be listed before the second window starts; otherwise either could come up last
  // and the expected order would be left to chance.
  ASSERT_TRUE(waitUntil([&] { return windowOf(editor).has_value(); }));
  const pid_t other = spawnWindow("Other", 600, 300, 300, 200);
  // Being listed and being active are separate conditions, and the checks below rely on both.
  ASSERT_TRUE(waitUntil([&] { return windowOf(other).has_value() && list->frontmostPID() == other; }));

  auto front = list->onScreenWindows();
  ASSERT_TRUE(front && front->size() >= 2);
  EXPECT_EQ(front->front().ownerPID, std::optional<int64_t>(other));
  // The frame belongs to the window: its bounds hold the client area and are larger than it.
  auto w = windowOf(editor);
  ASSERT_TRUE(w && w->bounds);
  // Side borders may add nothing to the width, so 300 itself is allowed, while the height has to
  // exceed the 200 of the client area.
  EXPECT_GE(w->bounds->width, 300);
  EXPECT_GT(w->bounds->height, 200);
  EXPECT_EQ(w->ownerName, "Gedit");

  // Activation is carried out by the manager, in another process, so its effect is polled for.
  // Both results are required: the editor becomes active and also moves to the front of the
  // stacking order.
  list->activate(editor);
  EXPECT_TRUE(waitUntil([&] { return list->frontmostPID() == editor; }));
  EXPECT_TRUE(waitUntil([&] {
    auto now = list->onScreenWindows();
    return now && !now->empty() && now->front().ownerPID == editor;
  }));
}

TEST_F(WindowManagerTest, ADropReachesTheXdndWindowInsideItsFrame) {
  XdndTestTarget target(server.name(), 300, 200, 400, 300);
  ASSERT_EQ(target.error(), "");
  // Where the manager put the client window inside its frame.
  ASSERT_TRUE(waitUntil([&] { return windowOf(getpid()).has_value(); }));
  // The target window is opened by this process, so it is looked up under the test's own pid.
  auto framed = windowOf(getpid());
  ASSERT_TRUE(framed && framed->bounds);
  // The centre of the frame also lies in the client area, as the decoration is thin beside a 400
  // by 300 window. With a title bar of, say, 20 pixels the centre is at 160, which is 140 below
  // the client's top edge.
  const double cx = framed->bounds->x + framed->bounds->width / 2, cy = framed->bounds->y + framed->bounds->height / 2;

  const fs::path file = dir.path() / "dropped file.txt";
  std::ofstream(file) << "x";
  auto monitors = x11::Displays(server.name()).monitors();
  ASSERT_FALSE(monitors.empty());
  auto drag = makeX11Drag(server.name(), 720);
  std::function<asio::awaitable<bool>()> fallback = []() -> asio::awaitable<bool> { co_return false; };
  auto result = runAwaitable(ctx, drag->drop({file}, cx / 1280, cy / 720, monitors.front().id, fallback));
  EXPECT_EQ(result, (NativeDropResult{true, true, false, false}));
  // The URI has to come from the client window, although the point was computed from the frame
  // around it.
  EXPECT_EQ(target.waitForDrop(), fileURLOf(file) + "\r\n");
}

}  // namespace
}  // namespace mk
