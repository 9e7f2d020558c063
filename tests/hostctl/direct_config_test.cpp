/*
 * Checks how the host changes, stores, loads and publishes its Direct Network configuration. An
 * update goes through the host to a listener hook and then to the settings file, and the tests
 * compare four views of the result: the returned configuration, the one the host holds, the file,
 * and the calls the hook recorded. Failures are injected at the listener or at the file write to
 * show that the host falls back to its earlier configuration. The hook is looked up at call time,
 * so it can be installed after the host is built.
 */
#include <set>

#include "hostctl_fixture.h"
#include "sys/settings_store.h"
#include "net/direct_network.h"
#include "sys/errors.h"
#include "sys/log.h"

using namespace mk;
using namespace mk::test;
using nlohmann::json;

namespace {

struct DirectConfigTest : ControllerFixture {
  std::vector<DirectNetworkConfig> listenerCalls;
  // When set, the hooked listener throws this text after recording the call, so a failed attempt
  // still appears in listenerCalls.
  std::optional<std::string> failListenerWith;

  void hookListener() {
    directListener = [this](DirectNetworkConfig c) -> asio::awaitable<void> {
      listenerCalls.push_back(c);
      if (failListenerWith) throw std::runtime_error(*failListenerWith);
      co_return;
    };
  }
  // Parses the file anew at each call, so it shows what reached the disk and not what the host
  // holds in memory.
  json stored() { return json::parse(readFile(settingsPath()))["directNetwork"]; }
  // An empty optional leaves that setting as it is. A refusal or a listener failure comes out of
  // this call as an exception.
  DirectNetworkConfig update(std::optional<bool> enabled, std::optional<uint16_t> port, bool rotate) {
    return run(host->updateDirect(enabled, port, rotate));
  }
};

}  // namespace

TEST_F(DirectConfigTest, PortRuleOnChanges) {
  makeHost();
  struct Case {
    int port;
    bool ok;
  } cases[] = {{1024, true}, {65535, true}, {1023, false}, {7443, false}, {17581, false}};
  // The rows share one host and their order matters: the two accepted ports come first, so 65535
  // is the port that must still be there after each refusal. No listener is hooked, so an accepted
  // change is simply stored.
  for (auto c : cases) {
    try {
      auto got = update(true, static_cast<uint16_t>(c.port), false);
      EXPECT_TRUE(c.ok) << c.port;
      EXPECT_EQ(got.port, c.port);
    } catch (const PlatformError& e) {
      EXPECT_FALSE(c.ok) << c.port;
      EXPECT_EQ(e.status(), 400);
      EXPECT_STREQ(e.what(), "Direct port must be between 1024 and 65535 (excluding 7443 and 17581).");
      EXPECT_EQ(host->directConfig().port, 65535) << "a refused port changes nothing";
    }
  }
}

