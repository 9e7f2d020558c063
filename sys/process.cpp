#include "sys/process.h"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

extern char** environ;

namespace mk {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void throwErrno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

struct FD {
  int fd = -1;
  FD() = default;
  explicit FD(int f) : fd(f) {}
  ~FD() { reset(); }
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
  void reset(int f = -1) {
    if (fd >= 0) ::close(fd);
    fd = f;
  }
};

void makePipe(FD& r, FD& w) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) throwErrno(errno, "Could not create a pipe");
  r.reset(p[0]);
  w.reset(p[1]);
}

// Resolves the program before forking: the child may only make async-signal-safe calls.
std::string resolveProgram(const std::string& name, const std::vector<std::string>* env) {
  if (name.find('/') != std::string::npos) return name;
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  auto fromEnv = [&](const char* entry) {
    if (std::strncmp(entry, "PATH=", 5) == 0) path = entry + 5;
  };
  if (env) {
    for (const auto& e : *env) fromEnv(e.c_str());
  } else if (const char* p = getenv("PATH")) {
    path = p;
  }
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return name;  // execve fails with ENOENT and that is reported
}

struct Exec {
  std::string program;
  std::vector<char*> argv;
  std::vector<char*> envp;
  char** env = environ;
  const char* cwd = nullptr;

  explicit Exec(const ProcessOptions& o) {
    if (o.argv.empty() || o.argv[0].empty()) throwErrno(EINVAL, "No program to start");
    program = resolveProgram(o.argv[0], o.environment ? &*o.environment : nullptr);
    for (const auto& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (o.environment) {
      for (const auto& e : *o.environment) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
      env = envp.data();
    }
    if (o.workingDirectory) cwd = o.workingDirectory->c_str();
  }

  // In the child: set up and exec; reports errno on `errfd` when that fails. Never returns.
  [[noreturn]] void run(int in, int out, int err, int errfd) const {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) signal(s, SIG_DFL);
    if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) fail(errfd);
    // Only the standard streams and the error pipe (close-on-exec) survive into the program.
    if (errfd > 3) close_range(3, static_cast<unsigned>(errfd) - 1, 0);
    close_range(static_cast<unsigned>(errfd) + 1, ~0U, 0);
    if (cwd && chdir(cwd) != 0) fail(errfd);
    execve(program.c_str(), argv.data(), env);
    fail(errfd);
  }

  [[noreturn]] static void fail(int errfd) {
    int e = errno;
    ssize_t ignored = ::write(errfd, &e, sizeof e);
    (void)ignored;
    _exit(127);
  }
};

// Waits for the exec to happen; gives the child's errno when it failed.
int readExecError(int fd) {
  int e = 0;
  for (;;) {
    ssize_t n = ::read(fd, &e, sizeof e);
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(sizeof e) ? e : 0;
  }
}

void fillStatus(ProcessResult& r, int status) {
  if (WIFEXITED(status)) {
    r.exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.signal = WTERMSIG(status);
  }
}

int reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Blocks SIGPIPE on this thread for the life of the object, so that a child closing its standard input
// gives EPIPE instead of ending us; a pending SIGPIPE raised meanwhile is consumed before unblocking.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~SigpipeGuard() {
    if (!wasPending_) {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGPIPE);
      timespec zero{0, 0};
      while (sigtimedwait(&set, nullptr, &zero) > 0) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t old_;
  bool wasPending_ = false;
};

}  // namespace

ProcessCanceller::ProcessCanceller() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) throwErrno(errno, "Could not create a cancellation event");
}

ProcessCanceller::~ProcessCanceller() { ::close(fd_); }

void ProcessCanceller::cancel() {
  uint64_t one = 1;
  ssize_t ignored = ::write(fd_, &one, sizeof one);
  (void)ignored;
}

