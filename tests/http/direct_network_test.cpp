// The Direct Network listener on a real port of 127.0.0.2: token link, passcode, cookie, the failure limit,
// the generation-checked swap of listeners, and what it holds at most (per address, in descriptors).
#include <gtest/gtest.h>

#include <atomic>

#include "host_front_fixture.h"
#include "sys/log.h"
#include "sys/resources.h"

using nlohmann::json;
using namespace mk;
using namespace mk::test;

namespace {
// A second loopback address gives Direct a listener of its own, apart from the one for local
// clients.
constexpr const char* kDirect = "127.0.0.2";
const std::string kToken = "tok-3f9a1c";

// Starts a front with Direct on at a free port and offers helpers that write raw requests, so that
// a test controls every header byte. The members port and host describe the listener made in SetUp
// and do not follow later reconfigurations.
class DirectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    front = std::make_unique<Front>([this](HostHTTPServer::Options& o) {
      o.afterPasscodeBodyRead = [this] {
        // hook is looked up at each call, so a test can set it after the server has started; when
        // empty it does nothing.
        if (hook) hook();
      };
    });
    port = freePort(kDirect);
    // This waits until the listener is bound, so tests can connect at once.
    await(front->server->configureDirect(true, port, kToken));
    host = std::string(kDirect) + ":" + std::to_string(port);
  }
  // The front must go first. Members are destroyed in reverse order of declaration, so hook would
  // otherwise be gone while the server could still call back into it.
  void TearDown() override { front.reset(); }

  // Builds one HTTP/1.1 request by hand. Each line in headers must bring its own CRLF,
  // Content-Length is written only when a body is given, and onPort 0 means the fixture's port.
  // The Host line names the fixture's port even when onPort sends the request elsewhere.
  RawResponse direct(const std::string& method, const std::string& target, const std::string& headers = "",
                     const std::optional<std::string>& body = std::nullopt, uint16_t onPort = 0) {
    std::string raw = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + headers;
    if (body) raw += "Content-Length: " + std::to_string(body->size()) + "\r\n";
    raw += "\r\n" + body.value_or("");
    return front->exchange(raw, kDirect, onPort ? onPort : port);
  }
  // The Origin repeats the Host value because the passcode route refuses a missing or foreign
  // origin with 403.
  RawResponse login(const std::string& passcode) {
    return direct("POST", "/api/auth", "Origin: http://" + host + "\r\n", json({{"token", passcode}}).dump());
  }
  static bool authRequired(const RawResponse& r) {
    // Parsing without exceptions lets this take an HTML page or an empty body too: a failed parse
    // is not an object and gives false.
    auto j = json::parse(r.body, nullptr, false);
    return j.is_object() && j.value("authRequired", false);
  }

  std::unique_ptr<Front> front;
  std::function<void()> hook;
  uint16_t port = 0;
  std::string host;
};
}  // namespace

