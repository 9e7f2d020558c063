/*
 * Supplies the shared test bench: a HostController whose clock, screens, input, clipboard, network
 * and media are replaced by objects the test owns or can reach. A test adjusts the members, calls
 * makeHost, drives the host through run or the io_context, and then reads the recorded calls.
 * FakeMedia answers from its plain list of sessions, which tests edit directly. Values copied into
 * the options must be set before makeHost, while those read through a hook may change later.
 */
#pragma once
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "fake_display_system.h"
#include "host/host_controller.h"
#include "media/media_service.h"
#include "sys/clock.h"
#include "sys/pasteboard.h"
#include "test_support.h"
#include "update/app_updater.h"

namespace mk::test {

// Sessions as the controller sees them: an id and whether it came through the Direct Network.
class FakeMedia : public MediaService {
 public:
  struct Session {
    std::string id;
    bool direct = false;
    std::vector<std::string> viewerAddresses;
  };
  std::vector<Session> sessions;
  std::vector<std::string> sent;

  size_t sessionCount() const override { return sessions.size(); }
  // Viewer addresses are left out: the controller gets the id and the direct flag.
  asio::awaitable<nlohmann::json> sessionList() override {
    nlohmann::json out = nlohmann::json::array();
    for (auto& s : sessions) out.push_back({{"id", s.id}, {"direct", s.direct}});
    co_return out;
  }
  // Direct sessions do not count even when the address matches, and a missing address matches
  // nothing.
  bool isViewing(const std::optional<std::string>& a) const override {
    if (!a) return false;
    for (auto& s : sessions)
      for (auto& v : s.viewerAddresses)
        if (!s.direct && v == *a) return true;
    return false;
  }
  // Ends the sessions watched from this address and notes each in sent; the others keep their
  // order. Direct sessions stay, and so does everything when no address is given.
  void switchDirection(const std::optional<std::string>& a) override {
    std::vector<Session> keep;
    for (auto& s : sessions) {
      bool hit = false;
      if (a && !s.direct)
        for (auto& v : s.viewerAddresses) hit = hit || v == *a;
      if (hit)
        sent.push_back(s.id + ":direction-switched");
      else
        keep.push_back(s);
    }
    sessions = keep;
  }
  void closeDirectSessions() override {
    std::erase_if(sessions, [](const Session& s) { return s.direct; });
  }
  std::optional<std::string> lastSessionError() const override { return lastError; }
  void setLastSessionError(std::string m) override { lastError = m; }
  // Offers that reached the session start, and what it answers them.
  std::vector<SessionStartRequest> starts;
  // When empty, startSession answers with a fixed id and text. Neither way adds to sessions, so a
  // test that needs the session listed must add it.
  std::function<SessionStartResult(const SessionStartRequest&)> onStart;
  asio::awaitable<SessionStartResult> startSession(SessionStartRequest request) override {
    starts.push_back(request);
    if (onStart) co_return onStart(request);
    co_return SessionStartResult{"S1", "v=0 answer"};
  }
  std::vector<std::pair<std::string, uint32_t>> switches;
  asio::awaitable<bool> switchSessionDisplay(std::string id, uint32_t display, std::optional<int64_t>, bool,
                                             std::optional<int64_t>, std::optional<bool>) override {
    // Recorded before the lookup, so a request for an unknown id shows up here too, although it
    // then returns false.
    switches.emplace_back(id, display);
    for (auto& s : sessions)
      if (s.id == id) co_return true;
    co_return false;
  }
  asio::awaitable<std::optional<std::string>> renegotiateAudio(std::string id, std::string) override {
    for (auto& s : sessions)
      if (s.id == id) co_return std::optional<std::string>("v=0 answer");
    co_return std::nullopt;
  }
  asio::awaitable<bool> updateSessionSettings(std::string id, std::optional<int64_t>, bool, std::optional<int64_t>,
                                              std::optional<bool>) override {
    for (auto& s : sessions)
      if (s.id == id) co_return true;
    co_return false;
  }
  asio::awaitable<std::optional<nlohmann::json>> sessionStats(std::string id) override {
    // An unknown id gives an empty result and not empty statistics, which lets a caller tell the
    // two apart.
    for (auto& s : sessions)
      if (s.id == id) co_return std::optional<nlohmann::json>(nlohmann::json{{"framesEncoded", 0}});
    co_return std::nullopt;
  }
  std::vector<uint32_t> refreshed;
  asio::awaitable<void> refreshCaptureOnDisplay(uint32_t display) override {
    refreshed.push_back(display);
    co_return;
  }
  void removeSession(const std::string& id) override {
    std::erase_if(sessions, [&](const Session& s) { return s.id == id; });
    // Noted even when no session had this id, so the list shows the calls made and not the
    // sessions dropped.
    removed.push_back(id);
  }
  std::vector<std::string> removed;
  void broadcast(const std::string& text) override {
    // Each entry is the session id, a colon and the text: "x" sent to sessions a and b gives "a:x"
    // and "b:x". Without sessions nothing is recorded.
    for (auto& s : sessions) sent.push_back(s.id + ":" + text);
  }
  std::vector<std::string> supportedVideoCodecs() const override { return {}; }
  std::optional<std::string> lastError;
};

// Counts what the host asks of the display's power management.
class CountingSleepControl final : public DisplaySleepControl {
 public:
  int activity = 0;
  void declareUserActivity() override { ++activity; }
  bool preventDisplaySleep(const std::string&) override { return true; }
  void allowDisplaySleep() override {}
};

// A file that cannot be opened gives an empty string and no error, so a JSON parse of the result
// is where a missing file would show.
inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates missing parent folders and replaces earlier content. The unnamed stream closes within
// the statement, so the bytes can be read back right after the call.
inline void writeFile(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << bytes;
}

struct ControllerFixture : ::testing::Test {
  // Declared first because the environment values below are built from its path; being destroyed
  // last, the folder outlives everything that uses it.
  TempDir dir;
  ScopedEnv settingsEnv{"MARROWKITE_SETTINGS_PATH", (dir.path() / "settings.json").c_str()};
  ScopedEnv configEnv{"XDG_CONFIG_HOME", (dir.path() / "config").c_str()};
  asio::io_context ctx;
  VirtualClock clock;
  AppUpdater updater;
  // Declared after ctx, clock and updater, so it is released before them. The options carry plain
  // pointers to the clock and the updater.
  std::shared_ptr<HostController> host;
  // Owned by the host once makeHost has run; null before that, and not to be used after the host
  // is gone.
  FakeMedia* media = nullptr;
  // No screens unless a test adds them.
  std::shared_ptr<FakeDisplaySystem> screens = std::make_shared<FakeDisplaySystem>();
  std::shared_ptr<FixedPermissionProbe> permissions = std::make_shared<FixedPermissionProbe>(true, false);
  std::shared_ptr<CountingSleepControl> power = std::make_shared<CountingSleepControl>();
  std::shared_ptr<MemoryPasteboard> board = std::make_shared<MemoryPasteboard>();
  // No windows, no display bounds, input and drags only in memory.
  std::shared_ptr<FakeWindowList> windows = std::make_shared<FakeWindowList>();
  std::shared_ptr<FixedDisplayBounds> displayBounds = std::make_shared<FixedDisplayBounds>();
  std::shared_ptr<RecordingInputSink> input = std::make_shared<RecordingInputSink>();
  std::shared_ptr<InputEventSink> inputSink;  // when set before the first use, taken instead of `input`
  std::optional<std::filesystem::path> folderScript;
  std::shared_ptr<FakeFileDragSource> drags = std::make_shared<FakeFileDragSource>();

