// The drop-target route and the clipboard's paste-or-drop through the host controller, with the window list,
// the input and the drag source in memory.
#include <asio/co_spawn.hpp>

#include <thread>

#include "hostctl_fixture.h"
#include "host/api_router.h"
#include "platform/platform_transfer.h"
#include "sys/errors.h"

using namespace mk;
using namespace mk::test;
using nlohmann::json;

namespace {

constexpr uint32_t kMain = 41;

// The number and layer are the same for every window made here; tests vary the owner and the
// bounds.
WindowDescription appWindow(int64_t pid, std::string owner, InputRect bounds) {
  WindowDescription w;
  w.number = 9;
  w.ownerPID = pid;
  w.ownerName = std::move(owner);
  w.layer = 0;
  w.bounds = bounds;
  return w;
}

struct DropRoutesTest : ControllerFixture {
  // Everything set here has to come before makeHost, which copies the permission probe and the
  // script path into the options. With bounds of 1000 x 500, a request for x 0.25 and y 0.5 means
  // the point (250, 250), and x 0.75 means (750, 250).
  void SetUp() override {
    screens->addDisplay(kMain, "vnc-0", {{1, 1000, 500, 1000, 500, 60}}, 0, true);
    displayBounds->set(kMain, InputRect{0, 0, 1000, 500});
    permissions = std::make_shared<FixedPermissionProbe>(true, true);
    // The file manager's windows show this folder.
    std::filesystem::create_directories(dir.path() / "Shown");
    // Canonical, so links in the temporary path are resolved before the tests compare this path
    // with the ones the host returns.
    shown = std::filesystem::canonical(dir.path() / "Shown");
    folderScript = dir.path() / "folder-script";
    // The unnamed stream closes at the end of the statement, so the script is complete before it
    // is made executable.
    std::ofstream(*folderScript) << "#!/bin/sh\necho '" << shown.string() << "'\n";
    std::filesystem::permissions(*folderScript, std::filesystem::perms::owner_all);
    makeHost();
  }
  std::filesystem::path shown;