TEST_F(DirectTest, FailureRows) {
  const std::string origin = "Origin: http://" + host + "\r\n";
  const std::string cookie = "Cookie: mk_direct=" + kToken + "\r\n";
  struct Case {
    const char* name;
    // Each row carries a function rather than a string, since some requests omit the Host line and
    // one closes its sending side halfway.
    std::function<RawResponse()> send;
    int status;
    std::string error;
    bool authRequired;
  };
  const std::vector<Case> cases = {
      {"no headers", [&] { return front->exchange("GET / HTTP/1.1\r\n\r\n", kDirect, port); }, 403,
       "Direct connection required.", false},
      {"funnel header", [&] { return direct("GET", "/", "Tailscale-Funnel-Request: 1\r\n"); }, 403,
       "Direct connection required.", false},
      {"empty host", [&] { return front->exchange("GET / HTTP/1.1\r\nHost:\r\n\r\n", kDirect, port); }, 403,
       "Direct connection required.", false},
      {"no host", [&] { return front->exchange("GET / HTTP/1.1\r\nAccept: x\r\n\r\n", kDirect, port); }, 403,
       "Direct connection required.", false},
      {"auth with foreign origin", [&] { return direct("POST", "/api/auth", "Origin: http://evil\r\n", "{}"); }, 403,
       "Open this action from Marrowkite.", false},
      {"auth without origin", [&] { return direct("POST", "/api/auth", "", "{}"); }, 403,
       "Open this action from Marrowkite.", false},
      {"passcode body too large", [&] { return direct("POST", "/api/auth", origin, std::string(4097, ' ')); }, 413,
       "Request body too large.", true},
      {"passcode body not JSON", [&] { return direct("POST", "/api/auth", origin, "token=x"); }, 400,
       "Enter the passcode to connect.", true},
      {"passcode not a string", [&] { return direct("POST", "/api/auth", origin, "{\"token\":5}"); }, 400,
       "Enter the passcode to connect.", true},
      {"passcode body cut short",
       [&] {
         // Fifty bytes are declared but five are sent. Closing only the sending side lets the
         // server see the early end while its answer can still be read.
         RawClient c(port, kDirect);
         c.send("POST /api/auth HTTP/1.1\r\nHost: " + host + "\r\n" + origin + "Content-Length: 50\r\n\r\n{\"tok");
         c.shutdownSend();
         return *c.read();
       },
       400, "Enter the passcode to connect.", true},
      {"API without a cookie", [&] { return direct("GET", "/api/status"); }, 401, "Authentication required.", true},
      {"auth with GET needs the cookie", [&] { return direct("GET", "/api/auth"); }, 401, "Authentication required.", true},
      {"API with a stale cookie", [&] { return direct("GET", "/api/status", "Cookie: mk_direct=old\r\n"); }, 401,
       "Authentication required.", true},
      {"API with the cookie", [&] { return direct("GET", "/api/echo", cookie); }, 200, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.send();
    EXPECT_EQ(r.status, c.status);
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf(r), c.error);
    }
    // The 400, 401 and 413 answers ask for authentication. The 403 answers don't, because they
    // refuse the kind of connection or the origin, which a passcode would not change.
    EXPECT_EQ(authRequired(r), c.authRequired);
  }
  auto routed = json::parse(direct("GET", "/api/echo", cookie).body);
  EXPECT_EQ(routed["isDirect"], true);
  EXPECT_EQ(routed["isLocal"], false);
  EXPECT_EQ(routed["directToken"], kToken);
  EXPECT_EQ(routed["clientAddress"], "127.0.0.1");
  EXPECT_EQ(routed["host"], host);
}

TEST_F(DirectTest, WrongAndRightPasscodes) {
  auto wrong = login("nope");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(errorOf(wrong), "Incorrect passcode.");
  EXPECT_TRUE(authRequired(wrong));
  // Spaces, tabs and line ends around a pasted passcode are dropped before the comparison, so all
  // three forms log in and receive the same cookie.
  for (const std::string& presented : {kToken, "  " + kToken + "\n", "\t" + kToken + "\r\n"}) {
    auto ok = login(presented);
    ASSERT_EQ(ok.status, 200);
    EXPECT_EQ(json::parse(ok.body), json({{"ok", true}}));
    EXPECT_EQ(ok.headers["set-cookie"], "mk_direct=" + kToken + "; HttpOnly; SameSite=Lax; Path=/");
  }
}

TEST_F(DirectTest, PasscodeAfterDirectWasSwitchedOff) {
  // Direct goes off while the login's body is being read.
  // The switch-off runs on its own; the test waits for it to finish so that no work outlives the fixture.
  auto switchedOff = std::make_shared<std::atomic<bool>>(false);
  hook = [&] {
    hook = nullptr;
    asio::co_spawn(sharedPool().get_executor(), front->server->configureDirect(false, port, kToken),
                   [switchedOff](std::exception_ptr) { *switchedOff = true; });
    // The login is held here until the configuration reads as off, so the passcode is certain to
    // be judged after the change. The switch-off itself may still be running at this point.
    ASSERT_TRUE(waitUntil([&] { return !front->server->directConfig().enabled; }));
  };
  auto r = login(kToken);
  EXPECT_EQ(r.status, 401);
  // The right passcode gets its own message here, not "Incorrect passcode.".
  EXPECT_EQ(errorOf(r), "Direct access has expired.");
  EXPECT_TRUE(authRequired(r));
  EXPECT_TRUE(waitUntil([&] { return switchedOff->load(); }));
  // No value means that nothing is listening.
  EXPECT_FALSE(front->server->directListeningPort());
}

TEST_F(DirectTest, DisabledOrWithoutToken) {
  // With an empty token the listener stays up and answers 403, whereas switching off removes it
  // and a connection can't even be opened.
  await(front->server->configureDirect(true, port, ""));
  auto r = direct("GET", "/");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(errorOf(r), "Direct Network is disabled.");
  EXPECT_FALSE(authRequired(r));
  // Off: the listener is gone.
  await(front->server->configureDirect(false, port, kToken));
  EXPECT_FALSE(front->server->directListeningPort());
  EXPECT_THROW(RawClient(port, kDirect), std::runtime_error);
}

