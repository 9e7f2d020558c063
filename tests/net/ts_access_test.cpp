// Tailscale access against a fake `tailscale` script: finding the tool, running it, the status checks, the
// serve route and viewer identification.
#include <gtest/gtest.h>
#include <signal.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <fstream>
#include <thread>

#include "fake_tailscale.h"
#include "net/ts_access.h"
#include "sys/errors.h"
#include "sys/runtime.h"
#include "test_process.h"
#include "test_support.h"

using namespace mk;
using nlohmann::json;
using test::FakeTailscale;

namespace {

// Checks the Tailscale access code by letting it run a fake script instead of the real tool, so no
// daemon is involved. A test sets the script's output, error text, exit code or delay for a
// subcommand, calls the code with a TailscaleCLI that leads to such scripts alone, and compares
// either the result or the error, which failureOf turns into a comparable value. The script's
// settings and its record of calls last for the whole test, so a later step inherits what an
// earlier one set and call counts add up.
struct TSAccessTest : ::testing::Test {
  test::TempDir dir;
  FakeTailscale fake{dir / "bin"};
  TailscaleCLI cli;

  void SetUp() override {
    // The search path holds the fake's directory alone and the list of fixed locations is empty,
    // so a Tailscale installed on the machine that runs the tests is not picked up in its place.
    cli.searchPath = fake.dir().string();
    cli.fixedPaths = std::vector<std::string>{};
  }

  // The error a call throws: its message and, for AccessError, the retry flag; for PlatformError the status.
  struct Failure {
    std::string message;
    // One of these two is filled, depending on which error type was caught. Comparing a whole
    // Failure therefore compares the type as well: an AccessError does not equal a PlatformError
    // that carries the same message.
    std::optional<bool> retry;
    std::optional<int> status;
    bool operator==(const Failure&) const = default;
  };
  // An empty result means that f returned normally, so comparing with std::nullopt asserts that
  // nothing was thrown. An exception of another type passes through and fails the test, so it
  // cannot be taken for an expected failure.
  template <typename F>
  std::optional<Failure> failureOf(F f) {
    try {
      f();
    } catch (const TSAccess::AccessError& e) {
      return Failure{e.what(), e.retry(), std::nullopt};
    } catch (const PlatformError& e) {
      return Failure{e.what(), std::nullopt, e.status()};
    }
    return std::nullopt;
  }
  static Failure access(std::string m, bool retry) { return {std::move(m), retry, std::nullopt}; }
  static Failure platform(std::string m, int status) { return {std::move(m), std::nullopt, status}; }
};

const std::string kCertMessage =
    "Enable MagicDNS and HTTPS Certificates in your Tailscale Admin Console (https://login.tailscale.com/admin/dns).";

}  // namespace

// The fake at the end of the fixed paths would work too, but it stands behind the second tool.
// Picking the second one shows that the search stops at the first candidate that answers.
TEST_F(TSAccessTest, ToolIsTheFirstCandidateThatAnswersVersion) {
  test::TempDir other;
  // Not executable, then executable but failing "--version": both skipped.
  std::ofstream(other / "plain") << "#!/bin/sh\nexit 0\n";
  FakeTailscale broken(other / "broken");
  broken.exitCode("version", 1);
  FakeTailscale second(other / "second");
  // None of these three entries gives a usable tool: a directory that does not exist, a relative
  // one, and one whose script exits with 1 when asked for its version. The search has to go on to
  // the fixed paths.
  cli.searchPath = (other / "missing").string() + ":relative/dir:" + broken.dir().string();
  cli.fixedPaths = std::vector<std::string>{(other / "plain").string(), second.tool().string(), fake.tool().string()};
  EXPECT_EQ(TSAccess::tailscalePath(cli), second.tool().string());
  // One recorded call proves that the broken tool was found and turned down for its exit code, not
  // overlooked.
  EXPECT_EQ(broken.count("--version"), 1u);

  // The search path comes before the fixed paths.
  cli.searchPath = fake.dir().string();
  EXPECT_EQ(TSAccess::tailscalePath(cli), fake.tool().string());

  // Two unusable fixed paths and an empty search path leave no candidate. That is an AccessError
  // with retry false, unlike the failures of a tool that was found and run.
  cli.searchPath = "";
  cli.fixedPaths = std::vector<std::string>{(other / "plain").string(), broken.tool().string()};
  EXPECT_EQ(failureOf([&] { TSAccess::tailscalePath(cli); }), access("Connect Tailscale to continue.", false));
}

