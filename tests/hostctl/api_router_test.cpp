/*
 * Calls handleAPIRequest directly, without a network, and checks how the API treats requests from
 * the host itself, from the tailnet and from the Direct listener. RouterTest::call builds a
 * request for one of these origins and runs the handler to its result. The tests then look at the
 * reply and at the fakes behind the host, such as its media service and clipboard. One host serves
 * a whole test, so a later call sees what earlier ones changed. The large table covers routing and
 * refusals, and the smaller tests cover reply contents and side effects.
 */
#include "hostctl_fixture.h"
#include "host/api_router.h"

using namespace mk;
using namespace mk::test;
using nlohmann::json;

namespace {

// Where a request appears to come from. Local and direct each set a flag on the request, while
// tailnet sets neither and differs only by its client address.
enum class From { local, tailnet, direct };

const char* name(From f) { return f == From::local ? "local" : f == From::tailnet ? "tailnet" : "direct"; }

// makeHost runs in SetUp, so every test begins with a new host.
struct RouterTest : ControllerFixture {
  void SetUp() override { makeHost(); }

  // Builds a request as the listener for that origin would hand it over. `token` counts only for
  // direct requests. Without one the current token is read at the time of the call, so requests
  // keep working after a rotation.
  HostResponse call(From from, std::string method, std::string path, std::string body = "",
                    std::map<std::string, std::string> query = {}, std::optional<std::string> token = std::nullopt) {
    HostRequest r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.body = std::move(body);
    r.isLocal = from == From::local;
    r.isDirect = from == From::direct;
    if (from == From::tailnet) r.clientAddress = "100.64.0.7";
    if (from == From::direct) {
      r.clientAddress = "192.168.1.9";
      // Passing a token replaces the valid one, which is how a test plays a viewer with an
      // outdated link.
      r.directToken = token ? token : std::optional<std::string>(host->directConfig().token);
    }
    // Tailnet and Direct requests share one Host, so the Host cannot be what makes their results
    // differ.
    r.host = from == From::local ? "127.0.0.1:17581" : "192.168.1.20:9000";
    r.query = std::move(query);
    return run(handleAPIRequest(host, std::move(r)));
  }
};

// One row: a request from each origin and what each origin must get back. An empty message means success
// (status 200, a JSON body); otherwise the API error reply with exactly that message.
struct Row {
  const char* method;
  const char* path;
  const char* body;
  // The three expectations follow the order local, tailnet, direct, and the rows depend on that
  // order because they are filled by position.
  struct Want {
    int status;
    const char* error;
  } local, tailnet, direct;
};

constexpr Row::Want ok{200, ""};
// Keeps the pointer and not a copy of the text, so the message must outlive the row, as a string
// literal does.
Row::Want err(int s, const char* m) { return {s, m}; }

}  // namespace

