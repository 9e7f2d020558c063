#pragma once
// A test of the built executable in a network namespace of its own (loopback only, its own port 17581), with
// private home, configuration, runtime and settings paths. Needs root; skips otherwise.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_tailscale.h"
#include "test_process.h"
#include "test_support.h"
#include "wait_until.h"

namespace mk::test {

inline std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool canConnect(const char* ip, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// A free TCP port on 127.0.0.1 (inside this test's own namespace).
inline uint16_t freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Free on every address: the Direct listener binds them all, and a port free on 127.0.0.1 alone may be
  // the local port of a test's own connection from another loopback address.
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

struct PrivateHostTest : ::testing::Test {
  TempDir dir;
  std::optional<ScopedEnv> home, config, runtime, settings, path;
  std::optional<FakeTailscale> fake;
  ChildProcess host;
  std::filesystem::path settingsPath;
  // Runs in front of the host, replacing itself with it (the pid stays the host's), such as prlimit.
  std::vector<std::string> launcher;

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
    // A network namespace of this test process alone: its loopback, its port 17581.
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << strerror(errno);
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    ASSERT_EQ(ioctl(s, SIOCGIFFLAGS, &ifr), 0);
    ifr.ifr_flags |= IFF_UP;
    ASSERT_EQ(ioctl(s, SIOCSIFFLAGS, &ifr), 0);
    close(s);

    for (const char* d : {"home", "config", "run"}) std::filesystem::create_directories(dir / d);
    chmod((dir / "run").c_str(), 0700);
    settingsPath = dir / "config" / "settings.json";
    home.emplace("HOME", (dir / "home").c_str());
    config.emplace("XDG_CONFIG_HOME", (dir / "config").c_str());
    runtime.emplace("XDG_RUNTIME_DIR", (dir / "run").c_str());
    settings.emplace("MARROWKITE_SETTINGS_PATH", settingsPath.c_str());
    // A fake `tailscale` first on PATH, so that no host of these tests ever drives a real one; by default
    // it is logged out.
    fake.emplace(dir / "bin");
    fake->status(nlohmann::json{{"BackendState", "NeedsLogin"}});
    const char* old = getenv("PATH");
    path.emplace("PATH", (fake->dir().string() + ":" + (old ? old : "/usr/bin:/bin")).c_str());
  }

  void TearDown() override {
    host.kill();
    host.wait();
  }

  // The built executable with `args`, its output in `logName` under the test's folder.
  ChildProcess startHost(std::vector<std::string> args, const std::string& logName = "host.log") {
    args.insert(args.begin(), MK_BUNDLE_EXECUTABLE);
    args.insert(args.begin(), launcher.begin(), launcher.end());
    return ChildProcess(args, {.output = (dir / logName).string(), .truncate = true});
  }

  std::string log(const std::string& name = "host.log") { return readAll(dir / name); }
};

}  // namespace mk::test
