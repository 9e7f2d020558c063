/*
 * Tests how instances of the program find each other through a lock file and a socket in one
 * folder. An instance claims the folder and serves on an `io_context`; others list it or ask it to
 * re-open and get its answer. Forked children stand for other processes, above all ones that die
 * without cleaning up. Where both sides live in one process, the blocking requester runs on a
 * thread while the test thread runs the context.
 */
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "sys/instance_registry.h"
#include "test_process.h"
#include "test_support.h"

using mk::InstanceRegistry;
using mk::ReopenAnswer;
using mk::test::TempDir;

namespace {

// Leaves a bound socket file behind, as an instance that died would.
void leaveStaleSocket(const std::filesystem::path& path) {
  // Closing a bound Unix socket leaves its file in place, and connecting to it is then refused.
  // The path must be free beforehand, or bind fails.
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(s);
}

// Gives the exit code, 128 plus the signal number for a killed child (SIGKILL, 9, gives 137), or
// -1 when the wait itself fails.
int waitExit(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

TEST(InstanceRegistry, FilesAreKeyedByBundleIdentifierInThePrivateFolder) {
  TempDir dir;
  mk::test::ScopedEnv rt("XDG_RUNTIME_DIR", dir.path().c_str());
  InstanceRegistry registry;
  EXPECT_EQ(registry.lockPath(), dir / "com.quorvex.marrowkite.lock");
  EXPECT_EQ(registry.socketPath(), dir / "com.quorvex.marrowkite.sock");
}

TEST(InstanceRegistry, OneClaimAtATimeAndTheHolderIsListed) {
  TempDir dir;
  InstanceRegistry first(dir.path());
  InstanceRegistry second(dir.path());
  EXPECT_TRUE(second.runningInstances().empty());
  ASSERT_TRUE(first.claim());
  // Both registries are in one process, so the claim has to exclude a second object and not just a
  // second process.
  EXPECT_FALSE(second.claim());
  EXPECT_EQ(first.runningInstances(), std::vector<pid_t>{getpid()});
  EXPECT_EQ(second.runningInstances(), std::vector<pid_t>{getpid()});
  EXPECT_TRUE(std::filesystem::exists(first.socketPath()));
}

TEST(InstanceRegistry, ClaimIsGivenUpOnDestruction) {
  TempDir dir;
  {
    InstanceRegistry first(dir.path());
    ASSERT_TRUE(first.claim());
  }
  InstanceRegistry second(dir.path());
  EXPECT_FALSE(std::filesystem::exists(second.socketPath()));
  EXPECT_TRUE(second.runningInstances().empty());
  EXPECT_TRUE(second.claim());
}

TEST(InstanceRegistry, StaleSocketOfDeadInstanceIsCleanedUp) {
  TempDir dir;
  // An instance in another process that dies without cleaning up: the kernel drops its lock, the socket stays.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    InstanceRegistry dying(dir.path());
    _exit(dying.claim() ? 0 : 1);  // no destructor runs
  }
  ASSERT_EQ(waitExit(pid), 0);
  asio::io_context ctx;  // outlives the registry that serves on it
  InstanceRegistry registry(dir.path());
  ASSERT_TRUE(std::filesystem::exists(registry.socketPath()));
  // No value means that nobody answered, which differs from an answer with status 0.
  EXPECT_EQ(registry.requestReopen(), std::nullopt);  // nobody listens
  EXPECT_TRUE(registry.runningInstances().empty());
  EXPECT_FALSE(std::filesystem::exists(registry.socketPath()));

  // The earlier file is gone by now, so a new one is put there for `claim` itself to meet.
  leaveStaleSocket(registry.socketPath());
  ASSERT_TRUE(registry.claim());  // a claimer replaces a stale socket too
  registry.serve(ctx.get_executor(), [] { return 0; });
  InstanceRegistry client(dir.path());
  std::optional<ReopenAnswer> answer;
  // `requestReopen` waits for an answer that only `ctx.run()` below can produce, so it needs its
  // own thread. Stopping the context afterwards lets `run` return, and the join makes `answer`
  // ready to read.
  std::thread t([&] {
    answer = client.requestReopen();
    ctx.stop();
  });
  ctx.run();
  t.join();
  EXPECT_EQ(answer, ReopenAnswer(0));
}

TEST(InstanceRegistry, ReopenRequestReachesTheInstanceInAnotherProcess) {
  TempDir dir;
  // The child writes to this pipe only once it is serving, so the parent cannot ask too early.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(ready[0]);
    InstanceRegistry running(dir.path());
    if (!running.claim()) _exit(10);
    asio::io_context ctx;
    int reopened = 0;
    running.serve(ctx.get_executor(), [&] {
      ++reopened;
      if (reopened == 2) ctx.stop();
      // The second answer has something to say, in one line whatever it was given.
      return reopened == 1 ? ReopenAnswer(0) : ReopenAnswer(7, "Already running\nwithout a window.");
    });
    if (write(ready[1], "x", 1) != 1) _exit(11);
    ctx.run();
    // Distinct codes tell the parent which step failed: 10 for the claim, 11 for the pipe, 12 for
    // a loop that ended without exactly two requests.
    _exit(reopened == 2 ? 0 : 12);
  }
  // With the parent's write end closed, a child that dies early makes the read return 0 instead of
  // blocking forever.
  close(ready[1]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);