TEST_F(RouterTest, RoutesByOriginAndRefusals) {
  // Direct is switched on before the table runs, because the direct column takes its token from
  // this configuration.
  run(host->updateDirect(true, 9000, false));
  const auto unknown = err(404, "Unknown endpoint.");
  const auto localOnly = err(403, "Local access required.");
  const auto badJSON = err(400, "Invalid JSON object.");
  const auto closed = err(404, "Session closed.");
  const auto noFiles = err(400, "No valid clipboard files.");
  const auto noUpdate = err(409, "No update available.");
  // The rows run in order on one host, so their effects last: after the port 9001 row Direct stays
  // on 9001. Several rows fix the order of checks. Port 80 gets the router's short message, while
  // 7443 passes that bound and gets the controller's longer one. A body of [1] for the unknown
  // action "zoom" is refused as JSON before the action is looked up. "a/b" counts as a single
  // session id, so its stats say the session is closed, not that the endpoint is unknown.
  const Row rows[] = {
      {"GET", "/api/device", "", ok, ok, ok},
      {"GET", "/api/control-state", "", ok, ok, ok},
      {"POST", "/api/control-state", "", ok, ok, ok},
      {"GET", "/api/status", "", ok, ok, ok},
      {"PUT", "/api/status", "", unknown, unknown, unknown},
      {"get", "/api/status", "", unknown, unknown, unknown},
      {"GET", "/api/status/", "", unknown, unknown, unknown},
      {"GET", "/api/offer", "", unknown, unknown, unknown},
      // Wake-on-LAN: refused to Direct; "peer" only for local requests; the address form needs a MAC.
      {"POST", "/api/wake", R"({"mac": "aa-bb-cc-dd-ee-ff"})", err(400, "Invalid MAC address. Expected XX:XX:XX:XX:XX:XX."),
       err(400, "Invalid MAC address. Expected XX:XX:XX:XX:XX:XX."), err(403, "Tailnet access required.")},
      {"POST", "/api/wake", R"({"peer": "Studio"})", err(404, "No cached MAC address found for 'Studio'."),
       err(400, "Invalid MAC address. Expected XX:XX:XX:XX:XX:XX."), err(403, "Tailnet access required.")},
      {"POST", "/api/wake", R"({"peer": 5, "mac": "aa:bb:cc:dd:ee:ff"})", err(400, "Invalid peer."), ok,
       err(403, "Tailnet access required.")},
      {"POST", "/api/wake", R"({"mac": "aa:bb:cc:dd:ee:ff", "broadcast": 7})", err(400, "Invalid broadcast."),
       err(400, "Invalid broadcast."), err(403, "Tailnet access required.")},
      {"POST", "/api/wake", "[]", badJSON, badJSON, err(403, "Tailnet access required.")},
      // Updates: the check is local only, the install is open to every origin.
      {"POST", "/api/update/check", "", ok, localOnly, localOnly},
      {"POST", "/api/update/install", "", noUpdate, noUpdate, noUpdate},
      // Direct Network settings: local only; the router's own port bound comes before the controller.
      {"POST", "/api/direct", R"({"port": 80})", err(400, "Direct port must be between 1024 and 65535."), localOnly,
       localOnly},
      {"POST", "/api/direct", R"({"port": 70000})", err(400, "Direct port must be between 1024 and 65535."), localOnly,
       localOnly},
      {"POST", "/api/direct", R"({"port": 7443})",
       err(400, "Direct port must be between 1024 and 65535 (excluding 7443 and 17581)."), localOnly, localOnly},
      {"POST", "/api/direct", R"({"enabled": 1})", err(400, "Invalid enabled."), localOnly, localOnly},
      {"POST", "/api/direct", R"({"port": 9000.5})", err(400, "Invalid port."), localOnly, localOnly},
      {"POST", "/api/direct", R"({"rotateToken": "yes"})", err(400, "Invalid rotateToken."), localOnly, localOnly},
      {"POST", "/api/direct", R"({"port": 9001})", ok, localOnly, localOnly},
      // Offers: payload checks, then the display; no display can be captured yet.
      {"POST", "/api/offer", "x", badJSON, badJSON, badJSON},
      {"POST", "/api/offer", R"({"sdp": "v=0", "displayID": "main", "fps": 60, "audio": 1})",
       err(400, "Invalid offer payload."), err(400, "Invalid offer payload."), err(400, "Invalid offer payload.")},
      {"POST", "/api/offer", R"({"sdp": "v=0", "displayID": "main", "fps": 60.5, "audio": true})",
       err(400, "Invalid offer payload."), err(400, "Invalid offer payload."), err(400, "Invalid offer payload.")},
      {"POST", "/api/offer", R"({"sdp": "v=0", "displayID": "main", "fps": 60, "audio": true})",
       err(404, "This display is unavailable."), err(404, "This display is unavailable."),
       err(404, "This display is unavailable.")},
      // Sessions.
      {"POST", "/api/sessions/abc", "{}", unknown, unknown, unknown},
      {"POST", "/api/sessions/abc/zoom", "{}", unknown, unknown, unknown},
      {"POST", "/api/sessions/abc/zoom", "[1]", badJSON, badJSON, badJSON},
      {"POST", "/api/sessions/s1/audio", "{}", err(400, "Invalid audio offer."), err(400, "Invalid audio offer."),
       err(400, "Invalid audio offer.")},
      {"POST", "/api/sessions/s1/audio", R"({"sdp": "v=0"})", ok, ok, ok},
      {"POST", "/api/sessions/gone/audio", R"({"sdp": "v=0"})", closed, closed, closed},
      {"POST", "/api/sessions/s1/stream", R"({"fps": 45})", err(400, "Unsupported frame rate."),
       err(400, "Unsupported frame rate."), err(400, "Unsupported frame rate.")},
      {"POST", "/api/sessions/s1/stream", R"({"fps": 60, "showCursor": true})", ok, ok, ok},
      {"POST", "/api/sessions/gone/stream", "{}", closed, closed, closed},
      {"POST", "/api/sessions/s1/display", R"({"displayId": "main"})", err(404, "Display not found."),
       err(404, "Display not found."), err(404, "Display not found.")},
      {"GET", "/api/sessions/s1/stats", "", ok, ok, ok},
      {"GET", "/api/sessions/a/b/stats", "", closed, closed, closed},
      {"GET", "/api/sessions/gone/stats", "", closed, closed, closed},
      {"DELETE", "/api/sessions/", "", ok, ok, ok},
      // Drop target and clipboard.
      {"POST", "/api/drop-target", R"({"x": 0.5})", err(400, "Supply finite x and y coordinates."),
       err(400, "Supply finite x and y coordinates."), err(400, "Supply finite x and y coordinates.")},
      {"POST", "/api/drop-target", R"({"x": true, "y": 0.5})", err(400, "Supply finite x and y coordinates."),
       err(400, "Supply finite x and y coordinates."), err(400, "Supply finite x and y coordinates.")},
      {"POST", "/api/drop-target", R"({"x": 0.5, "y": 0.5})", ok, ok, ok},
      {"GET", "/api/clipboard", "", ok, ok, ok},
      {"POST", "/api/clipboard", R"({"files": [1]})", err(400, "Expected clipboard text, html, or files."),
       err(400, "Expected clipboard text, html, or files."), err(400, "Expected clipboard text, html, or files.")},
      {"POST", "/api/clipboard", R"({"text": 5, "html": null})", err(400, "Expected clipboard text, html, or files."),
       err(400, "Expected clipboard text, html, or files."), err(400, "Expected clipboard text, html, or files.")},
      {"POST", "/api/clipboard", "[]", badJSON, badJSON, badJSON},
      {"POST", "/api/clipboard", R"({"text": "a", "files": ["b"]})", ok, ok, ok},
      {"POST", "/api/clipboard", R"({"html": "<b>a</b>"})", ok, ok, ok},
      {"POST", "/api/clipboard", R"({"files": ["nothing-staged"]})", noFiles, noFiles, noFiles},
      {"POST", "/api/clipboard", R"({"files": ["x"], "paste": true, "x": 0.5, "y": 0.5})", noFiles, noFiles, noFiles},
      // The display routes have a table of their own against a real X server (tests/session).
  };
  for (const auto& row : rows) {
    for (From from : {From::local, From::tailnet, From::direct}) {
      const Row::Want& want = from == From::local ? row.local : from == From::tailnet ? row.tailnet : row.direct;
      // Restored before every call, because requests such as DELETE can remove sessions and later
      // rows need s1 to exist.
      media->sessions = {{"s1", false, {}}};
      auto res = call(from, row.method, row.path, row.body);
      std::string where = std::string(row.method) + " " + row.path + " " + row.body + " from " + name(from);
      EXPECT_EQ(res.status, want.status) << where << " -> " << res.body;
      EXPECT_EQ(res.headers["content-type"], "application/json") << where;
      // With exceptions off, a broken body gives a discarded value, which is not an object. The
      // assertion then fails and names the row, where an exception would not.
      json body = json::parse(res.body, nullptr, false);
      ASSERT_TRUE(body.is_object()) << where;
      if (want.status == 200) {
        // A reply with status 200 may still have an "error" member next to others, as the update
        // check does with "ok": false. Only a body made of nothing but "error" counts as a failure
        // sent with the wrong status.
        EXPECT_FALSE(body.size() == 1 && body.contains("error")) << where << " -> " << res.body;
      } else {
        EXPECT_EQ(body, (json{{"error", want.error}})) << where << ": only \"error\", never authRequired";
      }
    }
  }
}

