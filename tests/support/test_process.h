#pragma once
// Child processes for the real-peer tests: spawned from an argument vector (no shell), ended by their own pid.
#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "wait_until.h"

namespace mk::test {

struct ProcessOptions {
  // Added to (or replacing those of) the current environment.
  std::map<std::string, std::string> env{};
  // The child's whole environment instead of the current one with `env` (the sanitizers' settings of the test
  // run are kept).
  std::optional<std::vector<std::string>> environment{};
  // stdout and stderr go to this file, appended to (truncated first with `truncate`); empty: /dev/null.
  std::string output{};
  bool truncate = false;
  // stdin a pipe the test may close (some peers end when their input does); otherwise /dev/null.
  bool stdinPipe = false;
  // A process group of its own: a signal meant for the test runner does not reach it, and kill() and the
  // stop after a grace period reach its helper processes too.
  bool ownGroup = false;
  // Killed when the test process dies, so a crashed test leaves nothing behind (setpriv execs the program,
  // so the pid stays the program's).
  bool dieWithTest = false;
  // (parent fd, child fd) pairs dup'ed into the child after the output, so they may replace stdout or stderr;
  // a pair of one fd twice keeps that fd open across exec.
  std::vector<std::pair<int, int>> fds{};
};

class ChildProcess {
 public:
  ChildProcess() = default;
  // pid() is -1 when the program could not be started.
  ChildProcess(const std::vector<std::string>& argv, const ProcessOptions& options);
  // `env` entries are added to (or replace those of) the current environment; output goes to `logPath`.
  ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               const std::string& logPath);
  ~ChildProcess();
  ChildProcess(ChildProcess&& o) noexcept;
  ChildProcess& operator=(ChildProcess&& o) noexcept;

  pid_t pid() const { return ended_ ? -1 : pid_; }
  // Whether it still runs; reaps it once it has ended.
  bool running();
  // Waits for its end; gives the exit code, or 128 + the signal that ended it.
  int wait();
  // Waits up to `limit` for its end; gives whether it ended.
  bool waitFor(std::chrono::milliseconds limit);
  void kill(int signal = SIGKILL);
  // Gives it `grace` to end by itself, then kills it and reaps it.
  void reap(std::chrono::milliseconds grace);
  // SIGTERM, then `grace` to end before it is killed.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
  void closeStdin();
  // What it has written to its output file so far.
  std::string output() const;

 private:
  void release();

  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = 0;
  int stdin_ = -1;
  bool group_ = false;
  std::string outputPath_;
};

// `environment` with the sanitizers' settings of the test run added where it gives none of its own: they belong
// to the test run, not to the program's environment, so a sanitizer build of the program still reports where
// the test looks (see support_main/child_sanitizer_reports.cpp).
std::vector<std::string> withSanitizerOptions(std::vector<std::string> environment);

// Gone, or a zombie that only its new parent can still reap (a launcher left it to init).
bool processEnded(pid_t pid);

// The host that holds the instance claim in the runtime folder `folder`, 0 when none does. A host that
// `marrowkite start` launched is no child of the test: this is how the test finds it.
pid_t runningHost(const std::filesystem::path& folder);

// A field of /proc/PID/status ("VmRSS", "VmHWM") in bytes; 0 when the process or the field is not there.
size_t statusBytes(pid_t pid, const std::string& field);

// Runs a command to its end; gives its exit code.
int runCommand(const std::vector<std::string>& argv, const std::string& logPath,
               const std::map<std::string, std::string>& env = {});

// Runs a short tool call (making a key, setting up a namespace) to its end; gives its output, throws when it
// could not start or exited non-zero.
std::string runTool(const std::vector<std::string>& argv);

}  // namespace mk::test
