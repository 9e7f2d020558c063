#pragma once
// A child process for real-peer tests: argument vector (no shell), stdin as a pipe the test may close,
// stdout and stderr into one file. Killed by its pid and reaped on destruction.
#include <csignal>
#include <string>
#include <vector>

namespace mk::rtc::test {

class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::string& outputPath);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const { return pid_; }
  void closeStdin();
  // Whether the child has ended (reaps it); its exit status in *status when given.
  bool exited(int* status = nullptr);
  // Blocks until the child ends; gives its wait status.
  int wait();
  void kill(int signal = SIGKILL);
  std::string output() const;

 private:
  int pid_ = -1;
  int stdinFd_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::string outputPath_;
};

// Runs a command to completion (for short tool calls such as making a key); gives its output, throws on a
// nonzero exit.
std::string runTool(const std::vector<std::string>& argv);

}  // namespace mk::rtc::test
