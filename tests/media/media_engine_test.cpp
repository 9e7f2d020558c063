// The session registry in virtual time: the display-sleep hold and the count callback follow the sessions,
// display changes coalesce into one capture restart 0.3 s after the last, restarts skip sessions that are not
// theirs to restart, and each session's operations run one at a time in order.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "media/media_engine.h"
#include "sys/errors.h"
#include "test_support.h"

namespace {

using namespace mk;
constexpr int64_t kMs = 1'000'000;

struct FakePower : DisplaySleepControl {
  std::vector<std::string> calls;
  bool refuse = false;
  void declareUserActivity() override { calls.push_back("activity"); }
  bool preventDisplaySleep(const std::string& reason) override {
    calls.push_back("prevent " + reason);
    return !refuse;
  }
  void allowDisplaySleep() override { calls.push_back("allow"); }
};

struct FakeSession : EngineSession {
  explicit FakeSession(Executor ex, std::vector<std::string>& log, std::string name)
      : EngineSession(std::move(ex)), log(log), name(std::move(name)) {}
  std::vector<std::string>& log;
  std::string name;
  bool closed = false, prepared = true, failRestart = false, connected = false;
  int closes = 0;
  bool isClosed() const override { return closed; }
  bool isConnected() const override { return connected; }
  bool hasPrepareTask() const override { return prepared; }
  asio::awaitable<void> awaitPrepared() override { co_return; }
  asio::awaitable<void> restartCapture() override {
    log.push_back("restart " + name);
    if (failRestart) throw std::runtime_error("no display");
    co_return;
  }
  void close() override {
    closed = true;
    ++closes;
  }
};

struct Fixture {
  asio::io_context ctx;
  VirtualClock clock;
  FakePower power;
  std::vector<std::string> log;
  std::vector<size_t> counts;
  int allClosed = 0;
  std::shared_ptr<MediaEngine> engine = MediaEngine::create(ctx.get_executor(), clock, &power);
  Fixture() {
    engine->onSessionCountChanged = [this](size_t n) { counts.push_back(n); };
    engine->onAllSessionsClosed = [this] { ++allClosed; };
  }
  ~Fixture() {
    // Leave the process-wide hold as found.
    for (auto id : ids) engine->removeSession(id);
  }
  std::vector<std::string> ids;
  std::shared_ptr<FakeSession> add(const std::string& name, std::optional<std::string> client = std::nullopt) {
    auto s = std::make_shared<FakeSession>(ctx.get_executor(), log, name);
    ids.push_back(name);
    engine->registerSession(name, s, std::move(client));
    engine->sessionCountDidChange();
    return s;
  }
  int64_t now() const { return int64_t(clock.nowNs()); }
  void advanceTo(int64_t t) {
    for (;;) {
      ctx.restart();
      ctx.poll();
      const uint64_t next = clock.nextDeadlineNs();
      if (next == 0 || int64_t(next) > t) break;
      clock.advance(Nanos(int64_t(next) - now()));
    }
    if (t > now()) clock.advance(Nanos(t - now()));
    ctx.restart();
    ctx.poll();
  }
  void advanceBy(int64_t d) { advanceTo(now() + d); }
};

TEST(MediaEngine, DisplayChangeFlagsThatRestartTheCapture) {
  struct Case {
    uint32_t flags;
    bool restarts;
  };
  const Case cases[] = {{0x10, true},  {0x20, true},  {0x100, true}, {0x200, true}, {0x400, true},
                        {0x800, true}, {0x11, false}, {0x8, false},  {0x2, false},  {0x4, false},
                        {0x1000, false}, {0x0, false}, {0x18, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    Fixture f;
    f.add("A");
    f.engine->handleDisplayReconfiguration(c.flags);
    f.advanceBy(1'000 * kMs);
    EXPECT_EQ(f.log, c.restarts ? std::vector<std::string>{"restart A"} : std::vector<std::string>{});
  }
}

TEST(MediaEngine, BurstOfChangesGivesOneRestartAfterTheLast) {
  Fixture f;
  f.add("A");
  const int64_t t0 = f.now();
  f.engine->handleDisplayReconfiguration(0x10);
  f.advanceBy(100 * kMs);
  f.engine->handleDisplayReconfiguration(0x400);
  f.advanceBy(100 * kMs);
  f.engine->handleDisplayReconfiguration(0x800);
  f.advanceTo(t0 + 500 * kMs - 1);
  EXPECT_TRUE(f.log.empty());
  f.advanceTo(t0 + 500 * kMs);
  EXPECT_EQ(f.log, std::vector<std::string>{"restart A"});
  f.advanceBy(2'000 * kMs);
  EXPECT_EQ(f.log.size(), 1u);
}

TEST(MediaEngine, RestartVisitsOnlyLiveRegisteredPreparedSessions) {
  Fixture f;
  auto a = f.add("A");
  auto b = f.add("B");
  auto c = f.add("C");
  auto d = f.add("D");
  auto e = f.add("E");
  b->closed = true;
  c->prepared = false;
  a->failRestart = true;  // does not stop the others
  f.engine->scheduleCaptureRestart();
  // D is replaced under its id before the restart runs: the snapshot's D is not the registered one.
  auto d2 = std::make_shared<FakeSession>(f.ctx.get_executor(), f.log, "D2");
  f.engine->registerSession("D", d2);
  f.advanceBy(1'000 * kMs);
  EXPECT_EQ(f.log, (std::vector<std::string>{"restart A", "restart D2", "restart E"}));
}

TEST(MediaEngine, HoldAndCountFollowTheSessions) {
  Fixture f;
  auto a = f.add("A");
  EXPECT_EQ(f.power.calls, (std::vector<std::string>{"activity", "prevent Active Marrowkite remote desktop session"}));
  EXPECT_TRUE(f.engine->observingDisplays());
  f.add("B");
  EXPECT_EQ(f.power.calls.size(), 3u) << "one hold for all sessions; activity declared again";
  f.engine->removeSession("A");
  EXPECT_EQ(a->closes, 1);
  EXPECT_EQ(f.allClosed, 0);
  // A restart pending when the last session goes is cancelled, and the hold is given back.
  f.engine->scheduleCaptureRestart();
  f.engine->removeSession("B");
  EXPECT_EQ(f.allClosed, 1);
  EXPECT_EQ(f.power.calls.back(), "allow");
  EXPECT_FALSE(f.engine->observingDisplays());
  f.advanceBy(1'000 * kMs);
  EXPECT_TRUE(f.log.empty());
  // An unknown id still reports the count, but nothing closed.
  f.engine->removeSession("nobody");
  EXPECT_EQ(f.counts, (std::vector<size_t>{1, 2, 1, 0, 0}));
  EXPECT_EQ(f.allClosed, 1);
  // A new session takes everything anew; a refused hold is tried again at the next change.
  f.power.refuse = true;
  f.add("C");
  f.power.refuse = false;
  f.add("D");
  EXPECT_EQ(std::count(f.power.calls.begin(), f.power.calls.end(), "prevent Active Marrowkite remote desktop session"), 3);
  f.engine->removeSession("C");
  f.engine->removeSession("D");
  EXPECT_EQ(f.power.calls.back(), "allow");
  // Restarts with no sessions do nothing.
  f.engine->scheduleCaptureRestart();
  f.advanceBy(1'000 * kMs);
  EXPECT_TRUE(f.log.empty());
}

// Whether a new session from `client` is let in; a refusal must be the 429 with its sentence.
bool admits(MediaEngine& engine, const std::optional<std::string>& client) {
  try {
    engine.admitStartingSession(client);
    return true;
  } catch (const PlatformError& e) {
    EXPECT_EQ(e.status(), 429);
    EXPECT_STREQ(e.what(), "Too many sessions are starting. Try again shortly.");
    return false;
  }
}

TEST(MediaEngine, SessionsStillConnectingAreBoundedPerClientAndInAll) {
  Fixture f;
  std::vector<std::shared_ptr<FakeSession>> a;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(admits(*f.engine, "10.0.0.1")) << i;
    a.push_back(f.add("A" + std::to_string(i), "10.0.0.1"));
  }
  EXPECT_FALSE(admits(*f.engine, "10.0.0.1")) << "a fifth from one client";
  EXPECT_TRUE(admits(*f.engine, "10.0.0.2"));
  EXPECT_TRUE(admits(*f.engine, std::nullopt)) << "this machine is a client of its own";

  // Connected and closed sessions do not count.
  a[0]->connected = true;
  EXPECT_TRUE(admits(*f.engine, "10.0.0.1"));
  a[0]->connected = false;
  a[1]->closed = true;
  EXPECT_TRUE(admits(*f.engine, "10.0.0.1"));
  a[1]->closed = false;

  // Sixteen connecting in all, from four clients: the next one waits whoever asks.
  for (const char* client : {"10.0.0.2", "10.0.0.3", "10.0.0.4"})
    for (int i = 0; i < 4; ++i) f.add(std::string(client) + "#" + std::to_string(i), client);
  EXPECT_FALSE(admits(*f.engine, "10.0.0.9")) << "the 17th";
  EXPECT_FALSE(admits(*f.engine, std::nullopt));
  a[2]->connected = true;
  EXPECT_TRUE(admits(*f.engine, "10.0.0.9")) << "a connected session made room";
  a[2]->connected = false;
  // A removed session leaves the count with its client.
  f.engine->removeSession("A3");
  EXPECT_TRUE(admits(*f.engine, "10.0.0.9"));
  EXPECT_TRUE(admits(*f.engine, "10.0.0.1"));
}

TEST(MediaEngine, LastSessionErrorIsRecordedAndClearedByAStart) {
  Fixture f;
  EXPECT_FALSE(f.engine->lastSessionError());
  f.engine->sessionDidFail("No hardware video encoder is available on this machine.");
  EXPECT_EQ(f.engine->lastSessionError(), "No hardware video encoder is available on this machine.");
  f.engine->sessionDidStart();
  EXPECT_FALSE(f.engine->lastSessionError());
}

TEST(SerialChain, OperationsRunOneAtATimeInOrder) {
  asio::io_context ctx;
  VirtualClock clock;
  SerialChain chain(ctx.get_executor());
  std::vector<std::string> events;
  std::vector<std::string> results;
  auto op = [&](std::string name, int64_t ms, bool fail) -> std::function<asio::awaitable<int>()> {
    return [&, name, ms, fail]() -> asio::awaitable<int> {
      events.push_back("begin " + name);
      co_await clock.sleep(Nanos(ms * kMs));
      events.push_back("end " + name);
      if (fail) throw std::runtime_error(name + " failed");
      co_return int(ms);
    };
  };
  auto caller = [&](std::string name, int64_t ms, bool fail) -> asio::awaitable<void> {
    try {
      auto step = op(name, ms, fail);
      const int v = co_await chain.run<int>(std::move(step));
      results.push_back(name + "=" + std::to_string(v));
    } catch (const std::exception& e) {
      results.push_back(e.what());
    }
  };
  // The first takes longest; the second fails; the third must still run, after both.
  asio::co_spawn(ctx, caller("a", 300, false), asio::detached);
  asio::co_spawn(ctx, caller("b", 10, true), asio::detached);
  asio::co_spawn(ctx, caller("c", 20, false), asio::detached);
  bool voidRan = false;
  asio::co_spawn(ctx, chain.run<void>([&]() -> asio::awaitable<void> {
    voidRan = true;
    co_return;
  }), asio::detached);
  ASSERT_TRUE(mk::test::runVirtual(ctx, clock, [&] { return results.size() == 3 && voidRan; }));
  EXPECT_EQ(events, (std::vector<std::string>{"begin a", "end a", "begin b", "end b", "begin c", "end c"}));
  EXPECT_EQ(results, (std::vector<std::string>{"a=300", "b failed", "c=20"}));
}

TEST(MediaEngine, SessionIdsAreUpperCaseUuids) {
  std::set<std::string> seen;
  const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  for (int i = 0; i < 50; ++i) {
    const auto id = newSessionId();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
