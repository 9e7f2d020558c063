#include "xvnc_server.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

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
  // It dies with the test process (a crashed test leaves no server behind) and has a process group of its own,
  // so a signal meant for the test runner does not reach it first. The write end must survive exec; a pair
  // of one fd twice clears its close-on-exec.
  std::vector<std::string> args = {program, "-displayfd", wfd};
  args.insert(args.end(), serverArgs.begin(), serverArgs.end());
  process_ = ChildProcess(args, {.ownGroup = true, .dieWithTest = true, .fds = {{fds[1], fds[1]}}});
  ::close(fds[1]);
  if (process_.pid() <= 0) {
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

XServerProcess::~XServerProcess() { process_.stop(); }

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
