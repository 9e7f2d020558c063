#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/entry_points.h"
#include "app/launch.h"
#include "sys/process.h"
#include "test_process.h"
#include "test_support.h"
#include "xvnc_server.h"

namespace fs = std::filesystem;
using mk::LaunchMode;
using mk::test::TempDir;

TEST(LaunchMode, DecidedFromTheArgumentListAlone) {
  struct Case {
    std::vector<std::string> args;
    LaunchMode mode;
  };
  const std::vector<Case> cases = {
      {{"/opt/mk/marrowkite"}, LaunchMode::handOff},
      {{"/opt/mk/marrowkite", "--daemon"}, LaunchMode::inputDaemon},
      {{"/opt/mk/marrowkite", "status", "--daemon"}, LaunchMode::inputDaemon},
      {{"/opt/mk/marrowkite", "--headless", "--daemon"}, LaunchMode::inputDaemon},
      {{"--daemon"}, LaunchMode::inputDaemon},  // the program path is examined too
      {{"/opt/mk/marrowkite", "--Daemon"}, LaunchMode::host},
      {{"/opt/mk/marrowkite", "--daemon=1"}, LaunchMode::host},
      {{"/opt/mk/marrowkite", "status"}, LaunchMode::commandLine},
      {{"/opt/mk/marrowkite", "start", "--anything"}, LaunchMode::commandLine},
      {{"/opt/mk/marrowkite", "help"}, LaunchMode::commandLine},
      {{"/opt/mk/marrowkite", "--help"}, LaunchMode::commandLine},
      {{"/opt/mk/marrowkite", "-h", "--headless"}, LaunchMode::commandLine},
      {{"/opt/mk/marrowkite", "Status"}, LaunchMode::host},
      {{"/opt/mk/marrowkite", "--headless"}, LaunchMode::host},
      {{"/opt/mk/marrowkite", "--headless", "status"}, LaunchMode::host},
      {{"/opt/mk/marrowkite", "-psn_0_12345"}, LaunchMode::host},
      {{"/opt/mk/marrowkite", "--verbose"}, LaunchMode::host},
      {{"/opt/mk/marrowkite", ""}, LaunchMode::host},
      {{}, LaunchMode::host},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    EXPECT_EQ(mk::launchModeFor(c.args), c.mode);
  }
}

TEST(LaunchMode, CommandWordsAreExactlyTheClientsOwn) {
  for (const char* word : {"start", "stop", "status", "url", "update", "display", "direct", "wake", "help", "--help", "-h"})
    EXPECT_TRUE(mk::isCLIInvocation({"mk", word})) << word;
  for (const char* word : {"--daemon", "--headless", "-psn_0_1", "link", "open", "STOP", " start", "start ", "", "--HELP", "-H"})
    EXPECT_FALSE(mk::isCLIInvocation({"mk", word})) << word;
  EXPECT_FALSE(mk::isCLIInvocation({"mk"}));
  EXPECT_FALSE(mk::isCLIInvocation({}));
}