// On success standard output comes back unchanged, with its final newline, and the error text is
// dropped. On failure the message is the error text followed directly by the output, with white
// space trimmed at both ends: "\n  err\n" and "out  \n" join to "\n  err\nout  \n" and become
// "err\nout". If nothing is left, the exit code is named instead. A byte that is not valid UTF-8,
// here 0xff, turns into the replacement character.
TEST_F(TSAccessTest, RunGivesOutputOrTheToolsErrorText) {
  const std::string path = fake.tool().string();
  struct Case {
    std::string out, err;
    int code;
    std::optional<std::string> result;  // standard output on success
    std::optional<Failure> failure;
  } cases[] = {
      {"{\"a\":1}\n", "noise", 0, "{\"a\":1}\n", std::nullopt},
      {"  only output\n", "", 3, std::nullopt, access("only output", true)},
      {"", "", 3, std::nullopt, access("Tailscale exited with code 3.", true)},
      {"out  \n", "\n  err\n", 1, std::nullopt, access("err\nout", true)},
      {"bad \xff byte", "", 2, std::nullopt, access("bad \xef\xbf\xbd byte", true)},
  };
  // The same script serves all rows, so output, error text and exit code are written anew in each
  // round. Leaving one out would let the previous row's value leak into the next.
  for (const auto& c : cases) {
    fake.out("status", c.out);
    fake.err("status", c.err);
    fake.exitCode("status", c.code);
    // Assigned only if run returns. When it throws, this stays empty and matches the empty result
    // of the failure rows.
    std::optional<std::string> got;
    auto f = failureOf([&] { got = TSAccess::run(cli, path, {"status", "--json"}); });
    EXPECT_EQ(f, c.failure) << c.out;
    EXPECT_EQ(got, c.result) << c.out;
  }
  // The tool sees TERM=dumb and reads the null device.
  EXPECT_EQ(fake.read("env"), "TERM=dumb\nstdin=/dev/null\n");
  EXPECT_EQ(fake.calls().back(), (std::vector<std::string>{"status", "--json"}));
}

// Each stream carries 1 << 20 = 1048576 bytes, far more than a Linux pipe holds by default
// (65536). The script therefore blocks in its writes until the reader empties the pipe, and the
// call can finish only if both pipes are drained while the tool runs.
TEST_F(TSAccessTest, LargeOutputOnBothStreamsNeitherBlocksNorLosesBytes) {
  // Standard error is written first: a runner that read standard output to its end first would hang.
  std::string out(1 << 20, 'o'), err(1 << 20, 'e');
  // The last output byte and the first error byte differ from their neighbours, so a byte lost or
  // doubled where the two texts meet shows up in the comparison.
  out.back() = 'O';
  err.front() = 'E';
  fake.out("status", out);
  fake.err("status", err);
  EXPECT_EQ(TSAccess::run(cli, fake.tool().string(), {"status"}), out);
  fake.exitCode("status", 4);
  auto f = failureOf([&] { TSAccess::run(cli, fake.tool().string(), {"status"}); });
  ASSERT_TRUE(f);
  // The two streams are joined with no separator: the line break between them in the smaller cases
  // above came from the error text itself.
  EXPECT_EQ(f->message, err + out);
  EXPECT_EQ(f->retry, true);
}

TEST_F(TSAccessTest, SlowToolIsKilledAndReapedAfterItsTimeOut) {
  // The script would take 60 seconds and the limit is 300 milliseconds, so only the time-out can
  // end this call early.
  fake.delay("status", "60");
  cli.timeout = std::chrono::milliseconds(300);
  auto f = failureOf([&] { TSAccess::run(cli, fake.tool().string(), {"status", "--json"}); });
  EXPECT_EQ(f, access("Tailscale did not answer in time.", true));
  // The script leaves two process ids in files: its own and that of the sleeping child it started.
  // Signal 0 delivers nothing and just asks whether the process exists. A zombie still exists, so
  // the failing kill shows that the script was waited for as well as killed.
  const pid_t script = std::stoi(fake.read("status.pid"));
  const pid_t sleeper = std::stoi(fake.read("status.sleeper"));
  // The tool was reaped (it is gone, not a zombie of ours) and what it started was killed with it.
  EXPECT_NE(kill(script, 0), 0);
  // The sleeper is a child of the script, not of this process, so it cannot be waited for
  // directly. Its end is polled for, with 5 seconds of patience against the 60 it would otherwise
  // sleep.
  EXPECT_TRUE(test::waitUntil([&] { return test::processEnded(sleeper); }, std::chrono::seconds(5)));
}