TEST_F(DirectTest, FiveFailuresPerMinuteThenTooManyAttempts) {
  // Three failures at 0 s and two at 30 s reach the limit of five.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(login("bad").status, 401);
  front->clock.advance(std::chrono::seconds(30));
  // A wrong token in a link counts too, and the page is still served, without login.
  for (int i = 0; i < 2; ++i) {
    auto page = direct("GET", "/?token=bad");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.headers.count("set-cookie"), 0u);
    EXPECT_EQ(page.body, kPage);
  }
  // An empty token item is ignored and not counted.
  EXPECT_EQ(direct("GET", "/?token=").status, 200);
  // The sixth attempt is refused before the comparison, even when right.
  auto limited = login(kToken);
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(errorOf(limited), "Too many failed attempts. Try again in a minute.");
  EXPECT_TRUE(authRequired(limited));
  // Links and logins share one count per address, so the right token in a link is held back as
  // well.
  auto link = direct("GET", "/?token=" + kToken);
  EXPECT_EQ(link.status, 429);
  EXPECT_TRUE(authRequired(link));
  // Once the three oldest failures are a minute old, one more attempt is compared.
  front->clock.advance(std::chrono::seconds(30));
  auto ok = login(kToken);
  EXPECT_EQ(ok.status, 200);
  // A success forgets the failures.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(login("bad").status, 401);
  EXPECT_EQ(login(kToken).status, 200);
}

TEST_F(DirectTest, TokenLinkLogsIn) {
  // A page opened with the right token is served directly, with the cookie and the initial status
  // in the same answer, so the client needs no second request to be logged in.
  auto page = direct("GET", "/?token=" + kToken);
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.headers["set-cookie"], "mk_direct=" + kToken + "; HttpOnly; SameSite=Lax; Path=/");
  EXPECT_EQ(page.headers["referrer-policy"], "no-referrer");
  EXPECT_EQ(page.headers["cache-control"], "no-store");
  EXPECT_NE(page.body.find("window.__mkInitialStatus="), std::string::npos);

  struct Case {
    std::string target, location;
  };
  // Targets other than a page are redirected to the same path without the token, even when no such
  // file exists. A path starting with two slashes would be read by a browser as another host, so
  // it becomes "/", while "%20" stays encoded as it came.
  for (const auto& c : std::vector<Case>{{"/app.js?token=" + kToken, "/app.js"},
                                         {"/missing.js?token=" + kToken, "/missing.js"},
                                         {"//evil.example/x.js?token=" + kToken, "/"},
                                         {"/a%20b.js?token=" + kToken, "/a%20b.js"}}) {
    SCOPED_TRACE(c.target);
    auto r = direct("GET", c.target);
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.headers["location"], c.location);
    EXPECT_EQ(r.headers["set-cookie"], "mk_direct=" + kToken + "; HttpOnly; SameSite=Lax; Path=/");
    EXPECT_EQ(r.headers["cache-control"], "no-store");
    EXPECT_EQ(r.headers["x-frame-options"], "DENY");
    EXPECT_EQ(r.headers["x-content-type-options"], "nosniff");
    EXPECT_EQ(r.headers.count("content-type"), 0u);
    EXPECT_EQ(r.body, "");
  }
}

TEST_F(DirectTest, CookieDecidesTheStatusInThePage) {
  EXPECT_EQ(direct("GET", "/").body, kPage);
  struct Case {
    std::string cookie;
    bool valid;
  };
  // The cookie name is case-sensitive, empty pieces and pieces without a value are skipped, and
  // the first mk_direct decides even if a later one is right.
  const std::vector<Case> cases = {
      {"mk_direct=" + kToken, true},
      {"theme=dark; mk_direct=" + kToken, true},
      {"theme=dark; mk_direct=old; mk_direct=" + kToken, false},
      {"MK_DIRECT=" + kToken, false},
      {"mk_direct=" + kToken + "x", false},
      {"junk; ;mk_direct=" + kToken, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cookie);
    auto page = direct("GET", "/display/1", "Cookie: " + c.cookie + "\r\n");
    // The page is served either way and only the embedded status depends on the cookie. The API
    // call below must judge the same header alike, with 200 or 401.
    EXPECT_EQ(page.body.find("window.__mkInitialStatus=") != std::string::npos, c.valid);
    EXPECT_EQ(direct("GET", "/api/echo", "Cookie: " + c.cookie + "\r\n").status, c.valid ? 200 : 401);
  }
  // Rotating the token logs every viewer out at once.
  await(front->server->configureDirect(true, port, "rotated"));
  EXPECT_EQ(direct("GET", "/api/echo", "Cookie: mk_direct=" + kToken + "\r\n").status, 401);
}

