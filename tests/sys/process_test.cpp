#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sys/process.h"
#include "test_support.h"

using namespace std::chrono_literals;
using mk::ProcessOptions;
using mk::ProcessResult;

namespace {

// Our own children that are zombies.
std::vector<pid_t> zombieChildren() {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string all((std::istreambuf_iterator<char>(in)), {});
    auto close = all.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(all.substr(close + 2));
    char state;
    pid_t ppid;
    if (rest >> state >> ppid && ppid == getpid() && state == 'Z') out.push_back(std::stoi(name));
  }
  return out;
}

}  // namespace

TEST(Process, RunsArgumentVectorsAndReportsStatusAndOutput) {
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::string> input;
    int exitStatus;
    int signal;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"/bin/sh", "-c", "exit 3"}, std::nullopt, 3, 0, "", ""},
      {{"true"}, std::nullopt, 0, 0, "", ""},
      {{"cat"}, "hello\nworld", 0, 0, "hello\nworld", ""},
      {{"cat"}, std::nullopt, 0, 0, "", ""},  // stdin is /dev/null: no hang
      {{"cat"}, "", 0, 0, "", ""},
      {{"/bin/sh", "-c", "echo out; echo err >&2; exit 1"}, std::nullopt, 1, 0, "out\n", "err\n"},
      // Arguments are passed as they are, never through a shell.
      {{"printf", "%s|", "a b", "$(id)", "; rm -rf /", "'\""}, std::nullopt, 0, 0, "a b|$(id)|; rm -rf /|'\"|", ""},
      {{"/bin/sh", "-c", "kill -TERM $$"}, std::nullopt, -1, SIGTERM, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.back());
    ProcessResult r = mk::runProcess({.argv = c.argv, .input = c.input});
    EXPECT_EQ(r.exitStatus, c.exitStatus);
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(r.timedOut);
  }
  EXPECT_TRUE(zombieChildren().empty());
}

TEST(Process, LargeOutputOnBothPipesAndLargeInputDoNotDeadlock) {
  const size_t big = 8 << 20;
  ProcessResult both = mk::runProcess(
      {.argv = {"/bin/sh", "-c", "yes err | head -c 6000000 >&2 & yes out | head -c 6000000; wait"}});
  EXPECT_EQ(both.exitStatus, 0);
  EXPECT_EQ(both.out.size(), 6000000u);
  EXPECT_EQ(both.err.size(), 6000000u);
  EXPECT_EQ(both.out.substr(0, 8), "out\nout\n");
  EXPECT_EQ(both.err.substr(0, 8), "err\nerr\n");

  std::string input(big, '\0');
  for (size_t i = 0; i < big; ++i) input[i] = static_cast<char>('a' + i % 26);
  ProcessResult echo = mk::runProcess({.argv = {"cat"}, .input = input});
  EXPECT_EQ(echo.exitStatus, 0);
  EXPECT_TRUE(echo.out == input);

  // A child that stops reading early: the rest of the input is dropped, and we are not killed by SIGPIPE.
  ProcessResult early = mk::runProcess({.argv = {"head", "-c", "10"}, .input = input});
  EXPECT_EQ(early.exitStatus, 0);
  EXPECT_EQ(early.out, input.substr(0, 10));
}

TEST(Process, EnvironmentWorkingDirectoryAndNoInheritedDescriptors) {
  mk::test::TempDir dir;
  ProcessResult env = mk::runProcess({.argv = {"/usr/bin/env"}, .environment = std::vector<std::string>{"A=1", "B=two"}});
  EXPECT_EQ(env.out, "A=1\nB=two\n");

  ProcessResult pwd = mk::runProcess({.argv = {"/bin/pwd"}, .workingDirectory = dir.path()});
  EXPECT_EQ(pwd.out, dir.path().string() + "\n");

  int leaked = open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(leaked, 0);
  ProcessResult fds = mk::runProcess({.argv = {"/bin/sh", "-c", "ls /proc/$$/fd"}});
  close(leaked);
  EXPECT_EQ(fds.out.find(std::to_string(leaked) + "\n"), std::string::npos) << fds.out;
}