  // Sends one request through the router and waits for its response. The body "clipboard" is a
  // marker: it selects the clipboard route and is replaced by clipboardBody. Any other body goes
  // to the drop-target route as it stands.
  HostResponse call(std::string method, std::string body, std::map<std::string, std::string> query = {}) {
    HostRequest r;
    r.method = method;
    r.path = body == "clipboard" ? "/api/clipboard" : "/api/drop-target";
    r.body = body == "clipboard" ? clipboardBody : body;
    r.clientAddress = "100.64.0.7";
    r.host = "192.168.1.20:9000";
    r.query = std::move(query);
    std::optional<HostResponse> out;
    // An exception from the route is thrown again inside the handler, so it leaves through the
    // call that runs the context and fails the test.
    asio::co_spawn(ctx, handleAPIRequest(host, std::move(r)), [&](std::exception_ptr e, HostResponse res) {
      if (e) std::rethrow_exception(e);
      out = std::move(res);
    });
    // Timers run on the virtual clock; the window list is read on a thread of its own.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Each pass allows up to 5 s of virtual time, which may go by in an instant while the window
    // thread is still busy. The real 2 ms sleep gives that thread time to deliver, and the real 20
    // s limit ends a request that hangs.
    while (!out && std::chrono::steady_clock::now() < limit)
      if (!runVirtual(ctx, clock, [&] { return out.has_value(); }, std::chrono::seconds(5)))
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // ASSERT_TRUE cannot be used in a function that returns a value, so a timeout is recorded here
    // and a default response is returned.
    EXPECT_TRUE(out);
    if (!out) return HostResponse{};
    return std::move(*out);
  }
  std::string clipboardBody;
};

TEST_F(DropRoutesTest, TheDropTargetIsWhatTheWindowListShowsAtThePoint) {
  // The window covers the left half of the display: x 0.25 falls at 250, inside it, and x 0.75 at
  // 750, outside it.
  windows->setWindows(std::vector{appWindow(300, "Gedit", {0, 0, 500, 500})});
  EXPECT_EQ(json::parse(call("POST", R"({"x": 0.25, "y": 0.5, "display": "main"})").body),
            (json{{"kind", "app"}, {"label", "Gedit"}, {"pasteShortcut", "Ctrl+V"}}));
  // An unknown display is the main one; the query form reads the same values.
  EXPECT_EQ(json::parse(call("GET", "", {{"x", "0.25"}, {"y", "0.5"}, {"display", "nowhere"}}).body)["label"], "Gedit");
  EXPECT_EQ(json::parse(call("GET", "", {{"x", "0.75"}, {"y", "0.5"}}).body),
            (json{{"kind", "desktop"}, {"label", "Desktop"}, {"pasteShortcut", "Ctrl+V"}}));
  // No list at all differs from a list without a hit: the answer is downloads here, while the miss
  // above gave the desktop.
  windows->setWindows(std::nullopt);
  EXPECT_EQ(json::parse(call("GET", "", {{"x", "0.75"}, {"y", "0.5"}}).body)["kind"], "downloads");
  // Some number parsers accept "nan", but it names no point on the display, so the route has to
  // answer 400.
  EXPECT_EQ(call("GET", "", {{"x", "0.5"}, {"y", "nan"}}).status, 400);
}

TEST_F(DropRoutesTest, AProbedFolderBecomesAnUploadDestination) {
  UploadRequest upload;
  upload.fileName = "dropped.txt";
  upload.destination = "folder";
  upload.destinationPath = shown.string();
  // True only for status 403; a PlatformError with another status counts as not refused.
  auto refused = [&] {
    try {
      run(host->resolveUploadDestination(upload));
      return false;
    } catch (const PlatformError& e) {
      return e.status() == 403;
    }
  };
  EXPECT_TRUE(refused()) << "not probed yet";

  // Same process, bounds and point as the Gedit window elsewhere; the owner name makes this a
  // folder target, whose path comes from the script. Showing the folder to a client is also what
  // unlocks it for uploads.
  windows->setWindows(std::vector{appWindow(300, "Finder", {0, 0, 500, 500})});
  EXPECT_EQ(json::parse(call("POST", R"({"x": 0.25, "y": 0.5})").body),
            (json{{"kind", "folder"}, {"label", "Shown"}, {"pasteShortcut", "Ctrl+V"}, {"path", shown.string()}}));
  auto target = run(host->resolveUploadDestination(upload));
  EXPECT_EQ(target.url, shown / "dropped.txt");
}

TEST_F(DropRoutesTest, StagedFilesArePastedAtThePointWhenNoDragSessionBegins) {
  // The request names files relative to the MarrowkiteClipboard folder under the host's temporary
  // directory, so "t1/a.txt" means this file.
  const auto staged = dir.path() / "tmp" / "MarrowkiteClipboard" / "t1" / "a.txt";
  writeFile(staged, "a");
  clipboardBody = R"({"files": ["t1/a.txt"], "paste": true, "x": 0.25, "y": 0.5})";

  // The recording sink plays no window system, so the drag never begins and the paste takes over: the files
  // go on the clipboard and Control-V into the application under the point.
  windows->setWindows(std::vector{appWindow(300, "Gedit", {0, 0, 500, 500})});
  windows->setFrontmost(300);
  EXPECT_EQ(json::parse(call("POST", "clipboard").body), (json{{"pasted", true}, {"dropped", false}}));
  EXPECT_EQ(board->items().back().data, fileURLOf(staged) + "\r\n");
  // The drag was prepared before the paste took over, and with the same file.
  ASSERT_EQ(drags->prepared().size(), 1u);
  EXPECT_EQ(drags->prepared()[0]->uris, std::vector<std::string>{fileURLOf(staged)});
  // One matching key press is enough; other recorded events and their order are not checked.
  bool typed = false;
  for (const auto& e : input->take())
    if (e.type == InputEventType::KeyDown && e.keyCode == 9 && (e.flags & input_flags::kControl)) typed = true;
  EXPECT_TRUE(typed);

  // No application under the point: nothing to paste into.
  windows->setWindows(std::vector<WindowDescription>{});
  EXPECT_EQ(json::parse(call("POST", "clipboard").body), (json{{"pasted", false}, {"dropped", false}}));
}

TEST_F(DropRoutesTest, ADropTheReceiverTakesIsReportedDroppedAndOneStillRunningPending) {
  const auto staged = dir.path() / "tmp" / "MarrowkiteClipboard" / "t1" / "a.txt";
  writeFile(staged, "a");
  clipboardBody = R"({"files": ["t1/a.txt"], "paste": true, "x": 0.25, "y": 0.5})";
  auto world = std::make_shared<FakeDragDesktop>(drags, input);
  // The host was already built in SetUp, but its sink hook reads inputSink when called, so this
  // still replaces the recording sink.
  inputSink = world;
  EXPECT_EQ(json::parse(call("POST", "clipboard").body), (json{{"pasted", true}, {"dropped", true}}));

  // The drop now stays unfinished. The comparison is exact, so "pending" must appear here and must
  // be absent from the reply above.
  world->ends = false;
  EXPECT_EQ(json::parse(call("POST", "clipboard").body), (json{{"pasted", false}, {"dropped", false}, {"pending", true}}));
}

}  // namespace
