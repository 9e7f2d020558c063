#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "fake_tailscale.h"
#include "sys/process.h"
#include "private_host.h"
#include "test_support.h"

using namespace mk;
using nlohmann::json;

namespace {

using test::canConnect;
using test::ChildProcess;
using test::freePort;
using test::readAll;
using test::waitUntil;

// A connection from `source` to 127.0.0.1:`port`, or -1.
int connectFrom(const char* source, uint16_t port) {
  // Close-on-exec matters because the flood test starts curl while it holds thousands of these
  // sockets. A child that inherited a copy would keep the connection open after this process had
  // closed its own.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // On Linux the send timeout also bounds connect(), so an attempt that gets no answer gives up
  // after 5 seconds instead of stalling the test.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  // `from` has port 0, so the kernel picks a free local port and only the source address is fixed.
  // Linux treats the whole 127 block as loopback, which lets one machine appear as many different
  // peers.
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Whether the other end has closed `fd` (end of stream or reset); does not wait.
bool closedByPeer(int fd) {
  char c;
  // MSG_PEEK leaves any byte in the queue, so the check can be repeated without changing anything.
  // An open, quiet connection gives EAGAIN and counts as open, and so does one with unread data,
  // where n is 1.
  ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// The soft "Max open files" of a process.
size_t softOpenFileLimit(pid_t pid) {
  // The kernel pads the limit's name to 25 characters and adds a space, so the soft value starts
  // at column 26. stoul stops at the first character that is not a digit, so the hard limit
  // further along the line is not read.
  std::istringstream in(readAll("/proc/" + std::to_string(pid) + "/limits"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Max open files", 0) == 0) return std::stoul(line.substr(26));
  // Without such a line the result is 0, which differs from both limits the flood test expects
  // (1024 and 400).
  return 0;
}

// The outcome of one curl run. `status` is 0 when curl printed no usable code, for example after a
// refused connection, so comparing it with an expected HTTP status also catches transport
// failures.
struct Curl {
  int status = 0;
  std::string body;
  std::string headers;
};

struct HostAppTest : test::PrivateHostTest {
  // Runs curl to its end and then collects three outputs: the status from standard output (through
  // -w), and the body and headers from two files in `dir`. Every call uses the same two files, so
  // calls must not overlap.
  Curl curl(std::vector<std::string> extra, const std::string& url) {
    // --noproxy "*" makes curl ignore proxy settings in the environment, which could otherwise
    // divert the loopback requests.
    std::vector<std::string> argv = {"curl", "-sS", "--noproxy", "*", "-D", (dir / "headers").string(), "-o",
                                     (dir / "body").string(), "-w", "%{http_code}"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    ProcessOptions o;
    o.argv = argv;
    o.timeout = std::chrono::seconds(15);
    auto r = runProcess(o);
    Curl c;
    c.status = std::atoi(r.out.c_str());
    c.body = readAll(dir / "body");
    c.headers = readAll(dir / "headers");
    return c;
  }

  // A request to the loopback listener as the host's own page would make it. Methods other than
  // GET carry a matching Origin and a JSON content type. curl takes a `body` that begins with @ as
  // the name of a file to send.
  Curl local(const std::string& method, const std::string& path, const std::string& body = "") {
    std::vector<std::string> extra = {"-X", method};
    if (method != "GET") {
      extra.insert(extra.end(), {"-H", "Origin: http://127.0.0.1:17581", "-H", "Content-Type: application/json",
                                 "--data-binary", body});
    }
    return curl(extra, "http://127.0.0.1:17581" + path);
  }
};

// Takes one Direct configuration through its whole life: enable, use, rotate, move, refuse,
// disable. Each step relies on the token and port the step before it left behind, so the order
// matters.
TEST_F(HostAppTest, HeadlessHostAnswersAndDrivesTheDirectListener) {
  std::filesystem::create_directories(settingsPath.parent_path());
  // These keys belong to other parts of the program. They are there so that later checks can show
  // that saving the Direct settings rewrites only its own key.
  std::ofstream(settingsPath) << R"({"wolPeers": {"n1": {"name": "Studio", "mac": "aa:bb:cc:dd:ee:01"}},
                                     "virtualDisplay": {"width": 1280}, "skippedUpdateVersion": "9.9"})";
  host = startHost({"--headless"});
  ASSERT_TRUE(waitUntil([] { return canConnect("127.0.0.1", 17581); })) << log();

  auto status = local("GET", "/api/status");
  ASSERT_EQ(status.status, 200) << status.body;
  json s = json::parse(status.body);
  struct Member {
    const char* key;
    json::value_t type;
  } members[] = {{"name", json::value_t::string},          {"platform", json::value_t::string},
                 {"url", json::value_t::null},             {"sameDevice", json::value_t::boolean},
                 {"screenRecording", json::value_t::boolean}, {"accessibility", json::value_t::boolean},
                 {"launchAtLogin", json::value_t::boolean}, {"connections", json::value_t::number_unsigned},
                 {"sessions", json::value_t::array},       {"displays", json::value_t::array},
                 {"codecs", json::value_t::array},         {"localSettings", json::value_t::boolean},
                 {"update", json::value_t::object},        {"direct", json::value_t::object},
                 {"lan", json::value_t::array}};
  for (const auto& m : members) {
    ASSERT_TRUE(s.contains(m.key)) << m.key;
    // The types must match exactly. nlohmann's parser stores a whole number without a minus sign
    // as number_unsigned, so a negative or fractional connection count would fail here.
    EXPECT_EQ(s[m.key].type(), m.type) << m.key << " in " << status.body;
  }
  // Both forms are accepted because this test does not wait for a Tailscale sync, whose outcome
  // would decide between them.
  EXPECT_TRUE(s["networkError"].is_null() || s["networkError"].is_string());
  EXPECT_TRUE(s["displayError"].is_null());
  EXPECT_EQ(s["platform"], "linux");
  EXPECT_EQ(s["sameDevice"], true);
  EXPECT_EQ(s["localSettings"], true);
  EXPECT_EQ(s["update"]["state"], "idle");
  EXPECT_EQ(s["direct"]["enabled"], false);

  auto device = local("GET", "/api/device");
  ASSERT_EQ(device.status, 200);
  json d = json::parse(device.body);
  EXPECT_EQ(d["service"], "marrowkite");
  EXPECT_TRUE(d["deviceType"] == "laptop" || d["deviceType"] == "desktop");
  EXPECT_EQ(d["viewing"], false);

  EXPECT_EQ(json::parse(local("GET", "/api/control-state").body), (json{{"viewing", false}}));
  auto cs = local("POST", "/api/control-state", "{}");
  EXPECT_EQ(cs.status, 200);
  EXPECT_EQ(json::parse(cs.body), (json{{"viewing", false}}));

  // Enable Direct on a free port: the listener opens, the share link admits a browser-like client.
  uint16_t port = freePort();
  auto on = local("POST", "/api/direct", json{{"enabled", true}, {"port", port}}.dump());
  ASSERT_EQ(on.status, 200) << on.body;
  json dj = json::parse(on.body);
  EXPECT_EQ(dj["listening"], true);
  std::string token = dj["token"];
  ASSERT_EQ(token.size(), 32u);
  EXPECT_TRUE(canConnect("127.0.0.1", port));
  EXPECT_EQ(log().find(token), std::string::npos) << "the token is never logged";

  json stored = json::parse(readAll(settingsPath));
  // The whole object is compared, so an additional key under directNetwork would fail as well as a
  // wrong value.
  EXPECT_EQ(stored["directNetwork"], (json{{"enabled", true}, {"port", port}, {"token", token}}));
  EXPECT_EQ(stored["wolPeers"]["n1"]["name"], "Studio") << "other owners' keys are kept";
  EXPECT_EQ(stored["virtualDisplay"]["width"], 1280);
  EXPECT_EQ(stored["skippedUpdateVersion"], "9.9");
  struct stat st {};
  ASSERT_EQ(stat(settingsPath.c_str(), &st), 0);
  // The file now holds the token, so only its owner may read or write it. The mask drops the file
  // type bits from st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string direct = "http://127.0.0.1:" + std::to_string(port);
  const std::vector<std::string> browser = {"-H", "User-Agent: Mozilla/5.0 (X11; Linux x86_64) Chrome/120",
                                            "-H", "Accept: text/html"};
  // Opening the share link trades the token in the query for the mk_direct cookie. Each curl run
  // starts without cookies, so the following requests add it by hand.
  auto page = curl(browser, direct + "/?token=" + token);
  EXPECT_EQ(page.status, 200) << page.headers;
  EXPECT_NE(page.headers.find("mk_direct=" + token), std::string::npos) << page.headers;
  auto withCookie = browser;
  withCookie.insert(withCookie.end(), {"-H", "Cookie: mk_direct=" + token});
  auto viaDirect = curl(withCookie, direct + "/api/status");
  ASSERT_EQ(viaDirect.status, 200) << viaDirect.body;
  json ds = json::parse(viaDirect.body);
  // This client connects over loopback too, yet it does not count as the same device: what decides
  // is the listener it came through, not its address.
  EXPECT_EQ(ds["sameDevice"], false);
  EXPECT_FALSE(ds["direct"].contains("token")) << "a Direct viewer never sees the token";
  EXPECT_EQ(curl(browser, direct + "/api/status").status, 401) << "no cookie, no API";
  auto postDirect = withCookie;
  // The Origin matches the Direct address and the cookie is valid, so the 403 below comes from the
  // route being local only, as its message confirms.
  postDirect.insert(postDirect.end(), {"-X", "POST", "-H", "Origin: " + direct, "--data-binary", "{}"});
  auto refusedDirect = curl(postDirect, direct + "/api/direct");
  EXPECT_EQ(refusedDirect.status, 403) << refusedDirect.body;
  EXPECT_EQ(json::parse(refusedDirect.body)["error"], "Local access required.");

  // Rotate: the old cookie stops working at once.
  auto rotated = local("POST", "/api/direct", R"({"rotateToken": true})");
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  std::string token2 = json::parse(rotated.body)["token"];
  EXPECT_NE(token2, token);
  // `withCookie` still carries the first token, and the same request gave 200 before the rotation.
  EXPECT_EQ(curl(withCookie, direct + "/api/status").status, 401);
  EXPECT_EQ(json::parse(readAll(settingsPath))["directNetwork"]["token"], token2);

  // Change the port: the new listener opens and the old one closes.
  uint16_t port2 = freePort();
  while (port2 == port) port2 = freePort();
  auto moved = local("POST", "/api/direct", json{{"port", port2}}.dump());
  ASSERT_EQ(moved.status, 200) << moved.body;
  // Both conditions must hold in the same poll. Polling allows for the old listener closing a
  // little after the reply has been sent.
  EXPECT_TRUE(waitUntil([&] { return canConnect("127.0.0.1", port2) && !canConnect("127.0.0.1", port); }));
  EXPECT_EQ(json::parse(readAll(settingsPath))["directNetwork"]["port"], port2);

  // Refusals come back as the API error reply.
  auto refused = local("POST", "/api/direct", R"({"port": 17581})");
  // 17581 lies between 1024 and 65535, so it is the exclusion of the host's own port that refuses
  // it, not the range.
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(json::parse(refused.body)["error"], "Direct port must be between 1024 and 65535 (excluding 7443 and 17581).");

  // Disable: the listener closes, the token stays stored.
  auto off = local("POST", "/api/direct", R"({"enabled": false})");
  ASSERT_EQ(off.status, 200);
  EXPECT_EQ(json::parse(off.body)["listening"], false);
  EXPECT_TRUE(waitUntil([&] { return !canConnect("127.0.0.1", port2); }));
  stored = json::parse(readAll(settingsPath));
  // Only `enabled` has changed: the port is still the one moved to and the token still the rotated
  // one.
  EXPECT_EQ(stored["directNetwork"], (json{{"enabled", false}, {"port", port2}, {"token", token2}}));
  EXPECT_EQ(stored["wolPeers"]["n1"]["name"], "Studio");

  // SIGTERM ends the host cleanly.
  host.kill(SIGTERM);
  // The bounded wait comes first, so a host that ignores the signal fails the test after 30
  // seconds. The exit code of 0 then shows that SIGTERM was handled and did not simply kill the
  // process.
  ASSERT_TRUE(host.waitFor(std::chrono::seconds(30)));
  EXPECT_EQ(host.wait(), 0);
  EXPECT_NE(log().find("terminating"), std::string::npos);
}

// No API call turns Direct on here, so an open port can only come from the stored settings.
TEST_F(HostAppTest, StoredDirectConfigurationIsRestoredAtStartUp) {
  uint16_t port = freePort();
  std::filesystem::create_directories(settingsPath.parent_path());
  std::ofstream(settingsPath) << json{{"directNetwork", {{"enabled", true}, {"port", port}, {"token", "abc"}}}}.dump();
  host = startHost({"--headless"});
  ASSERT_TRUE(waitUntil([&] { return canConnect("127.0.0.1", port); })) << log();
  // The stored token is three characters long, not 32 like a generated one, and still admits its
  // holder: it is used as found in the file.
  auto c = curl({"-H", "Cookie: mk_direct=abc"}, "http://127.0.0.1:" + std::to_string(port) + "/api/device");
  EXPECT_EQ(c.status, 200) << c.body;
}

TEST_F(HostAppTest, SecondStartHandsOverToTheRunningHost) {
  host = startHost({"--headless"});
  ASSERT_TRUE(waitUntil([] { return canConnect("127.0.0.1", 17581); })) << log();
  // The second process writes to a log of its own, so its messages can be told from those of the
  // running host.
  ChildProcess second = startHost({}, "second.log");
  ASSERT_TRUE(second.waitFor(std::chrono::seconds(30))) << log("second.log");
  // The headless host has no window to bring forward: the second start says so and fails.
  EXPECT_EQ(second.wait(), 1) << log("second.log");
  EXPECT_NE(log("second.log").find("without its status menu and window, because it was started with --headless"),
            std::string::npos)
      << log("second.log");
  // The first host's log shows that the request really reached it, and that the second process did
  // not fail by itself for another reason.
  EXPECT_TRUE(waitUntil([&] { return log().find("re-open request") != std::string::npos; })) << log();
  EXPECT_EQ(local("GET", "/api/device").status, 200) << "the first host still serves";
}

TEST_F(HostAppTest, TakenPortStopsEverythingThatNeedsTheListener) {
  uint16_t port = freePort();
  std::filesystem::create_directories(settingsPath.parent_path());
  std::ofstream(settingsPath) << json{{"directNetwork", {{"enabled", true}, {"port", port}, {"token", "abc"}}}}.dump();
  // The blocker has to own port 17581 before the host starts. The settings ask for Direct as well,
  // so that its absence later means something.
  int blocker = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(17581);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(blocker, 1), 0);

  host = startHost({"--headless"});
  ASSERT_TRUE(waitUntil([&] { return log().find("Marrowkite HTTP:") != std::string::npos; })) << log();
  // The start-up task has ended once it says so; the host itself keeps running.
  ASSERT_TRUE(waitUntil([&] { return log().find("start-up tasks skipped") != std::string::npos; })) << log();
  EXPECT_TRUE(host.running()) << log();
  // These checks for absence count only because the start-up tasks are known to have ended. Made
  // any earlier, they could pass just because nothing had happened yet.
  EXPECT_FALSE(canConnect("127.0.0.1", port)) << "no Direct listener";
  std::string l = log();
  EXPECT_EQ(l.find("Marrowkite Tailscale:"), std::string::npos) << "no Tailscale sync: " << l;
  EXPECT_EQ(l.find("Marrowkite update check:"), std::string::npos) << "no update checks: " << l;
  close(blocker);
}


// The host with a fake `tailscale` first on PATH: the first sync makes the serve route once, publishes the
// link and admits requests that come through the route.
struct TailnetHostTest : HostAppTest {
  // The address the first sync should publish. It combines the node's DNS name with the HTTPS port
  // of the Serve route.
  const std::string link = "https://mk.tail.ts.net:7443";

  // GTEST_SKIP in the base SetUp returns from that function only, so the skip has to be checked
  // here before the fake is used.
  void SetUp() override {
    HostAppTest::SetUp();
    if (IsSkipped()) return;
    fake->status(test::FakeTailscale::runningStatus("mk.tail.ts.net.", {"100.64.0.1", "fd7a:115c:a1e0::1"}),
                 "mk.tail.ts.net");
  }

  // The recorded `serve` calls that could change the configuration: {"serve", "--bg", ...} is kept
  // and {"serve", "status", ...} is dropped. The record is read afresh on each call, and the size
  // check guards c[1].
  std::vector<std::vector<std::string>> serveCommands() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : fake->calls())
      if (c.size() > 1 && c[0] == "serve" && c[1] != "status") out.push_back(c);
    return out;
  }
  // Parsing throws on a body that is not JSON, so callers first wait until the host's port accepts
  // connections.
  json status() { return json::parse(local("GET", "/api/status").body); }
  // Imitates the Serve proxy, which also reaches the host over loopback. Only the Host and
  // X-Forwarded-For headers set such a request apart from a local one.
  Curl viaTailnet(const std::string& host, const std::string& pathAndQuery) {
    return curl({"-H", "Host: " + host, "-H", "X-Forwarded-For: 100.64.0.9"}, "http://127.0.0.1:17581" + pathAndQuery);
  }
};

TEST_F(TailnetHostTest, FirstSyncMakesTheRouteAndPublishesTheLink) {
  // An empty object stands for a node with no Serve route, so the host has to make one.
  fake->out("serve-status", "{}");
  // Before any sync the route's Host is unknown.
  host = startHost({"--headless"});
  ASSERT_TRUE(waitUntil([] { return canConnect("127.0.0.1", 17581); })) << log();
  ASSERT_TRUE(waitUntil([&] { return status()["url"] == link; })) << log();
  json s = status();
  EXPECT_TRUE(s["networkError"].is_null()) << s.dump();
  // Asserted, not just expected, because the next line reads element 0.
  ASSERT_EQ(serveCommands().size(), 1u);
  EXPECT_EQ(serveCommands()[0], (std::vector<std::string>{"serve", "--bg", "--https=7443", "http://127.0.0.1:17581"}));
  // The fake records the environment it was run with. "TERM=dumb" and its line break are exactly
  // 10 characters.
  EXPECT_EQ(fake->read("env").substr(0, 10), "TERM=dumb\n");

  // Through the route: admitted with the link's Host and a forwarded address; another Host is refused.
  auto through = viaTailnet("mk.tail.ts.net:7443", "/api/status");
  ASSERT_EQ(through.status, 200) << through.body;
  json t = json::parse(through.body);
  EXPECT_EQ(t["url"], link);
  EXPECT_EQ(t["sameDevice"], false);
  // Only the Host differs from the admitted request above. The forwarded address is the same, so
  // the refusal rests on the name alone.
  auto other = viaTailnet("other.tail.ts.net:7443", "/api/status");
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(json::parse(other.body)["error"], "Unknown host.");
  EXPECT_EQ(serveCommands().size(), 1u);
}

TEST_F(TailnetHostTest, AnExistingRouteIsKeptAndARefusalIsShown) {
  // The Serve status of a node whose route already leads from port 7443 to this host. It matches
  // what the first sync would set up, so nothing needs changing.
  const json ours = {{"TCP", {{"7443", {{"HTTPS", true}}}}},
                     {"Web", {{"mk.tail.ts.net:7443", {{"Handlers", {{"/", {{"Proxy", "http://127.0.0.1:17581"}}}}}}}}}};
  fake->out("serve-status", ours.dump());
  host = startHost({"--headless"});
  ASSERT_TRUE(waitUntil([] { return canConnect("127.0.0.1", 17581); })) << log();
  ASSERT_TRUE(waitUntil([&] { return status()["url"] == link; })) << log();
  EXPECT_TRUE(serveCommands().empty());
  // The first host must be gone before the next one starts, or the new process would hand over to
  // it and end. It is also stopped before the fake's answer changes.
  host.kill();
  host.wait();

  // Funnel on the port: no route, no link, the refusal as the network error and in the log.
  json funnel = ours;
  // The route itself stays the same and only the Funnel flag is added, so the refusal can have no
  // other cause.
  funnel["AllowFunnel"] = {{"mk.tail.ts.net:7443", true}};
  fake->out("serve-status", funnel.dump());
  host = startHost({"--headless"}, "funnel.log");
  ASSERT_TRUE(waitUntil([] { return canConnect("127.0.0.1", 17581); })) << log("funnel.log");
  const std::string refusal = "Tailscale port 7443 is public. Marrowkite requires a private Serve route.";
  // The error appears once the sync has run. Waiting for it first makes the null link below a
  // result of that sync and not the state before it.
  ASSERT_TRUE(waitUntil([&] { return status()["networkError"] == refusal; })) << log("funnel.log");
  EXPECT_TRUE(status()["url"].is_null());
  EXPECT_NE(log("funnel.log").find("Marrowkite Tailscale: " + refusal), std::string::npos);
  // The same request is admitted in the first-sync test. Here no link was published, so its Host
  // stays unknown.
  EXPECT_EQ(viaTailnet("mk.tail.ts.net:7443", "/api/status").status, 403);
  EXPECT_TRUE(serveCommands().empty());
}

// Repeats the flood under two descriptor limits, with a new host for each. Direct may fill up to
// its own bounds, but the loopback listener must keep answering throughout.
TEST_F(HostAppTest, FloodOfIdleDirectConnectionsLeavesTheHostReachable) {
  // This side holds some 4,000 connections itself.
  rlimit own{};
  // Raises this process's own soft limit as far as allowed. The flood opens 2,000 + 10 * 200 =
  // 4,000 sockets, so 8,192 leaves ample room for everything else.
  getrlimit(RLIMIT_NOFILE, &own);
  own.rlim_cur = own.rlim_max;
  setrlimit(RLIMIT_NOFILE, &own);
  if (own.rlim_cur < 8192) GTEST_SKIP() << "needs 8192 descriptors for the flood";

  struct Case {
    const char* name;
    std::string nofile;  // soft:hard as the host is started
    size_t softAtRun;    // after the host raised its soft limit
    bool directHoldsEveryAddress;
  } cases[] = {
      // 64 per address: 704 held, the viewer still gets in.
      {"soft 512, hard 1024", "512:1024", 1024, true},
      // Fewer descriptors than the flood wants: Direct stops short of the loopback listener's reserve.
      {"hard limit 400", "400:400", 400, false},
  };
  // A token fixed in the settings lets the test build the share link without asking the host for
  // it.
  const std::string token = "0123456789abcdef0123456789abcdef";
  // The viewer comes from an address outside the flood, whose sources end in .1 to .11. Those have
  // used up their 64 connections, so a viewer from one of them would be turned away.
  const std::vector<std::string> browser = {"-H", "User-Agent: Mozilla/5.0 (X11; Linux x86_64) Chrome/120",
                                            "-H", "Accept: text/html", "--interface", "127.0.1.12"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t port = freePort();
    std::filesystem::create_directories(settingsPath.parent_path());
    std::ofstream(settingsPath) << json{{"directNetwork", {{"enabled", true}, {"port", port}, {"token", token}}}}
                                       .dump();
    // prlimit sets the limits and then replaces itself with the host, so host.pid() is the host's
    // own and its /proc entry can be read below.
    launcher = {"/usr/bin/prlimit", "--nofile=" + c.nofile, "--"};
    host = startHost({"--headless"}, std::string("host-") + c.nofile + ".log");
    const std::string logName = std::string("host-") + c.nofile + ".log";
    ASSERT_TRUE(waitUntil([&] { return canConnect("127.0.0.1", port); })) << log(logName);
    EXPECT_EQ(softOpenFileLimit(host.pid()), c.softAtRun) << "the soft limit is raised to the hard one";
    const std::string page = "http://127.0.0.1:" + std::to_string(port) + "/?token=" + token;

    // A request head trickled one byte a second into the loopback listener (wall time: a smoke test of
    // what the server tests check in virtual time).
    using SteadyTime = std::chrono::steady_clock;
    // Written by the trickle thread and read only after join(), so it needs no lock. It stays
    // empty if the thread could not connect.
    std::optional<double> headClosedAfter;
    // From the start of this thread until its join the test uses only EXPECT. A fatal assertion
    // would return early, and destroying a std::thread that is still joinable ends the whole
    // program.
    std::thread trickle;
    if (c.directHoldsEveryAddress) {
      trickle = std::thread([&] {
        int fd = connectFrom("127.0.0.1", 17581);
        if (fd < 0) return;
        // The head never ends in a blank line, so the request stays incomplete. It is 117 bytes
        // long, which at one byte a second would take nearly two minutes, far beyond the expected
        // 30 seconds.
        const std::string head = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:17581\r\nX-Slow: " + std::string(60, 'a');
        const auto first = SteadyTime::now();
        for (size_t i = 0; i < head.size(); ++i) {
          // MSG_NOSIGNAL turns a write to a closed connection into an error. Without it SIGPIPE
          // would end the test program.
          if (send(fd, head.data() + i, 1, MSG_NOSIGNAL) != 1 || closedByPeer(fd)) break;
          // The poll is both the one-second pause between bytes and an early wake-up when the host
          // closes, so the measured time is close to the real moment of closing.
          pollfd p{fd, POLLIN | POLLRDHUP, 0};
          if (poll(&p, 1, 1000) > 0 && closedByPeer(fd)) break;
        }
        headClosedAfter = std::chrono::duration<double>(SteadyTime::now() - first).count();
        close(fd);
      });
    }

    // 2,000 idle connections from one address and 200 from each of ten more.
    std::vector<std::pair<std::string, std::vector<int>>> flood;
    flood.push_back({"127.0.1.1", {}});
    for (int i = 2; i <= 11; ++i) flood.push_back({"127.0.1." + std::to_string(i), {}});
    for (auto& [source, fds] : flood) {
      const size_t n = source == "127.0.1.1" ? 2000 : 200;
      for (size_t i = 0; i < n; ++i) {
        int fd = connectFrom(source.c_str(), port);
        if (fd >= 0) fds.push_back(fd);
      }
    }
    // Counts the connections the host still keeps open. Peeking consumes nothing, so it can run
    // again and again while the host sheds the excess.
    auto held = [&](const std::vector<int>& fds) {
      return size_t(std::count_if(fds.begin(), fds.end(), [](int fd) { return !closedByPeer(fd); }));
    };
    const size_t perPeer = 64;
    // Everything beyond what the host holds is closed at once.
    EXPECT_TRUE(waitUntil([&] {
      // Waits only for the upper bound. A source below 64 passes here, and the exact number is
      // checked afterwards where it applies.
      for (auto& [source, fds] : flood)
        if (held(fds) > perPeer) return false;
      return true;
    })) << log(logName);
    size_t heldInAll = 0;
    for (auto& [source, fds] : flood) {
      if (c.directHoldsEveryAddress) {
        // Eleven sources with 64 each make 704 connections. That fits under 1,024 descriptors but
        // not under 400, so the exact count is expected in the first case only.
        EXPECT_EQ(held(fds), perPeer) << source;
      }
      heldInAll += held(fds);
    }
    // With 1,024 descriptors, 704 + 128 = 832 stays below the limit. With 400, Direct may hold
    // fewer than 272 connections in all.
    EXPECT_LT(heldInAll + 128, c.softAtRun) << "the loopback listener's reserve is left";

    auto status = local("GET", "/api/status");
    EXPECT_EQ(status.status, 200) << "the local API answers during the flood";
    if (c.directHoldsEveryAddress) {
      auto viewer = curl(browser, page);
      EXPECT_EQ(viewer.status, 200) << "a viewer with the token loads the page during the flood";
      EXPECT_NE(viewer.headers.find("mk_direct=" + token), std::string::npos);
    }

    // The flood ends here. The host needs a moment to notice the closed connections, so the page
    // load that follows is polled.
    for (auto& [source, fds] : flood)
      for (int fd : fds) close(fd);
    EXPECT_TRUE(waitUntil([&] { return curl(browser, page).status == 200; })) << "and after it";
    EXPECT_EQ(local("GET", "/api/status").status, 200);
    if (trickle.joinable()) {
      trickle.join();
      ASSERT_TRUE(headClosedAfter);
      EXPECT_GE(*headClosedAfter, 29.0);
      EXPECT_LE(*headClosedAfter, 32.0) << "a head trickled in is closed 30 s after its first byte";
    }
    EXPECT_EQ(log(logName).find("accept failed for now"), std::string::npos) << "never out of descriptors";
    EXPECT_TRUE(host.running()) << "the host is still running";
    // The next case uses the same port and settings file, so this host must have ended before the
    // loop goes round.
    host.kill();
    host.wait();
    launcher.clear();
  }
}

TEST_F(HostAppTest, StaleTemporarySettingsFilesVanishAtStart) {
  const auto folder = settingsPath.parent_path();
  std::filesystem::create_directories(folder);
  std::ofstream(settingsPath) << "{}";
  // The leftovers hold a token, as a half-finished save would, so leaving them behind would leave
  // credentials on disk.
  const std::string token = R"({"directNetwork": {"enabled": true, "port": 9999, "token": "secret"}})";
  for (const char* name : {".settings.json.aB3xY9", ".settings.json.corrupt.Qw12Er", ".settings.json.Zz9Zz9"})
    std::ofstream(folder / name) << token;
  // A write of another process still going on: its temporary is locked and stays.
  int writer = open((folder / ".settings.json.Zz9Zz9").c_str(), O_RDWR);
  ASSERT_GE(writer, 0);
  // The lock lasts until `writer` is closed at the end of the test, so it is held during the whole
  // start of the host.
  ASSERT_EQ(flock(writer, LOCK_EX), 0);
  host = startHost({"--headless"});
  ASSERT_TRUE(waitUntil([] { return canConnect("127.0.0.1", 17581); })) << log();
  // Nothing is polled here: the cleanup has to be finished by the time the port accepts
  // connections.
  EXPECT_FALSE(std::filesystem::exists(folder / ".settings.json.aB3xY9"));
  EXPECT_FALSE(std::filesystem::exists(folder / ".settings.json.corrupt.Qw12Er"));
  EXPECT_TRUE(std::filesystem::exists(folder / ".settings.json.Zz9Zz9"));
  EXPECT_EQ(readAll(settingsPath), "{}");
  // Three temporaries were made and one is locked, which leaves two to remove.
  EXPECT_NE(log().find("removed 2 stale temporary settings file(s)"), std::string::npos) << log();
  close(writer);
}

// Eight clipboard bodies of 11.4 MB of nested arrays at once (any local program could send them): each is
// refused before a document is built, the host keeps answering, and the memory they took is given back.
TEST_F(HostAppTest, NestedArrayBodiesAreRefusedAndTheirMemoryGivenBack) {
#if defined(MK_TEST_ASAN)
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory in quarantine instead of giving it back";
#endif
  host = startHost({"--headless"});
  ASSERT_TRUE(waitUntil([] { return canConnect("127.0.0.1", 17581); })) << log();
  ASSERT_EQ(local("GET", "/api/status").status, 200);
  // The baseline is taken after an answered request, so memory first used for serving is already
  // part of it.
  const size_t before = test::statusBytes(host.pid(), "VmRSS");
  ASSERT_GT(before, 0u);

  const size_t depth = 5'700'000;
  {
    // The inner block closes the stream, which writes out the last of the body before any curl
    // reads it. A file is used because a body this size would not fit on a command line.
    std::ofstream body(dir / "nested.json", std::ios::binary);
    // The brackets balance and the text is well-formed JSON, so the refusal is about the nesting
    // and not the syntax.
    body << "{\"files\": " << std::string(depth, '[') << std::string(depth, ']') << "}";
  }
  // curl() waits for each request and reuses its two files, so it cannot overlap requests. These
  // processes run side by side, each with its own body file and its own file for the status code.
  std::vector<ChildProcess> posts;
  for (int i = 0; i < 8; ++i) {
    const std::string out = (dir / ("nested" + std::to_string(i))).string();
    posts.emplace_back(std::vector<std::string>{"curl", "-sS", "--noproxy", "*", "-o", out, "-w", "%{http_code}",
                                                "-H", "Origin: http://127.0.0.1:17581", "-H",
                                                "Content-Type: application/json", "--data-binary",
                                                "@" + (dir / "nested.json").string(),
                                                "http://127.0.0.1:17581/api/clipboard"},
                       test::ProcessOptions{.output = out + ".code", .truncate = true});
  }
  EXPECT_EQ(local("GET", "/api/status").status, 200) << "answered while the bodies arrive";
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(posts[i].wait(), 0);
    const std::string out = (dir / ("nested" + std::to_string(i))).string();
    EXPECT_EQ(readAll(out + ".code"), "400") << i;
    EXPECT_EQ(readAll(out), R"({"error":"Invalid JSON object."})") << i;
  }
  // The eight bodies come to about 91 MB, so a host still holding three of them would be over the
  // 32 MiB allowance. Polling gives it time to return the memory after its last reply.
  EXPECT_TRUE(waitUntil([&] { return test::statusBytes(host.pid(), "VmRSS") <= before + (32u << 20); }))
      << "resident " << (test::statusBytes(host.pid(), "VmRSS") >> 20) << " MiB, before " << (before >> 20)
      << " MiB";
}

}  // namespace
