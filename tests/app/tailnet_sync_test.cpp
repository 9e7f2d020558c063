// The delegate's tailnet sync on the virtual clock, with the serve set-up given in memory: access, remote
// origin and error follow each sync; joined requests; the one quick retry; logging; the path and wake
// handlers; termination.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <mutex>

#include "app/host_app_delegate.h"
#include "host/host_controller.h"
#include "http/host_http_server.h"
#include "sys/log.h"
#include "test_support.h"
#include "update/app_updater.h"

using namespace mk;
using namespace std::chrono_literals;

namespace {

std::vector<std::string>* gLines = nullptr;
void captureLine(const std::string& line, void*) {
  if (gLines) gLines->push_back(line);
}

struct TailnetSyncTest : ::testing::Test {
  test::TempDir dir;
  test::ScopedEnv settingsEnv{"MARROWKITE_SETTINGS_PATH", (dir / "settings.json").c_str()};
  test::ScopedEnv configEnv{"XDG_CONFIG_HOME", (dir / "config").c_str()};
  asio::io_context ctx;
  VirtualClock clock;
  const uint64_t start = clock.nowNs();
  AppUpdater updater;
  std::unique_ptr<HostAppDelegate> delegate;
  std::vector<std::string> lines;

  // What each set-up does: after `takes` of virtual time it gives access to `url` or throws `error`.
  struct Outcome {
    std::optional<std::string> url;
    std::optional<TSAccess::AccessError> error;
    Nanos takes = Nanos(0);
  };
  std::vector<Outcome> outcomes;
  std::vector<double> calls;  // seconds after the start

  static Outcome success(std::string url = "https://mk.tail.ts.net:7443") { return {std::move(url), {}, {}}; }
  static Outcome failure(std::string message, bool retry) {
    return {std::nullopt, TSAccess::AccessError(std::move(message), retry), {}};
  }

  void SetUp() override {
    MainActor::install(ctx.get_executor());
    gLines = &lines;
    setLogSink(&captureLine, nullptr);
    HostAppOptions o;
    o.updater = &updater;
    o.clock = &clock;
    o.userDefaults = dir / "defaults.json";
    o.ensureServe = [this]() -> asio::awaitable<TSAccess> {
      calls.push_back(now());
      Outcome out = outcomes.empty() ? failure("Connect to Tailscale.", false) : outcomes.front();
      if (outcomes.size() > 1) outcomes.erase(outcomes.begin());
      if (out.takes.count() > 0) co_await clock.sleep(out.takes);
      if (out.error) throw *out.error;
      TSAccess a;
      a.url = *out.url;
      a.addresses = {"100.64.0.1"};
      co_return a;
    };
    delegate = std::make_unique<HostAppDelegate>(o);
    HostHTTPServer::Options so;
    so.webRoot = dir.path();
    so.port = 0;
    so.clock = &clock;
    delegate->server = std::make_shared<HostHTTPServer>(so);
  }
  void TearDown() override {
    setLogSink(nullptr, nullptr);
    gLines = nullptr;
  }

  double now() const { return static_cast<double>(clock.nowNs() - start) / 1e9; }
  // Runs everything due within `d` of virtual time, then lets the clock reach its end.
  void runFor(Nanos d) {
    const uint64_t end = clock.nowNs() + static_cast<uint64_t>(d.count());
    test::runVirtual(ctx, clock, [] { return false; }, d);
    if (clock.nowNs() < end) clock.advance(Nanos(end - clock.nowNs()));
    ctx.restart();
    ctx.poll();
  }
  // Starts a sync request now; `done` is set when it returns.
  void sync(bool logErrors, bool* done = nullptr) {
    asio::co_spawn(ctx, delegate->syncTailnet(logErrors), [done](std::exception_ptr) {
      if (done) *done = true;
    });
  }
  std::optional<std::string> origin() const { return delegate->server->remoteOrigin(); }
  size_t loggedFailures() const {
    size_t n = 0;
    for (const auto& l : lines)
      if (l.rfind("Marrowkite Tailscale: ", 0) == 0) ++n;
    return n;
  }
};

}  // namespace