TEST_F(DirectConfigTest, TokenLifecycleAndStoredForm) {
  // Written before the host exists and without a directNetwork member, so the host starts from the
  // defaults. The three foreign members are there to show later that rewriting the file keeps
  // them.
  writeFile(settingsPath(), R"({"wolPeers": {"n1": {"name": "A"}}, "virtualDisplay": {"width": 1}, "other": [1]})");
  makeHost();
  hookListener();
  EXPECT_EQ(host->directConfig(), (DirectNetworkConfig{false, 7444, ""}));

  auto on = update(true, 9000, false);
  EXPECT_TRUE(on.enabled);
  EXPECT_EQ(on.token.size(), 32u) << "enabling with an empty token makes one";
  EXPECT_TRUE(host->directListening());
  EXPECT_EQ(stored(), (json{{"enabled", true}, {"port", 9000}, {"token", on.token}}));

  auto off = update(false, std::nullopt, false);
  EXPECT_EQ(off.token, on.token) << "disabling keeps the token";
  EXPECT_FALSE(host->directListening());

  auto rotated = update(std::nullopt, std::nullopt, true);
  EXPECT_NE(rotated.token, on.token) << "rotating makes a new token, also while disabled";
  EXPECT_FALSE(rotated.enabled);

  json all = json::parse(readFile(settingsPath()));
  EXPECT_EQ(all["wolPeers"], (json{{"n1", {{"name", "A"}}}}));
  EXPECT_EQ(all["virtualDisplay"], (json{{"width", 1}}));
  EXPECT_EQ(all["other"], json::array({1}));
  // The mask drops bits such as setuid or sticky, leaving a comparison with mode 0600: the file
  // holds the token, so group and others get no access.
  EXPECT_EQ(std::filesystem::status(settingsPath()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // One call for each of the three updates. Disabling goes through the listener too, and so does a
  // rotation made while access is off.
  EXPECT_EQ(listenerCalls.size(), 3u);
}

TEST_F(DirectConfigTest, DirectSessionsCloseOnlyWhenAccessEndsOrTokenChanges) {
  makeHost();
  hookListener();
  auto first = update(true, 9000, false);
  struct Case {
    const char* what;
    std::optional<bool> enabled;
    std::optional<uint16_t> port;
    bool rotate;
    bool directKept;
  } cases[] = {
      {"same token again", true, std::nullopt, false, true},
      {"port change only", std::nullopt, 9001, false, true},
      {"rotation", std::nullopt, std::nullopt, true, false},
      {"disable", false, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    // The rows share one host, so a row that turned access off would otherwise leave the next one
    // starting from a disabled state.
    if (!host->directConfig().enabled) update(true, std::nullopt, false);
    // Refilled for each row, after any enabling above, so that only the update under test can
    // remove a session. "d" came through the Direct Network and "t" did not, so "t" has to survive
    // every row.
    media->sessions = {{"d", true, {}}, {"t", false, {"100.1.1.1"}}};
    update(c.enabled, c.port, c.rotate);
    std::set<std::string> ids;
    for (auto& s : media->sessions) ids.insert(s.id);
    EXPECT_TRUE(ids.count("t")) << c.what;
    EXPECT_EQ(ids.count("d") == 1, c.directKept) << c.what;
  }
  (void)first;
}

TEST_F(DirectConfigTest, ListenerFailureChangesNothingButTheError) {
  makeHost();
  hookListener();
  auto before = update(true, 9000, false);
  // The whole text is kept, so the later comparison catches any rewrite of the file, even one that
  // would parse to the same values.
  std::string fileBefore = readFile(settingsPath());
  failListenerWith = "Address already in use.";
  EXPECT_THROW(update(true, 9100, false), std::runtime_error);
  EXPECT_EQ(host->directConfig(), before);
  EXPECT_TRUE(host->directListening());
  EXPECT_EQ(host->directError(), "Address already in use.");
  EXPECT_EQ(readFile(settingsPath()), fileBefore);
  failListenerWith.reset();
  update(true, 9100, false);
  EXPECT_FALSE(host->directError()) << "the next success clears the error";
}

TEST_F(DirectConfigTest, WriteFailurePutsTheListenerBack) {
  // The settings "folder" is a regular file, so the write cannot succeed.
  writeFile(dir.path() / "blocker", "x");
  // The options are filled by hand because makeHost would use the writable settings path. The
  // environment variable is pointed at the same blocked path for the length of this test.
  ScopedEnv env("MARROWKITE_SETTINGS_PATH", (dir.path() / "blocker" / "settings.json").c_str());
  HostControllerOptions o;
  o.clock = &clock;
  o.settingsFile = dir.path() / "blocker" / "settings.json";
  o.updater = &updater;
  o.executor = ctx.get_executor();
  o.directListener = forwardToDirectListener();
  host = HostController::create(o);
  hookListener();
  // The listener is switched before the file is written. The failing write therefore comes after a
  // first call with access enabled, and a second call has to undo it.
  EXPECT_ANY_THROW(update(true, 9000, false));
  ASSERT_EQ(listenerCalls.size(), 2u);
  EXPECT_TRUE(listenerCalls[0].enabled);
  EXPECT_FALSE(listenerCalls[1].enabled) << "the listener returns to the stored configuration";
  EXPECT_FALSE(host->directConfig().enabled);
  EXPECT_FALSE(host->directListening());
  EXPECT_TRUE(host->directError());
}

TEST_F(DirectConfigTest, OverlappingUpdatesRunInArrivalOrder) {
  makeHost();
  // Each listener call parks on a gate of its own, which holds its update open until the test
  // resumes it. The number of gates thus tells how many updates have got as far as the listener.
  std::vector<std::shared_ptr<OnceSlot<bool>>> gates;
  std::vector<DirectNetworkConfig> seen;
  directListener = [&](DirectNetworkConfig c) -> asio::awaitable<void> {
    seen.push_back(c);
    auto gate = OnceSlot<bool>::make();
    gates.push_back(gate);
    co_await gate->wait();
  };
  std::vector<DirectNetworkConfig> results;
  auto start = [&](std::optional<bool> e, std::optional<uint16_t> p, bool r) {
    // Failed updates are left out, so three entries at the end also prove that none of them threw.
    // The entries stand in order of completion.
    asio::co_spawn(ctx, host->updateDirect(e, p, r), [&](std::exception_ptr ex, DirectNetworkConfig c) {
      if (!ex) results.push_back(c);
    });
  };
  start(true, 9001, false);
  start(std::nullopt, 9002, false);
  start(std::nullopt, std::nullopt, true);
  // Each poll runs until everything waits again. The first brings update one to its gate; the next
  // finishes it and lets update two in, and so on. If updates overlapped, the first poll would
  // already leave three gates instead of one.
  for (int step = 0; step < 3; ++step) {
    ctx.restart();
    ctx.poll();
    ASSERT_EQ(gates.size(), static_cast<size_t>(step + 1)) << "only one update owns the turn";
    gates.back()->resume(true);
  }
  // The last gate was opened inside the loop, so one more poll is needed for the third update to
  // finish.
  ctx.restart();
  ctx.poll();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].port, 9001);
  EXPECT_EQ(results[1].port, 9002);
  EXPECT_EQ(results[1].token, results[0].token);
  EXPECT_EQ(results[2].port, 9002) << "the third sees the port left by the second";
  EXPECT_NE(results[2].token, results[1].token);
}

TEST_F(DirectConfigTest, LoadingAppliesStrictReadingAndThePortRule) {
  // A value of the wrong kind or range discards the whole member, token included, and gives the
  // defaults. Port 0 is the exception: it becomes 7444 and the rest is kept. A forbidden port
  // stays visible with its token, but access is turned off.
  struct Case {
    const char* member;
    DirectNetworkConfig want;
    // True when the file asked for access on a forbidden port: port 80 with enabled true sets it,
    // while port 80 with enabled false has nothing to refuse.
    bool refused;
  } cases[] = {
      {R"({"enabled": true, "port": 8080, "token": "t"})", {true, 8080, "t"}, false},
      {R"({"enabled": true, "port": 0, "token": ""})", {true, 7444, ""}, false},
      {R"({"enabled": true, "port": 8080.5, "token": "t"})", {false, 7444, ""}, false},
      {R"({"enabled": true, "port": true, "token": "t"})", {false, 7444, ""}, false},
      {R"({"enabled": 1, "port": 8080, "token": "t"})", {false, 7444, ""}, false},
      {R"({"enabled": true, "port": 70000, "token": "t"})", {false, 7444, ""}, false},
      {R"({"enabled": true, "port": 1e300, "token": "t"})", {false, 7444, ""}, false},
      // A hand-edited file must not open the listener on a forbidden port.
      {R"({"enabled": true, "port": 17581, "token": "t"})", {false, 17581, "t"}, true},
      {R"({"enabled": true, "port": 80, "token": "t"})", {false, 80, "t"}, true},
      {R"({"enabled": false, "port": 80, "token": "t"})", {false, 80, "t"}, false},
  };
  for (const auto& c : cases) {
    writeFile(settingsPath(), std::string(R"({"directNetwork": )") + c.member + "}");
    bool refused = false;
    EXPECT_EQ(loadDirectConfig(settingsPath(), &refused), c.want) << c.member;
    EXPECT_EQ(refused, c.refused) << c.member;
  }
  // Valid JSON whose root is not an object also gives the defaults, without an exception.
  writeFile(settingsPath(), "[1,2]");
  EXPECT_EQ(loadDirectConfig(settingsPath()), DirectNetworkConfig{});
}

TEST_F(DirectConfigTest, RestoreFromHandEditedFileRefusesForbiddenPort) {
  writeFile(settingsPath(), R"({"directNetwork": {"enabled": true, "port": 7443, "token": "abc"}})");
  makeHost();
  hookListener();
  EXPECT_FALSE(host->directConfig().enabled);
  EXPECT_TRUE(host->directError());
  // The update names no port, so the rule is applied to the 7443 kept from the file. Enabling
  // alone cannot get round it.
  EXPECT_THROW(update(true, std::nullopt, false), PlatformError);
  EXPECT_TRUE(listenerCalls.empty()) << "the listener is never asked to open on 7443";
}

TEST_F(DirectConfigTest, StateDocumentShowsSecretsOnlyWhenAsked) {
  makeHost();
  json closed = host->directStateJSON(true);
  EXPECT_FALSE(closed.contains("token")) << "no token yet";
  EXPECT_FALSE(closed.contains("urls"));
  auto c = update(true, 9000, false);
  json pub = host->directStateJSON(false);
  EXPECT_FALSE(pub.contains("token"));
  EXPECT_FALSE(pub.contains("urls"));
  // A shareUrl carries the token in its query, so it counts as a secret just like token and urls.
  for (auto& a : pub["addresses"]) EXPECT_FALSE(a.contains("shareUrl"));
  EXPECT_EQ(pub["addresses"][0], (json{{"interface", "eth0"},
                                       {"address", "192.168.1.20"},
                                       {"label", "LAN \u00b7 192.168.1.20"},
                                       {"url", "http://192.168.1.20:9000"}}));
  json priv = host->directStateJSON(true);
  EXPECT_EQ(priv["token"], c.token);
  EXPECT_EQ(priv["urls"], (json{"http://192.168.1.20:9000/?token=" + c.token,
                                "http://100.101.1.2:9000/?token=" + c.token}));
  EXPECT_EQ(priv["addresses"][1]["shareUrl"], "http://100.101.1.2:9000/?token=" + c.token);
  EXPECT_EQ(priv["enabled"], true);
  EXPECT_EQ(priv["listening"], true);
  // The interfaces are asked for again at each call. With none left, addresses is still present as
  // an empty array.
  directInterfaceList.clear();
  EXPECT_EQ(host->directStateJSON(true)["addresses"], json::array());
}

namespace {
void collect(const std::string& line, void* user) { static_cast<std::vector<std::string>*>(user)->push_back(line); }
}  // namespace

TEST_F(DirectConfigTest, TokenNeverReachesTheLog) {
  std::vector<std::string> lines;
  // The sink gets a bare pointer to this local vector, so it must be taken out again before the
  // vector goes away.
  setLogSink(collect, &lines);
  makeHost();
  hookListener();
  auto c = update(true, 9000, false);
  // A failing rotation makes the captured lines cover the error path as well as the successful
  // update.
  failListenerWith = "bind failed";
  EXPECT_ANY_THROW(update(std::nullopt, std::nullopt, true));
  setLogSink(nullptr, nullptr);
  for (auto& l : lines) EXPECT_EQ(l.find(c.token), std::string::npos) << l;
}