TEST(InstalledAppURL, FindsTheBundleOrFallsBackToHome) {
  TempDir dir;
  const fs::path home = dir / "home";
  const fs::path noSystemApp = dir / "no-such/Marrowkite.app";
  auto makeExe = [&](const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
  };
  makeExe(dir / "real/Marrowkite.app/Contents/MacOS/marrowkite");
  makeExe(dir / "Flat.app/marrowkite");
  makeExe(dir / "plain/bin/marrowkite");
  makeExe(dir / "Upper.APP/Contents/MacOS/marrowkite");
  fs::create_directories(dir / "bin");
  fs::create_symlink(dir / "real/Marrowkite.app/Contents/MacOS/marrowkite", dir / "bin/marrowkite");
  fs::create_directory_symlink(dir / "real/Marrowkite.app", dir / "Linked.app");
  fs::create_directories(dir / "system/Marrowkite.app");

  struct Case {
    fs::path executable;
    fs::path systemApp;
    fs::path expected;
  };
  const std::vector<Case> cases = {
      {dir / "real/Marrowkite.app/Contents/MacOS/marrowkite", noSystemApp, dir / "real/Marrowkite.app"},
      {dir / "bin/marrowkite", noSystemApp, dir / "real/Marrowkite.app"},  // found from the link's target
      {dir / "Linked.app/Contents/MacOS/marrowkite", noSystemApp, dir / "real/Marrowkite.app"},
      {dir / "Flat.app/marrowkite", noSystemApp, dir / "Flat.app"},
      {dir / "plain/bin/marrowkite", noSystemApp, home / "Applications/Marrowkite.app"},
      {dir / "Upper.APP/Contents/MacOS/marrowkite", noSystemApp, home / "Applications/Marrowkite.app"},
      {dir / "plain/bin/marrowkite", dir / "system/Marrowkite.app", dir / "system/Marrowkite.app"},
      {"", noSystemApp, home / "Applications/Marrowkite.app"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.executable.string());
    EXPECT_EQ(mk::installedAppURL({.executable = c.executable, .home = home, .systemApplication = c.systemApp}),
              c.expected);
  }
}

TEST(InstalledAppURL, OfTheRunningTestIsNotABundle) {
  // The test executable sits in the build tree, outside any bundle.
  TempDir dir;
  mk::test::ScopedEnv home("HOME", dir.path().c_str());
  fs::path url = mk::installedAppURL();
  if (!fs::exists("/Applications/Marrowkite.app")) {
    EXPECT_EQ(url, dir / "Applications/Marrowkite.app");
  }
}

namespace {

// The built bundle's executable running in the background with its stderr on a pipe.
class BackgroundHost {
 public:
  BackgroundHost(const std::string& exe, const std::vector<std::string>& args) {
    int p[2];
    EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
    std::vector<std::string> all = {exe};
    all.insert(all.end(), args.begin(), args.end());
    process_ = mk::test::ChildProcess(all, {.fds = {{p[1], 2}}});
    pid_ = process_.pid();
    EXPECT_GT(pid_, 0);
    close(p[1]);
    err_ = p[0];
  }
  ~BackgroundHost() {
    process_.kill();
    process_.wait();
    close(err_);
  }
  pid_t pid() const { return pid_; }
  bool running() { return process_.running(); }

  // Reads its log until a line containing `text` arrives; false when it ended first.
  bool waitForLine(const std::string& text) {
    for (;;) {
      auto nl = log_.find('\n', scanned_);
      while (nl != std::string::npos) {
        std::string line = log_.substr(scanned_, nl - scanned_);
        scanned_ = nl + 1;
        if (line.find(text) != std::string::npos) return true;
        nl = log_.find('\n', scanned_);
      }
      // A generous bound so that a broken build fails instead of hanging; normally the line comes at once.
      pollfd pfd{err_, POLLIN, 0};
      if (poll(&pfd, 1, 20000) <= 0) return false;
      char buf[4096];
      ssize_t n = read(err_, buf, sizeof buf);
      if (n <= 0) return false;
      log_.append(buf, static_cast<size_t>(n));
    }
  }
  // Ends it with `sig` (none: waits for it to end) and gives its exit status (128 + signal when killed by it).
  int stop(int sig) {
    if (sig) process_.kill(sig);
    const int code = process_.wait();
    char buf[4096];
    for (ssize_t n; (n = read(err_, buf, sizeof buf)) > 0;) log_.append(buf, static_cast<size_t>(n));
    return code;
  }
  const std::string& log() const { return log_; }

 private:
  mk::test::ChildProcess process_;
  pid_t pid_ = -1;
  int err_ = -1;
  std::string log_;
  size_t scanned_ = 0;
};

}  // namespace