TEST_F(TSAccessTest, StatusParsing) {
  EXPECT_EQ(failureOf([] { TSAccess::parseStatus("[]"); }), platform("Invalid JSON object.", 400));
  EXPECT_EQ(failureOf([] { TSAccess::parseStatus("not json"); }), platform("Invalid JSON object.", 400));
  // Text that is not a JSON object is a PlatformError with status 400. An object whose
  // BackendState is absent or not a string is well-formed JSON but not a status, and gives an
  // AccessError instead.
  EXPECT_EQ(failureOf([] { TSAccess::parseStatus("{}"); }), access("Unexpected Tailscale status output.", false));
  EXPECT_EQ(failureOf([] { TSAccess::parseStatus(R"({"BackendState": 1})"); }),
            access("Unexpected Tailscale status output.", false));

  json doc = FakeTailscale::runningStatus("mk.tail.ts.net.", {"100.64.0.1"});
  doc["Peer"] = {{"k1", {{"ID", "n1"}, {"DNSName", "a."}, {"OS", "macOS"}, {"Online", 1}}},  // a number: dropped
                 {"k2",
                  {{"ID", "n2"},
                   {"DNSName", "b.tail.ts.net."},
                   {"OS", "linux"},
                   {"Online", false},
                   {"Active", true},
                   {"TailscaleIPs", {"100.64.0.2", "fd7a::2"}},
                   {"CurAddr", " "},
                   {"Relay", "fra"},
                   {"LastSeen", "2024-05-01T10:20:30Z"}}},
                 {"k3", "not a node"},
                 {"k4", {{"ID", "n4"}, {"OS", "linux"}, {"Online", true}}}};  // no DNS name
  // A field of the wrong type counts as absent and does not make the whole status fail, as the
  // empty certDomains below shows.
  doc["CertDomains"] = "not a list";
  auto s = TSAccess::parseStatus(doc.dump());
  EXPECT_EQ(s.backendState, "Running");
  ASSERT_TRUE(s.selfNode);
  EXPECT_EQ(s.selfNode->remoteURL(), "https://mk.tail.ts.net:7443");
  ASSERT_TRUE(s.peerMap);
  // Of the four peers only k2 remains: k1 has a number for Online, k3 is no object and k4 lacks a
  // DNS name. A bad peer is dropped by itself and leaves the others usable.
  ASSERT_EQ(s.peerMap->size(), 1u);
  const auto& n2 = s.peerMap->at("k2");
  EXPECT_EQ(n2.id, "n2");
  EXPECT_EQ(n2.addresses, (std::vector<std::string>{"100.64.0.2", "fd7a::2"}));
  EXPECT_EQ(n2.active, true);
  // Parsing keeps the text as it came, so a blank address stays a single space and is not turned
  // into an absent value.
  EXPECT_EQ(n2.curAddr, " ");
  EXPECT_EQ(n2.relay, "fra");
  EXPECT_EQ(n2.lastSeen, "2024-05-01T10:20:30Z");
  EXPECT_FALSE(s.certDomains);

  TSAccess::Node n;
  struct {
    const char* dns;
    // Dots at both ends of the DNS name are removed before the scheme and port 7443 are added, so
    // ".mk." gives the host "mk". No URL results when nothing is left, or when the name holds
    // characters that would change the URL's meaning, such as a slash or an at sign.
    std::optional<std::string> url;
  } urls[] = {{"mk.tail.ts.net.", "https://mk.tail.ts.net:7443"},
              {".mk.", "https://mk:7443"},
              {"...", std::nullopt},
              {"", std::nullopt},
              {"evil.ts.net/path?", std::nullopt},
              {"user@host", std::nullopt}};
  for (const auto& u : urls) {
    n.dnsName = u.dns;
    EXPECT_EQ(n.remoteURL(), u.url) << u.dns;
  }
}