TEST_F(DirectTest, SamePortNewTokenKeepsTheListenerAndForgetsFailures) {
  // Five failures use up the window, so a later 200 for the new token shows that they were
  // forgotten.
  for (int i = 0; i < 5; ++i) login("bad");
  EXPECT_EQ(login(kToken).status, 429);
  RawClient kept(port, kDirect);  // an open connection survives the change
  await(front->server->configureDirect(true, port, "fresh"));
  EXPECT_EQ(login("fresh").status, 200);
  // The old connection sends its first request only now, with the new token. A 200 shows that both
  // the socket was kept and the token is looked up per request.
  kept.send("GET /api/echo HTTP/1.1\r\nHost: " + host + "\r\nCookie: mk_direct=fresh\r\n\r\n");
  auto r = kept.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(DirectTest, PortInUseThrowsAndTheOldListenerKeepsServing) {
  // Occupy another port on the Direct address.
  int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, kDirect, &sa.sin_addr);
  // The port in sa is still 0, so the kernel picks a free one; getsockname below reads back which.
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  socklen_t len = sizeof sa;
  getsockname(blocker, reinterpret_cast<sockaddr*>(&sa), &len);
  const uint16_t busy = ntohs(sa.sin_port);

  // The port has to be bound before the configuration is replaced. The failed call therefore
  // leaves both the old port and the old token in force, as the checks after it confirm.
  EXPECT_THROW(await(front->server->configureDirect(true, busy, "new-token")), asio::system_error);
  ::close(blocker);
  EXPECT_EQ(front->server->directListeningPort(), port);
  EXPECT_EQ(front->server->directConfig().token, kToken);
  EXPECT_EQ(login(kToken).status, 200);
  EXPECT_EQ(login("new-token").status, 401);
}

TEST_F(DirectTest, TwoQuickReconfigurationsLeaveOnlyTheLater) {
  const uint16_t a = freePort(kDirect), b = freePort(kDirect);
  ASSERT_NE(a, b);
  // Both calls start, in this order, before either has finished binding: on one strand the first runs
  // until it waits for its listener, then the second begins.
  auto strand = asio::make_strand(sharedPool().get_executor());
  // Spawning on the strand returns at once with a future, so the second call is queued before the
  // first is waited for.
  auto first = asio::co_spawn(strand, front->server->configureDirect(true, a, "first"), asio::use_future);
  auto second = asio::co_spawn(strand, front->server->configureDirect(true, b, "second"), asio::use_future);
  first.get();  // the earlier call gives way without an error
  second.get();
  EXPECT_EQ(front->server->directListeningPort(), b);
  EXPECT_EQ(front->server->directConfig().token, "second");
  // The first listener may go away slightly after both calls have returned, so this retries until
  // a connection to its port is refused.
  EXPECT_TRUE(waitUntil([&] {
    try {
      RawClient probe(a, kDirect);
      return false;
    } catch (const std::runtime_error&) {
      return true;
    }
  }));
  EXPECT_THROW(RawClient(port, kDirect), std::runtime_error);  // the original listener is gone too
  EXPECT_EQ(direct("GET", "/api/echo", "Cookie: mk_direct=second\r\n", std::nullopt, b).status, 200);
}

TEST_F(DirectTest, TheTokenNeverReachesTheLog) {
  // The sink is passed as a plain function and can't capture, so its storage is static. The mutex
  // is there because lines can be logged from the server's threads while the test runs.
  static std::mutex mutex;
  static std::vector<std::string> lines;
  setLogSink(
      [](const std::string& line, void*) {
        std::lock_guard lock(mutex);
        lines.push_back(line);
      },
      nullptr);
  // These calls take the token through a page link, a redirect, a right login and a wrong one. The
  // wrong passcode and the later "-next" token both contain the real token, so one search finds
  // any of them.
  direct("GET", "/?token=" + kToken);
  direct("GET", "/app.js?token=" + kToken);
  login(kToken);
  login(kToken + "x");
  int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, kDirect, &sa.sin_addr);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  socklen_t len = sizeof sa;
  getsockname(blocker, reinterpret_cast<sockaddr*>(&sa), &len);
  EXPECT_THROW(await(front->server->configureDirect(true, ntohs(sa.sin_port), kToken + "-next")),
               asio::system_error);
  ::close(blocker);
  await(front->server->configureDirect(false, port, kToken));
  // The sink is taken out before the lines are examined, and the lock keeps the list still during
  // the search.
  setLogSink(nullptr, nullptr);
  std::lock_guard lock(mutex);
  for (const auto& line : lines) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
}