// Hosts without an X display: a second start never becomes a second host (it could not listen). One that
// would open a window hands over and passes on the running host's answer, which says in one line that it has
// no window to show; a windowless one only says which host runs.
TEST(LaunchHandOff, EveryStartWhileAHostRunsEndsAtOnce) {
  TempDir runtime, home;
  mk::test::ScopedEnv logs("MARROWKITE_TEST", "1");  // the hosts log to stderr
  mk::test::ScopedEnv rt("XDG_RUNTIME_DIR", runtime.path().c_str());
  mk::test::ScopedEnv h("HOME", home.path().c_str());
  mk::test::ScopedEnv cfg("XDG_CONFIG_HOME", (home / "config").c_str());
  mk::test::ScopedEnv noDisplay("DISPLAY", nullptr);
  const std::string exe = MK_BUNDLE_EXECUTABLE;
  fs::create_symlink(exe, home / "marrowkite-link");
  fs::copy_file(exe, home / "marrowkite-copy");
  fs::permissions(home / "marrowkite-copy", fs::perms::owner_all);

  struct Case {
    const char* first;  // how the running host was started
    std::vector<std::string> argv;
    int status;
    std::string line;  // the one line on stderr after what the log says
    bool reopened;
    std::string logged{};
  };
  const std::string pid = "(pid %PID%)";
  const std::string headlessReply = "Marrowkite is already running " + pid +
                                    " without its status menu and window, because it was started with --headless; "
                                    "`marrowkite status` shows its state.";
  const std::string noDisplayReply = "Marrowkite is already running " + pid +
                                     " without its status menu and window, because it found no X display to show "
                                     "them on; `marrowkite status` shows its state.";
  const std::string running = "Marrowkite is already running " + pid + ".";
  const std::vector<Case> cases = {
      {"--headless", {exe}, 1, headlessReply, true},
      {"--headless", {exe, "stauts"}, 1, headlessReply, true,  // a mistyped command word
       "Marrowkite app: arguments that are no command and no option of the host: \"stauts\"\n"},
      {"--headless", {(home / "marrowkite-link").string()}, 1, headlessReply, true},  // the bundle behind the link
      {"--headless", {exe, "--headless"}, 0, running, false},
      {"--headless", {exe, "--login-item"}, 0, running, false},
      {"--headless", {exe, "--background"}, 0, running, false},
      {"", {exe}, 1, noDisplayReply, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " then " + ::testing::PrintToString(c.argv));
    std::vector<std::string> firstArgs;
    if (*c.first) firstArgs.push_back(c.first);
    BackgroundHost first(exe, firstArgs);
    ASSERT_TRUE(first.waitForLine("Marrowkite app: running as pid " + std::to_string(first.pid()))) << first.log();
    mk::ProcessResult second = mk::runProcess({.argv = c.argv, .timeout = std::chrono::seconds(20)});
    EXPECT_FALSE(second.timedOut);
    EXPECT_EQ(second.exitStatus, c.status) << second.err;
    std::string line = c.line;
    line.replace(line.find("%PID%"), 5, std::to_string(first.pid()));
    EXPECT_EQ(second.err, c.logged + line + "\n");
    EXPECT_EQ(first.stop(SIGTERM), 0);
    EXPECT_EQ(first.log().find("re-open requested") != std::string::npos, c.reopened) << first.log();
  }

  // A copy outside any bundle points at ~/Applications/Marrowkite.app, which does not exist: the hand-off
  // fails and that failure is the status; the running one is not asked.
  if (!fs::exists("/Applications/Marrowkite.app")) {
    BackgroundHost first(exe, {"--headless"});
    ASSERT_TRUE(first.waitForLine("Marrowkite app: running as pid " + std::to_string(first.pid()))) << first.log();
    mk::ProcessResult loose = mk::runProcess({.argv = {(home / "marrowkite-copy").string()},
                                              .timeout = std::chrono::seconds(20)});
    EXPECT_EQ(loose.exitStatus, 1);
    EXPECT_NE(loose.err.find("Unable to find the application"), std::string::npos) << loose.err;
    EXPECT_EQ(first.stop(SIGTERM), 0);
    EXPECT_EQ(first.log().find("re-open requested"), std::string::npos) << first.log();
  }
}

