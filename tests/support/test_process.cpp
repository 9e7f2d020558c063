#include "test_process.h"

#include "sys/instance_registry.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace mk::test {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ProcessOptions& options)
    : group_(options.ownGroup), outputPath_(options.output) {
  std::vector<std::string> all;
  if (options.dieWithTest) all = {"setpriv", "--pdeathsig", "KILL", "--"};
  all.insert(all.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  for (auto& a : all) args.push_back(a.data());
  args.push_back(nullptr);

  std::vector<std::string> envStrings;
  if (options.environment) {
    envStrings = withSanitizerOptions(*options.environment);
  } else {
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
      const std::string kv(*e);
      const auto eq = kv.find('=');
      if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : options.env) merged[k] = v;
    for (const auto& [k, v] : merged) envStrings.push_back(k + "=" + v);
  }
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  int in[2] = {-1, -1};
  if (options.stdinPipe && pipe2(in, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.stdinPipe)
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const char* out = options.output.empty() ? "/dev/null" : options.output.c_str();
  posix_spawn_file_actions_addopen(&actions, 1, out, O_WRONLY | O_CREAT | (options.truncate ? O_TRUNC : O_APPEND),
                                   0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  for (const auto& [from, to] : options.fds) posix_spawn_file_actions_adddup2(&actions, from, to);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (options.ownGroup) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  if (posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), envp.data()) != 0) pid_ = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (options.stdinPipe) {
    ::close(in[0]);
    if (pid_ > 0)
      stdin_ = in[1];
    else
      ::close(in[1]);
  }
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                           const std::string& logPath)
    : ChildProcess(argv, ProcessOptions{.env = env, .output = logPath}) {}

ChildProcess::~ChildProcess() { release(); }

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(o.pid_), ended_(o.ended_), status_(o.status_), stdin_(o.stdin_), group_(o.group_),
      outputPath_(std::move(o.outputPath_)) {
  o.pid_ = -1;
  o.stdin_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    release();
    pid_ = o.pid_;
    ended_ = o.ended_;
    status_ = o.status_;
    stdin_ = o.stdin_;
    group_ = o.group_;
    outputPath_ = std::move(o.outputPath_);
    o.pid_ = -1;
    o.stdin_ = -1;
  }
  return *this;
}

void ChildProcess::release() {
  closeStdin();
  stop();
  pid_ = -1;
}

bool ChildProcess::running() {
  if (pid_ <= 0 || ended_) return false;
  if (waitpid(pid_, &status_, WNOHANG) == pid_) ended_ = true;
  return !ended_;
}

int ChildProcess::wait() {
  if (pid_ > 0 && !ended_ && waitpid(pid_, &status_, 0) == pid_) ended_ = true;
  if (!ended_) return -1;
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
}

bool ChildProcess::waitFor(std::chrono::milliseconds limit) {
  return waitUntil([this] { return !running(); }, limit);
}

void ChildProcess::kill(int signal) {
  if (pid_ <= 0 || ended_) return;
  if (group_) ::kill(-pid_, signal);
  ::kill(pid_, signal);
}

void ChildProcess::reap(std::chrono::milliseconds grace) {
  if (pid_ <= 0 || ended_) return;
  if (grace.count() <= 0 || !waitFor(grace)) {
    kill(SIGKILL);
    wait();
  }
}

void ChildProcess::stop(std::chrono::milliseconds grace) {
  if (!running()) return;
  ::kill(pid_, SIGTERM);
  reap(grace);
}

void ChildProcess::closeStdin() {
  if (stdin_ >= 0) ::close(stdin_);
  stdin_ = -1;
}

std::string ChildProcess::output() const {
  std::ifstream f(outputPath_);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<std::string> withSanitizerOptions(std::vector<std::string> environment) {
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    const char* value = getenv(name);
    const std::string prefix = std::string(name) + "=";
    const bool given = std::any_of(environment.begin(), environment.end(),
                                   [&](const std::string& kv) { return kv.rfind(prefix, 0) == 0; });
    if (value && !given) environment.push_back(prefix + value);
  }
  return environment;
}

bool processEnded(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

pid_t runningHost(const std::filesystem::path& folder) {
  const std::vector<pid_t> running = InstanceRegistry(folder).runningInstances();
  return running.empty() ? 0 : running.front();
}

size_t statusBytes(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stoul(line.substr(field.size() + 1)) * 1024;
  return 0;
}

int runCommand(const std::vector<std::string>& argv, const std::string& logPath,
               const std::map<std::string, std::string>& env) {
  ChildProcess p(argv, env, logPath);
  if (p.pid() <= 0) return -1;
  return p.wait();
}

std::string runTool(const std::vector<std::string>& argv) {
  char path[] = "/tmp/mk-tool-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp");
  ::close(fd);
  std::string out;
  int code = -1;
  {
    ChildProcess p(argv, ProcessOptions{.output = path});
    code = p.pid() > 0 ? p.wait() : -1;
    out = p.output();
  }
  ::unlink(path);
  if (code != 0) throw std::runtime_error("tool failed: " + argv[0] + "\n" + out);
  return out;
}

}  // namespace mk::test