// Each row changes one thing in a status that otherwise passes, so the error can be put down to
// that change. The retry flag separates states that may pass by themselves (starting, offline)
// from those that need the user to act.
TEST_F(TSAccessTest, ServeChecksOfTheStatus) {
  auto base = [] { return FakeTailscale::runningStatus("mk.tail.ts.net.", {"100.64.0.1"}); };
  const auto needsName = access("A Tailscale address and DNS name are required for HTTPS.", false);
  struct Case {
    const char* what;
    std::function<void(json&)> edit;
    std::optional<Failure> failure;
  } cases[] = {
      {"starting", [](json& d) { d["BackendState"] = "Starting"; }, access("Tailscale is reconnecting...", true)},
      {"stopped", [](json& d) { d["BackendState"] = "Stopped"; }, access("Connect to Tailscale.", false)},
      {"case matters", [](json& d) { d["BackendState"] = "running"; }, access("Connect to Tailscale.", false)},
      {"no self", [](json& d) { d.erase("Self"); }, needsName},
      {"no addresses", [](json& d) { d["Self"].erase("TailscaleIPs"); }, needsName},
      {"empty addresses", [](json& d) { d["Self"]["TailscaleIPs"] = json::array(); }, needsName},
      {"dots only", [](json& d) { d["Self"]["DNSName"] = ".."; }, needsName},
      // Offline comes after the name checks: a Self without a name says so first.
      {"offline", [](json& d) { d["Self"]["Online"] = false; }, access("Tailscale is reconnecting...", true)},
      {"no certificates", [](json& d) { d.erase("CertDomains"); }, access(kCertMessage, false)},
      {"empty certificates", [](json& d) { d["CertDomains"] = json::array(); }, access(kCertMessage, false)},
      {"fine", [](json&) {}, std::nullopt},
  };
  for (const auto& c : cases) {
    json d = base();
    c.edit(d);
    EXPECT_EQ(failureOf([&] { TSAccess::validateForServe(d.dump()); }), c.failure) << c.what;
  }
  json d = base();
  // The peer "a" has no addresses and is still counted below: validation asks for addresses of
  // this computer, not of its peers.
  d["Peer"] = {{"b", FakeTailscale::node("n2", "b.", {"100.64.0.2"})}, {"a", FakeTailscale::node("n1", "a.", {})}};
  auto v = TSAccess::validateForServe(d.dump());
  EXPECT_EQ(v.url, "https://mk.tail.ts.net:7443");
  EXPECT_EQ(v.host, "mk.tail.ts.net");
  EXPECT_EQ(v.addresses, (std::vector<std::string>{"100.64.0.1"}));
  ASSERT_EQ(v.peerNodes.size(), 2u);

  // Peer listing needs only a running backend: an offline Self still lists.
  d["Self"]["Online"] = false;
  // Changing the JSON here has no effect on the script until it is handed over again.
  fake.status(d);
  EXPECT_EQ(TSAccess::peers(cli).size(), 2u);
  d["BackendState"] = "NeedsLogin";
  fake.status(d);
  EXPECT_EQ(failureOf([&] { TSAccess::peers(cli); }), access("Connect to Tailscale.", false));
}

TEST_F(TSAccessTest, ViewerIdentification) {
  json peers = {{"k1", FakeTailscale::node("n1", "phone.", {})},
                {"k2", FakeTailscale::node("n2", "laptop.", {"100.64.0.9", "fd7a::9"})}};
  fake.status(FakeTailscale::runningStatus("mk.", {"fd7a::1", "100.64.0.1"}, peers));
  auto link = TSAccess::identifyViewer(std::string("100.64.0.9"), cli);
  // The status lists the IPv6 address first, yet the IPv4 address leads in the result.
  EXPECT_EQ(link.localAddresses, (std::vector<std::string>{"100.64.0.1", "fd7a::1"}));
  EXPECT_EQ(link.viewer.id, "n2");

  const auto own = platform("This is your own computer. Choose another desktop from the Marrowkite menu.", 409);
  const auto unknown = access("Could not identify the viewing device on Tailscale.", false);
  EXPECT_EQ(failureOf([&] { TSAccess::identifyViewer(std::string("fd7a::1"), cli); }), own);
  // A missing viewer address is treated like one of this computer's own addresses and ends in the
  // same conflict, not in the unknown-device error.
  EXPECT_EQ(failureOf([&] { TSAccess::identifyViewer(std::nullopt, cli); }), own);
  EXPECT_EQ(failureOf([&] { TSAccess::identifyViewer(std::string("100.64.0.99"), cli); }), unknown);

  json noPeers = FakeTailscale::runningStatus("mk.", {"100.64.0.1"});
  // Without any peer map the lookup ends like a search that found no match.
  noPeers.erase("Peer");
  fake.status(noPeers);
  EXPECT_EQ(failureOf([&] { TSAccess::identifyViewer(std::string("100.64.0.9"), cli); }), unknown);
  // The missing own addresses are reported even though the viewer matches no peer either, so that
  // check comes first.
  json noAddresses = FakeTailscale::runningStatus("mk.", {});
  fake.status(noAddresses);
  EXPECT_EQ(failureOf([&] { TSAccess::identifyViewer(std::string("100.64.0.9"), cli); }),
            access("Tailscale address unavailable.", false));
}