// Two desktop starts at the same instant (each takes a while to bring up its window system's loop): the claim
// comes before either gets that far, so exactly one becomes the host and the other only says which runs.
TEST(LaunchHandOff, TwoStartsAtOnceMakeOneHost) {
  mk::test::XvfbServer x;
  if (x.name().empty()) GTEST_SKIP() << x.error();
  TempDir runtime, home;
  mk::test::ScopedEnv logs("MARROWKITE_TEST", "1");  // the hosts log to stderr
  mk::test::ScopedEnv rt("XDG_RUNTIME_DIR", runtime.path().c_str());
  mk::test::ScopedEnv h("HOME", home.path().c_str());
  mk::test::ScopedEnv cfg("XDG_CONFIG_HOME", (home / "config").c_str());
  mk::test::ScopedEnv display("DISPLAY", x.name().c_str());
  mk::test::ScopedEnv platform("QT_QPA_PLATFORM", "xcb");
  BackgroundHost a(MK_BUNDLE_EXECUTABLE, {"--background"});
  BackgroundHost b(MK_BUNDLE_EXECUTABLE, {"--background"});
  ASSERT_TRUE(mk::test::waitUntil([&] { return !a.running() || !b.running(); }, std::chrono::seconds(20)))
      << "both still run\n" << a.log() << b.log();
  BackgroundHost& second = a.running() ? b : a;
  BackgroundHost& host = a.running() ? a : b;
  EXPECT_EQ(second.stop(0), 0);
  EXPECT_EQ(second.log(), "Marrowkite is already running (pid " + std::to_string(host.pid()) + ").\n");
  ASSERT_TRUE(host.waitForLine("Marrowkite app: running as pid " + std::to_string(host.pid()))) << host.log();
  EXPECT_EQ(mk::test::runningHost(runtime.path()), host.pid());
  EXPECT_EQ(host.stop(SIGTERM), 0);
}

TEST(LaunchHandOff, PlainStartWithoutInstanceBecomesTheHost) {
  TempDir runtime, home;
  mk::test::ScopedEnv logs("MARROWKITE_TEST", "1");  // the hosts log to stderr
  mk::test::ScopedEnv rt("XDG_RUNTIME_DIR", runtime.path().c_str());
  mk::test::ScopedEnv h("HOME", home.path().c_str());
  BackgroundHost host(MK_BUNDLE_EXECUTABLE, {});
  ASSERT_TRUE(host.waitForLine("Marrowkite app: running as pid " + std::to_string(host.pid()))) << host.log();
  EXPECT_TRUE(fs::exists(runtime / "com.quorvex.marrowkite.sock"));
  EXPECT_EQ(host.stop(SIGINT), 0);
  EXPECT_FALSE(fs::exists(runtime / "com.quorvex.marrowkite.sock"));  // removed on a clean end
  EXPECT_EQ(host.log().find("no command and no option"), std::string::npos) << host.log();

  // A mistyped command word with nothing running starts a host too, and its log says what it did not know.
  BackgroundHost typo(MK_BUNDLE_EXECUTABLE, {"stauts", "--headless"});
  EXPECT_TRUE(typo.waitForLine("Marrowkite app: arguments that are no command and no option of the host: \"stauts\""))
      << typo.log();
  ASSERT_TRUE(typo.waitForLine("Marrowkite app: running as pid " + std::to_string(typo.pid()))) << typo.log();
  EXPECT_EQ(typo.stop(SIGTERM), 0);
}

// The daemon mode, which listens until it is ended, has tests of its own (tests/input_daemon).
TEST(LaunchHandOff, CommandWordsLeaveThroughTheirEntryPoint) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{"display"}, "Error: Usage: marrowkite display add"},
      {{"wake", "peer"}, "Error: No cached MAC address found for 'peer'."},
  };
  TempDir runtime;
  mk::test::ScopedEnv rt("XDG_RUNTIME_DIR", runtime.path().c_str());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> argv = {MK_BUNDLE_EXECUTABLE};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    mk::ProcessResult r = mk::runProcess({.argv = argv, .timeout = std::chrono::seconds(20)});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
  }
}
