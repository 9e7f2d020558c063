#include "xvnc_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace mk::test {

namespace {

std::vector<std::string> withExtra(std::vector<std::string> args, const std::vector<std::string>& extra) {
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

}  // namespace

XServerProcess::XServerProcess(const std::string& program, const std::vector<std::string>& serverArgs,
                               const std::string& missing) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  const std::string wfd = std::to_string(fds[1]);
  // The servers run with -noreset: an X server resets when its last client leaves and refuses connections
  // meanwhile, which a test that opens and closes one connection after another would see as a missing display.
  // setpriv makes the server die with the test process (a crashed test leaves no server behind) and execs it,
  // so the pid stays the server's.
  std::vector<std::string> args = {"setpriv", "--pdeathsig", "KILL", "--", program, "-displayfd", wfd};
  args.insert(args.end(), serverArgs.begin(), serverArgs.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The write end must survive exec; dup2 onto itself clears close-on-exec.
  posix_spawn_file_actions_adddup2(&actions, fds[1], fds[1]);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so a signal meant for the test runner does not reach it first.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  const int rc = posix_spawnp(&pid_, "setpriv", &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    pid_ = -1;
    error_ = missing;
    ::close(fds[0]);
    return;
  }
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  // A safety bound only: the server normally answers well within a second.
  while (poll(&p, 1, 30000) == 1) {
    char c;
    if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  ::close(fds[0]);
  if (number.empty()) {
    error_ = program + " reported no display";
    return;
  }
  name_ = ":" + number;
}

XServerProcess::~XServerProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

XvncServer::XvncServer(const std::string& geometry, const std::vector<std::string>& extraArgs)
    : XServerProcess("Xvnc",
                     withExtra({"-SecurityTypes", "None", "-rfbport", "-1", "-geometry", geometry, "-depth", "24",
                                "-nolisten", "tcp", "-noreset"},
                               extraArgs),
                     "Xvnc could not be started (is tigervnc-standalone-server installed?)") {}

XvfbServer::XvfbServer(const std::string& geometry, const std::vector<std::string>& extraArgs)
    : XServerProcess("Xvfb", withExtra({"-screen", "0", geometry + "x24", "-nolisten", "tcp", "-noreset"}, extraArgs),
                     "Xvfb could not be started (is xvfb installed?)") {}

}  // namespace mk::test
