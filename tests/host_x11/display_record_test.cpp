// The displays and their saved record when the settings folder cannot be written (a read-only bind mount in
// a mount namespace of the test's own), against the host as the application makes it on a private Xvnc:
// every change either happens and is recorded, or is answered with the save error and leaves the screen as
// the record says.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "host_on_display.h"
#include "sys/process.h"
#include "xvnc_server.h"

namespace mk::test {
namespace {

using nlohmann::json;

struct DisplayRecord : ::testing::Test {
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    // First, while this process has one thread: a mount namespace of its own, where mounts stay private.
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << strerror(errno);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
    x.emplace("1280x720");
    ASSERT_FALSE(x->name().empty()) << x->error();
    display.emplace("DISPLAY", x->name().c_str());
    h.emplace();
  }
  void TearDown() override {
    if (readOnly) writable();
  }

  void readOnlyFolder() {
    const std::string folder = h->dir.path().string();
    ASSERT_EQ(mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    ASSERT_EQ(mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << strerror(errno);
    readOnly = true;
  }
  void writable() {
    ASSERT_EQ(umount2(h->dir.path().c_str(), MNT_DETACH), 0) << strerror(errno);
    readOnly = false;
  }

  std::string xrandr(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"xrandr", "-display", x->name()};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess({.argv = argv, .timeout = std::chrono::seconds(20)}).out;
  }
  // The virtual display as RandR lists it ("800/..x600/..+1280+0"), or empty.
  std::string virtualMonitor() {
    const std::string name = "Marrowkite Display ";
    std::istringstream in(xrandr({"--listmonitors"}));
    for (std::string line; std::getline(in, line);) {
      const auto at = line.find(name);
      if (at == std::string::npos) continue;
      std::istringstream words(line.substr(at + name.size()));
      std::string geometry;
      words >> geometry;
      return geometry;
    }
    return {};
  }
  std::string screenSize() {
    const std::string q = xrandr({"-q"});
    const auto at = q.find("current ");
    return at == std::string::npos ? "" : q.substr(at + 8, q.find(',', at) - at - 8);
  }
  json record() {
    std::ifstream in(h->dir.path() / "settings.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return json::parse(ss.str(), nullptr, false);
  }
  // The record's virtual display, or null when it has none.
  json recordedVirtual() {
    json r = record();
    return r.is_object() && r.contains("virtualDisplay") ? r["virtualDisplay"] : json();
  }

  std::optional<XvncServer> x;
  std::optional<ScopedEnv> display;
  std::optional<HostOnDisplay> h;
  bool readOnly = false;
};

TEST_F(DisplayRecord, ScreenAndRecordAgreeWhenTheRecordCannotBeWritten) {
  // A display made while nothing can record it is taken away again: nothing would bring it back.
  readOnlyFolder();
  auto made = h->call("POST", "/api/displays", R"({"width": 800, "height": 600, "hiDPI": false})");
  EXPECT_EQ(made.status, 500) << made.body;
  EXPECT_EQ(virtualMonitor(), "");
  EXPECT_EQ(screenSize(), "1280 x 720");
  EXPECT_TRUE(recordedVirtual().is_null());
  EXPECT_EQ(h->call("DELETE", "/api/displays/virtual").status, 404) << "the host knows of no virtual display";

  writable();
  ASSERT_EQ(h->call("POST", "/api/displays", R"({"width": 800, "height": 600, "hiDPI": false})").status, 200);
  const std::string shown = virtualMonitor();
  ASSERT_EQ(shown.substr(0, 4), "800/") << shown;
  ASSERT_EQ(recordedVirtual()["width"], 800);

  // A resize and a removal that cannot be recorded leave the display as it is, and say so.
  readOnlyFolder();
  auto resized = h->call("POST", "/api/displays/virtual/mode", R"({"width": 640, "height": 480, "hiDPI": false})");
  EXPECT_EQ(resized.status, 500) << resized.body;
  EXPECT_EQ(virtualMonitor(), shown) << "back to its recorded size";
  auto removed = h->call("DELETE", "/api/displays/virtual");
  EXPECT_EQ(removed.status, 500) << removed.body;
  EXPECT_EQ(virtualMonitor(), shown);
  EXPECT_EQ(recordedVirtual()["width"], 800);

  // A real display's mode is recorded before it is applied: unrecorded, it is not applied.
  auto mode = h->call("POST", "/api/displays/vnc-0/mode", R"({"width": 1024, "height": 768, "hiDPI": false})");
  EXPECT_EQ(mode.status, 500) << mode.body;
  EXPECT_EQ(screenSize().substr(screenSize().find(" x ")), " x 720") << screenSize();
  EXPECT_FALSE(record().contains("originalModes"));

  // Once the folder can be written again, the display goes as asked.
  writable();
  EXPECT_EQ(h->call("DELETE", "/api/displays/virtual").status, 200);
  EXPECT_EQ(virtualMonitor(), "");
  EXPECT_TRUE(recordedVirtual().is_null());
}

}  // namespace
}  // namespace mk::test