// The query's numbers read as the viewer wrote them whatever the desktop's locale (Qt sets it for the C
// library; under de_DE the C library's reader takes "0.5" for 0 and stops at the point).
TEST_F(RouterTest, DropTargetQueryNumbersReadTheSameInEveryLocale) {
  // y stays valid in each request, so the status depends on how x is read.
  auto ask = [&](const char* x) {
    return call(From::tailnet, "GET", "/api/drop-target", "", {{"x", x}, {"y", "0.5"}}).status;
  };
  // The first pair runs under the test's starting locale, so the basic rule is checked even where
  // the German one is missing and the rest is skipped.
  EXPECT_EQ(ask("0.5"), 200);
  EXPECT_EQ(ask("0,5"), 400);
  // The locale stays switched until `german` goes out of scope at the end of the test, so both
  // requests below are read under it.
  test::ScopedLocale german(test::kCommaLocale);
  if (!german.active()) GTEST_SKIP() << test::kCommaLocale << " is not generated (tools/test does it)";
  // The answers must be the same as before the switch: the point is still accepted, and the comma
  // is still refused although it is this locale's decimal sign.
  EXPECT_EQ(ask("0.5"), 200);
  EXPECT_EQ(ask("0,5"), 400);
}

TEST_F(RouterTest, DirectOfferNeedsTheCurrentToken) {
  // A display that resolves is needed to reach the token check; without one the refusal is the display's.
  run(host->updateDirect(true, 9000, false));
  std::string body = R"({"sdp": "v=0", "displayID": "main", "fps": 60, "audio": true})";
  // The display is looked up before the token, so an offer with a stale token still gets the
  // display's 404 here.
  auto res = call(From::direct, "POST", "/api/offer", body, {}, std::string("stale"));
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(json::parse(res.body)["error"], "This display is unavailable.");
  // The refusal is also left in the media service's lastError, with the same text as in the reply.
  EXPECT_EQ(media->lastError, "This display is unavailable.") << "every offer failure is recorded";
}