TEST_F(TSAccessTest, ServeRouteIsMadeOnceAndOnlyOnAFreePort) {
  // The key under which a serve configuration files both the web handlers and the funnel switch:
  // the host without its final dot, then the port.
  const std::string hostKey = "mk.tail.ts.net:7443";
  const json ours = {{"TCP", {{"7443", {{"HTTPS", true}}}}},
                     {"Web", {{hostKey, {{"Handlers", {{"/", {{"Proxy", "http://127.0.0.1:17581"}}}}}}}}}};
  const auto taken = access("Tailscale port 7443 already serves a different application.", false);
  const auto funnel = access("Tailscale port 7443 is public. Marrowkite requires a private Serve route.", false);
  struct Case {
    const char* what;
    std::string serveStatus;
    // Tells whether the serve command has to run. It is true only where the port is free. An
    // existing route of ours is left alone, and a refusal must come before anything is changed.
    bool serveRuns;
    std::optional<Failure> failure;
  } cases[] = {
      {"free port", "{}", true, std::nullopt},
      {"other ports only", R"({"TCP": {"443": {"HTTPS": true}}})", true, std::nullopt},
      {"TCP not an object", R"({"TCP": 7443})", true, std::nullopt},
      {"port entry not an object", R"({"TCP": {"7443": true}})", true, std::nullopt},
      {"already ours", ours.dump(), false, std::nullopt},
      {"other proxy", [&] { json j = ours; j["Web"][hostKey]["Handlers"]["/"]["Proxy"] = "http://127.0.0.1:8080"; return j.dump(); }(), false, taken},
      {"no HTTPS", [&] { json j = ours; j["TCP"]["7443"].erase("HTTPS"); return j.dump(); }(), false, taken},
      {"HTTPS as a number", [&] { json j = ours; j["TCP"]["7443"]["HTTPS"] = 1; return j.dump(); }(), false, taken},
      {"no proxy", R"({"TCP": {"7443": {"HTTPS": true}}})", false, taken},
      {"funnel on our key", [&] { json j = ours; j["AllowFunnel"] = {{hostKey, true}}; return j.dump(); }(), false, funnel},
      {"funnel on a free port", json{{"AllowFunnel", {{hostKey, true}}}}.dump(), false, funnel},
      {"funnel elsewhere", [&] { json j = ours; j["AllowFunnel"] = {{"other.ts.net:7443", true}, {"mk.tail.ts.net:443", true}}; return j.dump(); }(), false, std::nullopt},
      {"funnel not a Boolean", [&] { json j = ours; j["AllowFunnel"] = {{hostKey, 1}}; return j.dump(); }(), false, std::nullopt},
      {"not an object", "[]", false, platform("Invalid JSON object.", 400)},
  };
  // A new directory and script for each row start with an empty call record, so the serve calls
  // counted below belong to this row alone.
  for (const auto& c : cases) {
    test::TempDir d;
    FakeTailscale tool(d / "bin");
    tool.status(FakeTailscale::runningStatus("mk.tail.ts.net.", {"100.64.0.1", "fd7a::1"},
                                             {{"k", FakeTailscale::node("n2", "b.", {"100.64.0.2"})}}));
    tool.out("serve-status", c.serveStatus);
    TailscaleCLI toolCLI{tool.dir().string(), std::vector<std::string>{}};
    std::optional<TSAccess> got;
    EXPECT_EQ(failureOf([&] { got = TSAccess::ensureServeSync(toolCLI); }), c.failure) << c.what;
    std::vector<std::vector<std::string>> serves;
    // Reading the configuration is also a serve call ("serve status"), so it is left out and only
    // calls that would change the configuration remain.
    for (const auto& call : tool.calls())
      if (call.size() > 1 && call[0] == "serve" && call[1] != "status") serves.push_back(call);
    if (c.serveRuns) {
      ASSERT_EQ(serves.size(), 1u) << c.what;
      EXPECT_EQ(serves[0], (std::vector<std::string>{"serve", "--bg", "--https=7443", "http://127.0.0.1:17581"}));
    } else {
      EXPECT_TRUE(serves.empty()) << c.what;
    }
    if (!c.failure) {
      ASSERT_TRUE(got) << c.what;
      EXPECT_EQ(got->url, "https://mk.tail.ts.net:7443");
      EXPECT_EQ(got->addresses, (std::vector<std::string>{"100.64.0.1", "fd7a::1"}));
      ASSERT_EQ(got->peerNodes.size(), 1u);
      EXPECT_EQ(got->peerNodes[0].id, "n2");
    }
  }
}