TEST(Process, UnstartableProgramThrows) {
  for (std::vector<std::string> argv : {std::vector<std::string>{"/nonexistent/tool"},
                                        std::vector<std::string>{"no-such-tool-anywhere"},
                                        std::vector<std::string>{}}) {
    EXPECT_THROW(mk::runProcess({.argv = argv}), std::system_error);
    if (!argv.empty()) {
      EXPECT_THROW(mk::startDetached({.argv = argv}), std::system_error);
    }
  }
  mk::test::TempDir dir;
  EXPECT_THROW(mk::runProcess({.argv = {"true"}, .workingDirectory = dir / "missing"}), std::system_error);
  EXPECT_TRUE(zombieChildren().empty());
}

// Smoke test on the real clock with a short bound.
TEST(Process, TimeOutKillsTheWholeGroupAndReaps) {
  mk::test::TempDir dir;
  const auto pidFile = dir / "bg.pid";
  ProcessResult r = mk::runProcess(
      {.argv = {"/bin/sh", "-c", "sleep 60 & echo $! > \"$1\"; echo started; sleep 60", "sh", pidFile.string()},
       .timeout = 300ms});
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.exitStatus, -1);
  EXPECT_EQ(r.out, "started\n");
  std::ifstream in(pidFile);
  pid_t background = 0;
  ASSERT_TRUE(in >> background);
  // The background sleep was in the same group, so it got SIGKILL too. Delivery is asynchronous: wait for
  // its exit on a pidfd (bounded; it normally is immediate) instead of sampling its state.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, background, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 10000), 1) << "background process still alive";
    close(pidfd);
  } else {
    EXPECT_EQ(errno, ESRCH);  // already gone
  }
  EXPECT_TRUE(zombieChildren().empty());
}

TEST(Process, AsyncRunResumesCallerAndCancellationKills) {
  asio::io_context ctx;
  ProcessResult done;
  asio::co_spawn(ctx, mk::runProcessAsync({.argv = {"echo", "hi"}}), [&](std::exception_ptr e, ProcessResult r) {
    ASSERT_FALSE(e);
    done = std::move(r);
  });
  ctx.run();
  EXPECT_EQ(done.out, "hi\n");

  asio::cancellation_signal cancel;
  ProcessResult cancelled;
  asio::co_spawn(ctx, mk::runProcessAsync({.argv = {"sleep", "60"}}),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, ProcessResult r) {
                   ASSERT_FALSE(e);
                   cancelled = std::move(r);
                 }));
  ctx.restart();
  ctx.poll();
  cancel.emit(asio::cancellation_type::all);
  ctx.run();
  EXPECT_TRUE(cancelled.cancelled);
  EXPECT_EQ(cancelled.signal, SIGKILL);

  ctx.restart();
  std::exception_ptr error;
  asio::co_spawn(ctx, mk::runProcessAsync({.argv = {"/nonexistent"}}),
                 [&](std::exception_ptr e, ProcessResult) { error = e; });
  ctx.run();
  EXPECT_TRUE(error);
}

TEST(Process, DetachedChildRunsInItsOwnSessionWithoutZombie) {
  mk::test::TempDir dir;
  const auto fifo = dir / "report";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  pid_t pid = mk::startDetached(
      {.argv = {"/bin/sh", "-c", "exec 3>\"$1\"; read -r _ _ _ _ _ sid _ < /proc/$$/stat; echo $$ $sid >&3", "sh",
                fifo.string()}});
  ASSERT_GT(pid, 0);
  std::ifstream in(fifo);  // blocks until the child opens it
  pid_t reported = 0, session = 0;
  ASSERT_TRUE(in >> reported >> session);
  EXPECT_EQ(reported, pid);
  EXPECT_NE(session, getsid(0));
  EXPECT_NE(session, pid);  // not a session leader, so it can never take a terminal
  EXPECT_TRUE(zombieChildren().empty());
}