ProcessResult runProcess(const ProcessOptions& options, const ProcessCanceller* canceller) {
  const Exec exec(options);
  const bool hasDeadline = options.timeout.has_value();
  const Clock::time_point deadline = hasDeadline ? Clock::now() + *options.timeout : Clock::time_point{};

  FD inR, inW, outR, outW, errR, errW, execR, execW;
  if (options.input) {
    makePipe(inR, inW);
  } else {
    inR.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (inR.fd < 0) throwErrno(errno, "Could not open /dev/null");
  }
  makePipe(outR, outW);
  makePipe(errR, errW);
  makePipe(execR, execW);

  pid_t pid = fork();
  if (pid < 0) throwErrno(errno, "Could not start " + options.argv[0]);
  if (pid == 0) {
    setpgid(0, 0);
    exec.run(inR.fd, outW.fd, errW.fd, execW.fd);
  }
  setpgid(pid, pid);  // also from here, so the group exists before we might signal it
  inR.reset();
  outW.reset();
  errW.reset();
  execW.reset();
  if (int e = readExecError(execR.fd)) {
    reap(pid);
    throwErrno(e, "Could not start " + options.argv[0]);
  }
  execR.reset();

  SigpipeGuard sigpipe;
  ProcessResult result;
  FD pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));  // readable once the child has exited; without it we poll in short slices
  bool exited = false;
  int status = 0;
  size_t written = 0;
  if (inW.fd >= 0) fcntl(inW.fd, F_SETFL, O_NONBLOCK);
  if (inW.fd >= 0 && options.input->empty()) inW.reset();

  auto killGroup = [&] {
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
  };

  for (;;) {
    if (!exited) {
      pid_t w = waitpid(pid, &status, WNOHANG);
      if (w == pid) exited = true;
    }
    // Done when the child is gone and both output pipes reached their end.
    if (exited && outR.fd < 0 && errR.fd < 0) break;

    pollfd fds[5];
    int n = 0;
    int iOut = -1, iErr = -1, iIn = -1, iPid = -1, iCancel = -1;
    if (outR.fd >= 0) fds[iOut = n++] = {outR.fd, POLLIN, 0};
    if (errR.fd >= 0) fds[iErr = n++] = {errR.fd, POLLIN, 0};
    if (inW.fd >= 0) fds[iIn = n++] = {inW.fd, POLLOUT, 0};
    if (!exited && pidfd.fd >= 0) fds[iPid = n++] = {pidfd.fd, POLLIN, 0};
    if (canceller) fds[iCancel = n++] = {canceller->fd(), POLLIN, 0};

    int waitMs = -1;
    if (!exited && pidfd.fd < 0) waitMs = 10;
    if (hasDeadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count() + 1;
      if (left < 0) left = 0;
      if (waitMs < 0 || left < waitMs) waitMs = static_cast<int>(left);
    }
    int r = poll(fds, static_cast<nfds_t>(n), waitMs);
    if (r < 0 && errno != EINTR) {
      killGroup();
      if (!exited) status = reap(pid);
      throwErrno(errno, "Could not wait for " + options.argv[0]);
    }

    if (iCancel >= 0 && r > 0 && (fds[iCancel].revents & POLLIN)) {
      result.cancelled = true;
      break;
    }
    if (hasDeadline && Clock::now() >= deadline) {
      result.timedOut = true;
      break;
    }
    if (r <= 0) continue;

    char buf[65536];
    auto drain = [&](FD& fd, std::string& into) {
      ssize_t got = ::read(fd.fd, buf, sizeof buf);
      if (got > 0)
        into.append(buf, static_cast<size_t>(got));
      else if (got == 0 || (errno != EINTR && errno != EAGAIN))
        fd.reset();
    };
    if (iOut >= 0 && fds[iOut].revents) drain(outR, result.out);
    if (iErr >= 0 && fds[iErr].revents) drain(errR, result.err);
    if (iIn >= 0 && fds[iIn].revents) {
      if (fds[iIn].revents & (POLLERR | POLLHUP)) {
        inW.reset();  // the child stopped reading; the rest of the input is dropped
      } else {
        const std::string& in = *options.input;
        ssize_t put = ::write(inW.fd, in.data() + written, in.size() - written);
        if (put > 0) {
          written += static_cast<size_t>(put);
          if (written == in.size()) inW.reset();
        } else if (put < 0 && errno != EINTR && errno != EAGAIN) {
          inW.reset();
        }
      }
    }
  }

  if (result.timedOut || result.cancelled) {
    killGroup();
    if (!exited) {
      status = reap(pid);
      exited = true;
    }
  }
  fillStatus(result, status);
  return result;
}

asio::awaitable<ProcessResult> runProcessAsync(ProcessOptions options) {
  // Named, not temporaries inside the co_await expression (g++ 12).
  std::function<ProcessResult(const ProcessCanceller&)> work = [opts = std::move(options)](const ProcessCanceller& c) {
    return runProcess(opts, &c);
  };
  auto op = runBlocking<ProcessResult>(std::move(work));
  co_return co_await std::move(op);
}

pid_t startDetached(const ProcessOptions& options) {
  const Exec exec(options);
  FD devnull(open("/dev/null", O_RDWR | O_CLOEXEC));
  if (devnull.fd < 0) throwErrno(errno, "Could not open /dev/null");
  FD pidR, pidW, execR, execW;
  makePipe(pidR, pidW);
  makePipe(execR, execW);

  pid_t middle = fork();
  if (middle < 0) throwErrno(errno, "Could not start " + options.argv[0]);
  if (middle == 0) {
    setsid();
    pid_t child = fork();
    if (child < 0) Exec::fail(execW.fd);
    if (child == 0) exec.run(devnull.fd, devnull.fd, devnull.fd, execW.fd);
    // Tell the parent who the child is and leave the child to init.
    ssize_t ignored = ::write(pidW.fd, &child, sizeof child);
    (void)ignored;
    _exit(0);
  }
  pidW.reset();
  execW.reset();
  reap(middle);
  pid_t child = -1;
  const bool gotPid = ::read(pidR.fd, &child, sizeof child) == static_cast<ssize_t>(sizeof child);
  // Ends when the child has exec'd (close-on-exec) or reported why it could not.
  if (int e = readExecError(execR.fd)) throwErrno(e, "Could not start " + options.argv[0]);
  if (!gotPid) throwErrno(ECHILD, "Could not start " + options.argv[0]);
  return child;
}

}  // namespace mk