  std::filesystem::path settingsPath() const { return dir.path() / "settings.json"; }

  // Wake-on-LAN packets the controller sent (MAC, broadcast): none leaves the test.
  std::vector<std::pair<std::string, std::optional<std::string>>> wakes;
  // Requests to other hosts, answered in memory by URL (none: a transport failure).
  std::vector<PeerRequest> peerRequests;
  // Keyed by the exact URL, query included; the method and body of a request play no part in the
  // choice.
  std::map<std::string, PeerReply> peerReplies;
  // What the controller sees of this machine's interfaces; tests may change them at any time.
  std::vector<DirectNetworkInterface> directInterfaceList{{"eth0", "192.168.1.20", "LAN \u00b7 192.168.1.20"},
                                                          {"wg0", "100.101.1.2", "VPN \u00b7 100.101.1.2"}};
  std::vector<LANInterface> localLAN{{"eth0", "02:00:00:00:00:01", "192.168.1.20", "192.168.1.255", "192.168.1.0/24"}};
  // Rebinds the Direct listener when set (none: the configuration is only stored).
  std::function<asio::awaitable<void>(DirectNetworkConfig)> directListener;

  // The controller's listener hook; it reads `directListener` at each call, so a test may set that later.
  std::function<asio::awaitable<void>(DirectNetworkConfig)> forwardToDirectListener() {
    return [this](DirectNetworkConfig c) -> asio::awaitable<void> {
      // With no listener set, the hook finishes at once as a success. The closure has to outlive
      // the coroutine, because this is read from it when the coroutine runs.
      if (directListener) co_await directListener(c);
    };
  }