TEST_F(RouterTest, ReplyContents) {
  auto dev = json::parse(call(From::direct, "GET", "/api/device").body);
  EXPECT_EQ(dev["service"], "marrowkite");
  // The "lan" member is held back from Direct viewers, while a tailnet request to the same route
  // gets it.
  EXPECT_FALSE(dev.contains("lan"));
  EXPECT_TRUE(json::parse(call(From::tailnet, "GET", "/api/device").body).contains("lan"));

  auto check = json::parse(call(From::local, "POST", "/api/update/check").body);
  // A check that fails is still answered with status 200, as the table shows. The failure is
  // reported in "ok" and "error", and the update state remains idle.
  EXPECT_EQ(check["ok"], false);
  EXPECT_TRUE(check["error"].is_string());
  EXPECT_EQ(check["update"]["state"], "idle");

  auto d = json::parse(call(From::local, "POST", "/api/direct", R"({"enabled": true, "port": 9100})").body);
  EXPECT_EQ(d["port"], 9100);
  EXPECT_EQ(d["enabled"], true);
  EXPECT_EQ(d["token"], host->directConfig().token) << "the local Direct reply carries the credentials";
  auto rotated = json::parse(call(From::local, "POST", "/api/direct", R"({"rotateToken": true})").body);
  // `d` holds the token from before this request, so the comparison shows that the rotation really
  // replaced it.
  EXPECT_NE(rotated["token"], d["token"]);

  // Sessions "x" and "y" both exist, so a router that cut the id at the slash would hit a real
  // one. The recorded id "x/y" shows that it does not, and the reply is 200 although no session
  // has that id.
  media->sessions = {{"x", false, {}}, {"y", false, {}}};
  EXPECT_EQ(call(From::tailnet, "DELETE", "/api/sessions/x/y").status, 200);
  EXPECT_EQ(media->removed.back(), "x/y") << "everything after the prefix is the id";

  // The session lists the same client address that call() gives to tailnet requests. That match
  // makes GET report viewing, and the POST then ends the session, so its own reply already says
  // false.
  media->sessions = {{"a", false, {"100.64.0.7"}}};
  EXPECT_EQ(json::parse(call(From::tailnet, "GET", "/api/control-state").body), (json{{"viewing", true}}));
  EXPECT_EQ(json::parse(call(From::tailnet, "POST", "/api/control-state").body), (json{{"viewing", false}}));
  EXPECT_TRUE(media->sessions.empty());
}

TEST_F(RouterTest, ReverseControlMapsToItsCode) {
  // A media service whose stream settings call fails as if another device were in control, to show
  // how that exception becomes a reply.
  struct Reverse : FakeMedia {
    asio::awaitable<bool> updateSessionSettings(std::string, std::optional<int64_t>, bool, std::optional<int64_t>,
                                                std::optional<bool>) override {
      throw ReverseControlActive();
      // Never reached, but co_return is what makes this function a coroutine. Without it the
      // exception would leave the plain call instead of coming out of the awaited result.
      co_return false;
    }
  };
  // The host takes ownership of the replacement, so from here on the fixture's `media` is no
  // longer the service that answers.
  host->setMediaService(std::make_unique<Reverse>());
  auto res = call(From::tailnet, "POST", "/api/sessions/s1/stream", "{}");
  EXPECT_EQ(res.status, 409);
  // Unlike the error replies in the table, which hold "error" alone, this one carries a "code"
  // that a client can test without comparing text.
  EXPECT_EQ(json::parse(res.body),
            (json{{"error", "Another device is already controlling this host."}, {"code", "reverse-control"}}));
}