TEST_F(DirectTest, OneAddressHoldsAtMostSixtyFourConnections) {
  const std::string asset = "GET /app.js HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  // Reading a whole answer proves that the server has accepted the connection and counts it before
  // the next is opened. The connection stays open afterwards.
  auto served = [&](RawClient& c) {
    if (!c.send(asset)) return false;
    auto r = c.read();
    return r && r->status == 200;
  };
  std::vector<std::unique_ptr<RawClient>> held;
  for (size_t i = 0; i < HostHTTPServer::kDirectConnectionsPerPeer; ++i) {
    held.push_back(std::make_unique<RawClient>(port, kDirect, "127.0.0.5"));
    ASSERT_TRUE(served(*held.back())) << i;
  }
  RawClient extra(port, kDirect, "127.0.0.5");
  EXPECT_TRUE(extra.closedByPeer()) << "one more from the same address is closed before anything is read";
  RawClient other(port, kDirect, "127.0.0.6");
  EXPECT_TRUE(served(other)) << "another address is not held back";

  // Once one of the 64 has gone, its address has a place again.
  held.pop_back();
  // The server notices the closed connection a little later, so new ones are tried until one is
  // served. A refused attempt is destroyed at the end of its round and holds no place.
  EXPECT_TRUE(waitUntil([&] {
    RawClient again(port, kDirect, "127.0.0.5");
    return served(again);
  }));

  // The loopback listener has no such limit.
  const std::string local = "GET /app.js HTTP/1.1\r\nHost: " + front->localHost() + "\r\n\r\n";
  std::vector<std::unique_ptr<RawClient>> locals;
  // Eight more than the Direct limit are held open at once, all from one address.
  for (size_t i = 0; i < HostHTTPServer::kDirectConnectionsPerPeer + 8; ++i) {
    locals.push_back(std::make_unique<RawClient>(front->port()));
    ASSERT_TRUE(locals.back()->send(local));
    auto r = locals.back()->read();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200);
  }
}

TEST_F(DirectTest, DirectLeavesAReserveOfDescriptorsToTheLoopbackListener) {
#if defined(MK_TEST_ASAN)
  GTEST_SKIP() << "the sanitizers' own checks need spare descriptors";
#endif
  // The listener is made under a low limit.
  DescriptorHog hog(512);
  // The limit is read after it was lowered, so the reserve is computed from the same figure that
  // the new listener sees.
  const size_t limit = openFileLimit();
  const size_t reserve = HostHTTPServer::directDescriptorReserve(limit);
  // With a reserve of zero the rest of the test would show nothing.
  ASSERT_GT(reserve, 0u);
  const uint16_t lowPort = freePort(kDirect);
  await(front->server->configureDirect(true, lowPort, kToken));
  const std::string directHost = std::string(kDirect) + ":" + std::to_string(lowPort);
  const std::string asset = "GET /app.js HTTP/1.1\r\nHost: " + directHost + "\r\n\r\n";

  // Use descriptors up to a few short of the reserve.
  hog.fill(reserve + 8);
  std::vector<std::unique_ptr<RawClient>> clients;
  size_t served = 0;
  bool refused = false;
  // Client and server share this process, so each connection costs a descriptor at both ends. With
  // 8 left above the reserve, the refusal has to come well before 16 tries.
  while (!refused && clients.size() < 16) {
    clients.push_back(std::make_unique<RawClient>(lowPort, kDirect, "127.0.0.7"));
    // A refusal may show as a failed send or as a read without an answer, so both count as one.
    if (clients.back()->send(asset) && clients.back()->read())
      ++served;
    else
      refused = true;
  }
  EXPECT_TRUE(refused) << "the Direct listener stops short of the reserve";
  EXPECT_GE(served, 1u);
  EXPECT_LE(served, 8u);
  // This runs while the clients are still held, so descriptors remain scarce when the loopback
  // request arrives.
  auto local = front->exchange("GET /app.js HTTP/1.1\r\nHost: " + front->localHost() + "\r\n\r\n");
  EXPECT_EQ(local.status, 200) << "the loopback listener still has descriptors";

  // Descriptors are given back before the clock moves, so that the next count already finds them
  // free.
  hog.release();
  clients.clear();
  // The next count of descriptors lets Direct connections in again.
  front->clock.advance(std::chrono::milliseconds(100));
  EXPECT_TRUE(waitUntil([&] {
    RawClient again(lowPort, kDirect, "127.0.0.7");
    return again.send(asset) && again.read().has_value();
  }));
}