  InstanceRegistry second(dir.path());
  EXPECT_EQ(second.runningInstances(), std::vector<pid_t>{pid});
  EXPECT_FALSE(second.claim());
  EXPECT_EQ(second.requestReopen(), ReopenAnswer(0));
  // The handler's answer is the requester's status and what it tells its user.
  EXPECT_EQ(second.requestReopen(), ReopenAnswer(7, "Already running without a window."));
  // Reaping comes before the last check: only when the child has ended has the kernel surely
  // dropped its lock.
  EXPECT_EQ(waitExit(pid), 0);
  EXPECT_TRUE(second.runningInstances().empty());
}

TEST(InstanceRegistry, UnknownRequestIsClosedWithoutCallingTheHandler) {
  TempDir dir;
  asio::io_context ctx;
  InstanceRegistry running(dir.path());
  ASSERT_TRUE(running.claim());
  int calls = 0;
  running.serve(ctx.get_executor(), [&] { return ++calls, 0; });
  // Becomes empty only if the connection was made and brought no data; a failed connect leaves
  // "unset" and fails the test.
  std::string got = "unset";
  std::thread t([&] {
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, running.socketPath().c_str());
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      const char req[] = "quit\n";
      send(s, req, sizeof req - 1, MSG_NOSIGNAL);
      char buf[16];
      ssize_t n = recv(s, buf, sizeof buf, 0);
      got = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }
    close(s);
    asio::post(ctx, [&] { ctx.stop(); });
  });
  ctx.run();
  t.join();
  EXPECT_EQ(got, "");
  EXPECT_EQ(calls, 0);
}

TEST(InstanceRegistry, SocketKeepsAnsweringAfterAnAcceptError) {
#if defined(MK_TEST_ASAN)
  GTEST_SKIP() << "not with every descriptor in use under the sanitizers";
#endif
  TempDir dir;
  asio::io_context ctx;
  // The pause after a failed accept runs on this clock, so the test ends it by advancing time
  // rather than sleeping.
  mk::VirtualClock clock;
  InstanceRegistry running(dir.path());
  ASSERT_TRUE(running.claim());
  int calls = 0;
  running.serve(ctx.get_executor(), [&] { return ++calls, 3; }, clock);

  // The requester's socket first, then every descriptor in use so that the accept fails with EMFILE.
  int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  mk::test::DescriptorHog hog;
  hog.fill();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, running.socketPath().c_str());
  // Needs no new descriptor in this process, and completes in the listen backlog before anything
  // accepts it.
  const bool connected = connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  const bool backedOff = mk::test::waitUntil(
      [&] {
        // Runs what is ready without blocking; one sleeper on the clock shows that the accept
        // failed and is waiting to retry.
        ctx.poll();
        return clock.sleeperCount() == 1;
      },
      std::chrono::seconds(10));
  // Released before the assertions, so that a failing one can return and report with descriptors
  // available again.
  hog.release();
  ASSERT_TRUE(connected);
  ASSERT_TRUE(backedOff) << "the failed accept backs off";

  clock.advance(std::chrono::milliseconds(100));
  const char req[] = "reopen\n";
  ASSERT_EQ(send(client, req, sizeof req - 1, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof req - 1));
  std::string got;
  // One thread plays both sides, so the receive must not block or the server would never run.
  // Pieces are gathered until the newline; the result of the wait is left to the check on `got`.
  mk::test::waitUntil(
      [&] {
        ctx.poll();
        char buf[16];
        ssize_t n = recv(client, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) got.append(buf, static_cast<size_t>(n));
        return got.find('\n') != std::string::npos;
      },
      std::chrono::seconds(10));
  close(client);
  EXPECT_EQ(got, "3\n") << "the request that waited through the failure is answered";

  // A later start's re-open is answered too.
  std::optional<ReopenAnswer> status;
  std::thread t([&] {
    status = InstanceRegistry(dir.path()).requestReopen();
    // Posted rather than called directly: a stop made before `restart()` below would be cleared by
    // it, and `run` would not end.
    asio::post(ctx, [&] { ctx.stop(); });
  });
  // The guard keeps `run` from returning for lack of work, and `restart` clears a stopped state
  // that the earlier polling may have left, which would make `run` return at once.
  auto work = asio::make_work_guard(ctx);
  ctx.restart();
  ctx.run();
  t.join();
  EXPECT_EQ(status, ReopenAnswer(3));
  // One call for the request that waited through the failure and one for the later start.
  EXPECT_EQ(calls, 2);
}
