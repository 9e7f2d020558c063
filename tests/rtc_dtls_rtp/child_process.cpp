/*
 * Starts a program with its standard input on a pipe and its output in a file, then lets the
 * caller poll it, block on it or signal it. Both waiting paths record the result in shared reaped_
 * and status_ fields, so a child is collected once and its pid is not signalled afterwards.
 * runTool builds on this for one-shot commands with a temporary output file.
 */
#include "child_process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace mk::rtc::test {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& outputPath)
    : outputPath_(outputPath) {
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const int out = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) throw std::runtime_error("open output");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    // dup2 clears close-on-exec on the copies, so descriptors 0 to 2 survive execvp while the
    // originals close.
    dup2(in[0], 0);
    dup2(out, 1);
    dup2(out, 2);
    execvp(args[0], args.data());
    _exit(127);
  }
  ::close(in[0]);
  ::close(out);
  stdinFd_ = in[1];
  if (pid_ < 0) throw std::runtime_error("fork");
}

ChildProcess::~ChildProcess() {
  closeStdin();
  if (!exited()) {
    kill();
    wait();
  }
}

void ChildProcess::closeStdin() {
  if (stdinFd_ >= 0) ::close(stdinFd_);
  stdinFd_ = -1;
}

bool ChildProcess::exited(int* status) {
  if (!reaped_ && pid_ > 0 && waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
  if (reaped_ && status) *status = status_;
  return reaped_;
}

int ChildProcess::wait() {
  if (!reaped_ && pid_ > 0 && waitpid(pid_, &status_, 0) == pid_) reaped_ = true;
  return status_;
}

void ChildProcess::kill(int signal) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, signal);
}

std::string ChildProcess::output() const {
  std::ifstream f(outputPath_);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string runTool(const std::vector<std::string>& argv) {
  char tmpl[] = "/tmp/mk-tool-XXXXXX";
  const int fd = mkstemp(tmpl);
  if (fd < 0) throw std::runtime_error("mkstemp");
  ::close(fd);
  std::string out;
  int status = 0;
  {
    ChildProcess p(argv, tmpl);
    // Closing the pipe first gives a tool that reads stdin an end of file; otherwise wait() could
    // block forever.
    p.closeStdin();
    status = p.wait();
    out = p.output();
  }
  ::unlink(tmpl);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("tool failed: " + argv[0] + "\n" + out);
  return out;
}

}  // namespace mk::rtc::test