  // Builds the host from the current members and gives it a new FakeMedia. Shared objects and
  // folderScript are copied here, so replacing those members later has no effect; the lambdas look
  // at the fixture at each call and do see later changes.
  void makeHost() {
    HostControllerOptions o;
    o.clock = &clock;
    o.settingsFile = settingsPath();
    o.updater = &updater;
    o.executor = ctx.get_executor();
    // Lies inside the temporary folder, so the device type does not depend on the machine that
    // runs the tests.
    o.powerSupplyRoot = dir.path() / "power";
    o.wakeSender = [this](const std::string& mac, const std::optional<std::string>& broadcast) {
      wakes.emplace_back(mac, broadcast);
    };
    o.peers.transport = [this](PeerRequest r, PeerRequestOptions) -> asio::awaitable<std::optional<PeerReply>> {
      // Recorded before the lookup, so requests that get no reply are listed as well.
      peerRequests.push_back(r);
      auto it = peerReplies.find(r.url);
      if (it == peerReplies.end()) co_return std::nullopt;
      co_return it->second;
    };
    // No Tailscale tool anywhere: the node list comes only from the held access.
    o.tailscale.searchPath = "";
    o.tailscale.fixedPaths = std::vector<std::string>{};
    o.displaySystem = screens;
    o.permissions = permissions;
    o.power = power;
    o.pasteboard = [this] { return board; };
    o.temporaryDirectory = [this] { return dir.path() / "tmp"; };
    o.clipboardRequests = Executor(ctx.get_executor());  // the in-memory clipboard answers at once
    o.windows = windows;
    o.displayBounds = displayBounds;
    o.inputSink = [this]() -> std::shared_ptr<InputEventSink> { return inputSink ? inputSink : input; };
    o.dragSource = drags;
    o.folderScript = folderScript;
    o.directListener = forwardToDirectListener();
    o.directInterfaces = [this] { return directInterfaceList; };
    o.lanInterfaces = [this] { return localLAN; };
    host = HostController::create(o);
    auto m = std::make_unique<FakeMedia>();
    // Taken before the move, which leaves m empty.
    media = m.get();
    host->setMediaService(std::move(m));
  }

  template <typename T>
  T run(asio::awaitable<T> aw) {
    // Runs the context until the awaitable is done and returns its value. An exception it throws
    // comes out here, which the tests that expect a failure rely on.
    return runAwaitable(ctx, std::move(aw));
  }
};

}  // namespace mk::test