TEST_F(TailnetSyncTest, AccessOriginAndErrorFollowEachSync) {
  outcomes = {success(), failure("Connect to Tailscale.", false), success("https://mk2.tail.ts.net:7443")};
  bool done = false;
  sync(true, &done);
  runFor(1ms);
  ASSERT_TRUE(done);
  ASSERT_TRUE(delegate->host->access());
  EXPECT_EQ(delegate->host->access()->url, "https://mk.tail.ts.net:7443");
  EXPECT_EQ(origin(), "https://mk.tail.ts.net:7443");
  EXPECT_FALSE(delegate->host->networkError());

  // A hub-style sync (errors not logged) still logs: the flag stays on once set.
  sync(false);
  runFor(1ms);
  EXPECT_FALSE(delegate->host->access());
  EXPECT_FALSE(origin());
  EXPECT_EQ(delegate->host->networkError(), "Connect to Tailscale.");
  EXPECT_EQ(loggedFailures(), 1u);
  EXPECT_TRUE(delegate->logTailnetErrors);

  sync(false);
  runFor(1ms);
  ASSERT_TRUE(delegate->host->access());
  EXPECT_EQ(origin(), "https://mk2.tail.ts.net:7443");
  EXPECT_FALSE(delegate->host->networkError());
}

TEST_F(TailnetSyncTest, FailuresAreLoggedOnlyOnceSomeoneAskedForIt) {
  sync(false);
  runFor(1ms);
  EXPECT_EQ(delegate->host->networkError(), "Connect to Tailscale.");
  EXPECT_EQ(loggedFailures(), 0u);
}

TEST_F(TailnetSyncTest, ATransientFailureWithAccessIsRetriedOnceAfterTwoSeconds) {
  outcomes = {success(), failure("Tailscale is reconnecting...", true), success()};
  sync(true);
  runFor(1ms);
  sync(true);
  runFor(10ms);
  EXPECT_TRUE(delegate->host->access()) << "the retry is still waiting";
  runFor(2s);
  EXPECT_EQ(calls, (std::vector<double>{0, 0.001, 2.001}));
  EXPECT_TRUE(delegate->host->access());
  EXPECT_EQ(loggedFailures(), 0u);

  // Without access it fails at once and leaves the retries to the recovery schedule.
  outcomes = {failure("Tailscale is reconnecting...", true)};
  delegate->host->accessLost("Connect to Tailscale.");
  calls.clear();
  const double t = now();
  sync(true);
  runFor(4s);
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_EQ(delegate->host->networkError(), "Tailscale is reconnecting...");
  runFor(2s);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_DOUBLE_EQ(calls[1] - t, 5) << "the recovery retries 5 s after the failure";
}

TEST_F(TailnetSyncTest, ConcurrentRequestsShareOneSetUp) {
  outcomes = {Outcome{"https://mk.tail.ts.net:7443", {}, 3s}};
  bool a = false, b = false;
  sync(true, &a);
  runFor(1s);
  sync(false, &b);
  runFor(5s);
  EXPECT_TRUE(a && b);
  EXPECT_EQ(calls.size(), 1u);
}

TEST_F(TailnetSyncTest, PathReportsAndWakeScheduleSyncs) {
  outcomes = {success()};
  // The first report counts as a change: satisfied without access syncs 1 s later.
  delegate->handleNetworkPathStatus(sys::NetworkPathStatus::satisfied);
  runFor(999ms);
  EXPECT_TRUE(calls.empty());
  runFor(2ms);
  EXPECT_EQ(calls.size(), 1u);
  ASSERT_TRUE(delegate->host->access());

  // The same status again, an unsatisfied one, and satisfied while access exists: nothing.
  delegate->handleNetworkPathStatus(sys::NetworkPathStatus::satisfied);
  delegate->handleNetworkPathStatus(sys::NetworkPathStatus::unsatisfied);
  runFor(10s);
  delegate->handleNetworkPathStatus(sys::NetworkPathStatus::satisfied);
  runFor(10s);
  EXPECT_EQ(calls.size(), 1u);

  // A wake syncs 2 s later even with access.
  const double t = now();
  delegate->handleWakeNotification();
  runFor(5s);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_DOUBLE_EQ(calls[1] - t, 2);
}

TEST_F(TailnetSyncTest, TerminationCancelsTheRunningSyncWithoutClearingAccess) {
  outcomes = {success(), Outcome{std::nullopt, TSAccess::AccessError("Connect to Tailscale.", false), 10s}};
  sync(true);
  runFor(1ms);
  ASSERT_TRUE(delegate->host->access());
  delegate->handleWakeNotification();
  runFor(3s);  // the wake's sync is running
  ASSERT_EQ(calls.size(), 2u);
  delegate->applicationWillTerminate();
  runFor(60s);
  EXPECT_TRUE(delegate->host->access()) << "a cancelled sync keeps a working access";
  EXPECT_EQ(origin(), "https://mk.tail.ts.net:7443");
  EXPECT_FALSE(delegate->host->networkError());
  EXPECT_EQ(loggedFailures(), 0u);

  delegate->handleWakeNotification();
  delegate->handleNetworkPathStatus(sys::NetworkPathStatus::satisfied);
  bool done = false;
  sync(true, &done);
  runFor(60s);
  EXPECT_TRUE(done);
  EXPECT_EQ(calls.size(), 2u);
}
