// The built executable's daemon mode, in a mount namespace of its own with a fresh /run, so that the default
// socket path is the namespace's and not the machine's: it listens until SIGTERM and then exits with status 0,
// exits with status 1 when the socket cannot be bound, and serves nothing but the installed executable.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "daemon_fixture.h"

namespace mk {
namespace {

using namespace mk::test;

class DaemonMode {
 public:
  // `tmpfsOptions` for the namespace's /run ("rw" or "ro").
  explicit DaemonMode(const std::string& tmpfsOptions) : logPath_((dir_ / "daemon.log").string()) {
    process_ = ChildProcess({"unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                             "mount -t tmpfs -o " + tmpfsOptions + " tmpfs /run && exec \"$0\" --daemon",
                             MK_BUNDLE_EXECUTABLE},
                            {{"MARROWKITE_TEST", "1"}}, logPath_);
  }
  ChildProcess& process() { return process_; }
  std::string log() const {
    std::ifstream in(logPath_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool waitForLine(const std::string& line) {
    return waitUntil([&] { return log().find(line + "\n") != std::string::npos; }, std::chrono::seconds(20));
  }
  // The socket as the daemon's namespace has it.
  std::string socketPath() const { return "/proc/" + std::to_string(process_.pid()) + "/root/run/marrowkite/input.sock"; }

 private:
  TempDir dir_;
  std::string logPath_;
  ChildProcess process_;
};

TEST(DaemonMode, ListensUntilTerminatedAndServesOnlyTheInstalledExecutable) {
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
  DaemonMode daemon("rw");
  ASSERT_GT(daemon.process().pid(), 0);
  ASSERT_TRUE(daemon.waitForLine("Marrowkite daemon: listening on /var/run/marrowkite/input.sock")) << daemon.log();
  struct stat sock {}, folder {};
  ASSERT_EQ(::stat(daemon.socketPath().c_str(), &sock), 0);
  ASSERT_EQ(::stat(std::filesystem::path(daemon.socketPath()).parent_path().c_str(), &folder), 0);
  EXPECT_EQ(sock.st_mode & 07777, 0666u);
  EXPECT_EQ(folder.st_mode & 07777, 0755u);
  // This test binary is not the daemon's executable: closed before anything is read.
  DaemonClient client(daemon.socketPath());
  ASSERT_TRUE(client.connected());
  client.send(R"({"session":"S","display":1,"payload":{"type":"key","action":"down","code":"KeyA"}})" "\n");
  EXPECT_TRUE(client.waitClosed());

  ASSERT_EQ(::kill(daemon.process().pid(), SIGTERM), 0);
  EXPECT_EQ(daemon.process().wait(), 0) << daemon.log();
}

TEST(DaemonMode, ExitsWithStatusOneWhenTheSocketCannotBeBound) {
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
  DaemonMode daemon("ro");  // the socket's folder cannot be made
  ASSERT_GT(daemon.process().pid(), 0);
  EXPECT_EQ(daemon.process().wait(), 1) << daemon.log();
  EXPECT_NE(daemon.log().find("Marrowkite daemon: bind/listen failed (2)\n"), std::string::npos) << daemon.log();
}

}  // namespace
}  // namespace mk