TEST_F(RouterTest, ClipboardRouteWritesReadsAndStagesFiles) {
  auto post = [&](const json& body) { return call(From::tailnet, "POST", "/api/clipboard", body.dump()); };
  // An empty clipboard reads as empty text, not as an error or an empty object.
  EXPECT_EQ(json::parse(call(From::tailnet, "GET", "/api/clipboard").body), (json{{"text", ""}}));
  // When a body has both text and files the text wins. "ignored" names no staged file, and by
  // itself such a name would be refused.
  EXPECT_EQ(post({{"text", "from the viewer"}, {"files", {"ignored"}}}).body, "{}");
  // Read back through another origin: the clipboard is the host's own and not kept per viewer.
  EXPECT_EQ(json::parse(call(From::direct, "GET", "/api/clipboard").body), (json{{"text", "from the viewer"}}));

  // 2,097,153 is 2 * 1024 * 1024 + 1, one byte over the limit. The clipboard must still hold the
  // earlier text afterwards.
  auto big = post({{"text", std::string(2097153, 'a')}});
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(json::parse(big.body)["error"], "Clipboard content exceeds 2 MB limit.");
  EXPECT_EQ(board->items().back().data, "from the viewer");

  // Requests name a staged file relative to this folder, so "t1/a.txt" stands for this path.
  const auto staged = dir.path() / "tmp" / "MarrowkiteClipboard" / "t1" / "a.txt";
  writeFile(staged, "a");
  // The clipboard holds files as a URI list, in which each line ends with a carriage return and a
  // line feed.
  const std::string uri = "file://" + staged.string() + "\r\n";
  // Cleared before each post, so the check after it cannot pass on what an earlier step left
  // behind.
  board->write({});
  EXPECT_EQ(post({{"files", {"t1/a.txt"}}, {"paste", true}}).body, "{}") << "no point: staged only";
  EXPECT_EQ(board->items().back().data, uri);
  board->write({});
  // Having a point makes the host try to deliver the files, and the reply then says whether they
  // were pasted or dropped. Here neither happened.
  EXPECT_EQ(json::parse(post({{"files", {"t1/a.txt"}}, {"paste", true}, {"x", 0.5}, {"y", 0.25}}).body),
            (json{{"pasted", false}, {"dropped", false}}));
  EXPECT_EQ(board->items().back().data, uri) << "the files are left on the clipboard for a paste";
}

TEST_F(RouterTest, ClipboardChangesReachEveryViewerWhileOneIsConnected) {
  media->sessions = {{"s1", false, {}}, {"s2", true, {}}};
  // Filling `sessions` directly tells the host nothing, so the test reports the count itself. That
  // report is what starts the clipboard watch.
  media->onSessionCountChanged(2);
  board->write({{"text/plain;charset=utf-8", "copied on the host"}});
  // Time is virtual, so the wait ends at the first message sent or after two simulated seconds,
  // without any real delay.
  runVirtual(ctx, clock, [&] { return !media->sent.empty(); }, std::chrono::seconds(2));
  const std::string notice = R"({"text":"copied on the host","type":"clipboard-text"})";
  // Both viewers get the same notice, in session order. The fake records each message with the
  // session id and a colon in front.
  EXPECT_EQ(media->sent, (std::vector<std::string>{"s1:" + notice, "s2:" + notice}));

  // The viewer's own paste is not sent back; and once the last viewer has gone nothing is watched.
  media->sent.clear();
  // (The route's own run of the executor would wait for the watch for ever: the write is made directly.)
  host->setClipboard(std::string("pasted by a viewer"), std::nullopt);
  // The condition is never true, so the full two seconds pass. Showing that nothing is sent needs
  // the whole span, not an early stop.
  runVirtual(ctx, clock, [] { return false; }, std::chrono::seconds(2));
  EXPECT_TRUE(media->sent.empty());
  // A count of zero stops the watch, so the write below, which would have been announced before,
  // stays on the host.
  media->onSessionCountChanged(0);
  board->write({{"text/plain;charset=utf-8", "after everyone left"}});
  runVirtual(ctx, clock, [] { return false; }, std::chrono::seconds(2));
  EXPECT_TRUE(media->sent.empty());
}
