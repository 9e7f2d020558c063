#include "xvnc_server.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace mk::test {

namespace {

std::vector<std::string> withExtra(std::vector<std::string> args, const std::vector<std::string>& extra) {
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

}  // namespace

XServerProcess::XServerProcess(const std::string& program, const std::vector<std::string>& serverArgs,
                               const std::string& missing) {
  // A server that ends before it names a display (seen now and then when many tests start servers at once)
  // gets a second and a third start; its last words go into the error.
  for (int attempt = 0; attempt < 3 && name_.empty(); ++attempt) {
    error_.clear();
    if (!start(program, serverArgs, missing)) return;
  }
}

bool XServerProcess::start(const std::string& program, const std::vector<std::string>& serverArgs,
                           const std::string& missing) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return false;
  }
  char logPath[] = "/tmp/mk-xserver-XXXXXX";
  const int logFd = mkstemp(logPath);
  if (logFd >= 0) ::close(logFd);
  const std::string log = logFd >= 0 ? logPath : "";
  const std::string wfd = std::to_string(fds[1]);
  // The servers run with -noreset: an X server resets when its last client leaves and refuses connections
  // meanwhile, which a test that opens and closes one connection after another would see as a missing display.
  // It dies with the test process (a crashed test leaves no server behind) and has a process group of its own,
  // so a signal meant for the test runner does not reach it first. The write end must survive exec; a pair
  // of one fd twice clears its close-on-exec.
  std::vector<std::string> args = {program, "-displayfd", wfd};
  args.insert(args.end(), serverArgs.begin(), serverArgs.end());
  process_ = ChildProcess(args, {.output = log, .ownGroup = true, .dieWithTest = true, .fds = {{fds[1], fds[1]}}});
  ::close(fds[1]);
  if (process_.pid() <= 0) {
    error_ = missing;
    ::close(fds[0]);
    if (!log.empty()) ::unlink(log.c_str());
    return false;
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
    process_.stop();
    error_ = program + " reported no display";
    if (!log.empty()) {
      std::ifstream in(log);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (text.size() > 600) text = text.substr(text.size() - 600);
      if (!text.empty()) error_ += ": " + text;
    }
  } else {
    name_ = ":" + number;
  }
  if (!log.empty()) ::unlink(log.c_str());
  return true;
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