TEST_F(TSAccessTest, ServeCommandFailureIsRetryable) {
  fake.status(FakeTailscale::runningStatus("mk.", {"100.64.0.1"}));
  fake.out("serve-status", "{}");
  fake.err("serve", "serve config denied\n");
  fake.exitCode("serve", 1);
  EXPECT_EQ(failureOf([&] { TSAccess::ensureServeSync(cli); }), access("serve config denied", true));
  // A user who is not the daemon's operator is told the one command that lets the host in, and the next
  // retry succeeds once it was run.
  fake.err("serve",
           "sending serve config: Access denied: serve config denied\n\nUse 'sudo tailscale serve --bg "
           "--https=7443 http://127.0.0.1:17581'.\nTo not require root, use 'sudo tailscale set "
           "--operator=$USER' once.\n");
  // The tool's long text is replaced by a fixed message. The shorter "serve config denied" above
  // was passed on as it stood, so those words alone do not trigger the replacement.
  EXPECT_EQ(failureOf([&] { TSAccess::ensureServeSync(cli); }), access(TSAccess::kOperatorNeeded, true));
  fake.err("serve", "");
  EXPECT_EQ(failureOf([&] { TSAccess::ensureServeSync(cli); }), access("Tailscale exited with code 1.", true));
  // A status failure stops before the serve configuration is read.
  fake.out("status", "");
  fake.exitCode("status", 1);
  fake.err("status", "failed to connect to local tailscaled");
  EXPECT_EQ(failureOf([&] { TSAccess::ensureServeSync(cli); }), access("failed to connect to local tailscaled", true));
  // Four calls were made. The first three read the serve configuration and the fourth stopped at
  // the failing status, which leaves three.
  EXPECT_EQ(fake.count("serve", "status"), 3u);
}

TEST_F(TSAccessTest, AsynchronousFormsRunOffTheCallerAndCancelTheTool) {
  asio::io_context ctx;
  fake.status(FakeTailscale::runningStatus("mk.", {"100.64.0.1"}, {{"k", FakeTailscale::node("n2", "b.", {})}}));
  fake.out("serve-status", "{}");
  auto nodes = test::runAwaitable(ctx, fetchTailnetNodes(cli));
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].id, "n2");
  auto access = test::runAwaitable(ctx, TSAccess::ensureServe(cli));
  EXPECT_EQ(access.url, "https://mk:7443");

  // Cancelling the waiting task ends the tool at once.
  fake.delay("status", "60");
  std::exception_ptr error;
  bool done = false;
  // The values are passed as parameters because a coroutine's frame keeps its parameters, while
  // captures would live in the closure object, which is gone at the end of this statement. The two
  // references stay valid since the test waits for done before it returns.
  auto t = spawnTask(ctx.get_executor(), [](TailscaleCLI cli, std::exception_ptr& error, bool& done) -> asio::awaitable<void> {
    try {
      co_await TSAccess::ensureServe(cli);
    } catch (...) {
      error = std::current_exception();
    }
    done = true;
  }(cli, error, done));
  // The context is run by hand on this thread. It stops whenever it runs out of work, so restart
  // has to precede each poll. Waiting for the sleeper's file makes sure that the tool is really
  // running when the cancel comes.
  ASSERT_TRUE(test::waitUntil([&] { ctx.restart(); ctx.poll(); return std::filesystem::exists(fake.dir() / "status.sleeper"); },
                              std::chrono::seconds(10)));
  t.cancel();
  ASSERT_TRUE(test::waitUntil([&] { ctx.restart(); ctx.poll(); return done; }, std::chrono::seconds(10)));
  ASSERT_TRUE(error);
  try {
    // An error other than std::system_error is not caught here and fails the test.
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  const pid_t sleeper = std::stoi(fake.read("status.sleeper"));
  EXPECT_TRUE(test::waitUntil([&] { return test::processEnded(sleeper); }, std::chrono::seconds(5)));
}
