// The host HTTP front on its loopback listener: the local and tailnet gate, routing, body limits, the
// Origin rule and the web client's files.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <cstring>
#include <zlib.h>

#include "host_front_fixture.h"

using nlohmann::json;
using namespace mk;
using namespace mk::test;

namespace {
std::string req(const std::string& method, const std::string& target, const std::string& headers,
                const std::string& body = "") {
  std::string out = method + " " + target + " HTTP/1.1\r\n" + headers;
  if (!body.empty() || method == "POST") out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return out + "\r\n" + body;
}
}  // namespace

TEST(LocalGate, AdmissionRows) {
  Front f;
  const std::string host = "Host: " + f.localHost() + "\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no headers at all", "GET / HTTP/1.1\r\n\r\n", 403, "Private connection required."},
      {"funnel header", req("GET", "/api/status", host + "Tailscale-Funnel-Request: ?1\r\n"), 403,
       "Private connection required."},
      {"no host", req("GET", "/api/status", "Accept: */*\r\n"), 403, "Private connection required."},
      {"localhost is not the loopback address", req("GET", "/api/status", "Host: localhost:" + std::to_string(f.port()) + "\r\n"),
       403, "Unknown host."},
      {"wrong port", req("GET", "/api/status", "Host: 127.0.0.1:1\r\n"), 403, "Unknown host."},
      {"forwarded without a tailnet origin", req("GET", "/api/status", host + "X-Forwarded-For: 10.0.0.5\r\n"), 403,
       "Unknown host."},
      {"local", req("GET", "/api/echo", host), 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = f.exchange(c.request);
    EXPECT_EQ(r.status, c.status);
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf(r), c.error);
      EXPECT_FALSE(json::parse(r.body).contains("authRequired"));
    }
  }
  auto local = json::parse(f.exchange(req("GET", "/api/echo?a=1", host)).body);
  EXPECT_EQ(local["isLocal"], true);
  EXPECT_EQ(local["isDirect"], false);
  EXPECT_TRUE(local["clientAddress"].is_null());
  EXPECT_TRUE(local["directToken"].is_null());
  EXPECT_EQ(local["host"], f.localHost());
  EXPECT_EQ(local["query"], json({{"a", "1"}}));
}

TEST(LocalGate, TailnetRequestsNeedTheRouteOriginAndAForwardedFor) {
  Front f;
  f.server->setRemoteOrigin("https://box.tail1234.ts.net");
  const std::string tailHost = "Host: box.tail1234.ts.net\r\n";
  auto admitted = f.exchange(req("GET", "/api/echo", tailHost + "X-Forwarded-For: , 10.0.0.5 ,, 10.0.0.6 \r\n"));
  ASSERT_EQ(admitted.status, 200);
  auto j = json::parse(admitted.body);
  EXPECT_EQ(j["isLocal"], false);
  // The proxy appends the address it saw: the last entry is the viewer, earlier ones are the client's say.
  EXPECT_EQ(j["clientAddress"], "10.0.0.6");
  EXPECT_EQ(errorOf(f.exchange(req("GET", "/api/echo", tailHost))), "Unknown host.");
  EXPECT_EQ(errorOf(f.exchange(req("GET", "/api/echo", "Host: other.ts.net\r\nX-Forwarded-For: 1.2.3.4\r\n"))),
            "Unknown host.");
  // The origin compares case-sensitively; state changes need it in Origin.
  EXPECT_EQ(errorOf(f.exchange(req("GET", "/api/echo", "Host: BOX.tail1234.ts.net\r\nX-Forwarded-For: 1.2.3.4\r\n"))),
            "Unknown host.");
  EXPECT_EQ(f.exchange(req("POST", "/api/echo", tailHost + "X-Forwarded-For: 1.2.3.4\r\nOrigin: https://box.tail1234.ts.net\r\n", "{}"))
                .status,
            200);
  EXPECT_EQ(errorOf(f.exchange(req("POST", "/api/echo", tailHost + "X-Forwarded-For: 1.2.3.4\r\nOrigin: http://box.tail1234.ts.net\r\n", "{}"))),
            "Open this action from Marrowkite.");
  // A loopback Host with a forwarded header is a tailnet request and needs that exact origin.
  f.server->setRemoteOrigin("https://" + f.localHost());
  auto viaLoopback = f.exchange(req("GET", "/api/echo", "Host: " + f.localHost() + "\r\nX-Forwarded-For: 10.1.1.1\r\n"));
  ASSERT_EQ(viaLoopback.status, 200);
  EXPECT_EQ(json::parse(viaLoopback.body)["isLocal"], false);
  f.server->setRemoteOrigin(std::nullopt);
  EXPECT_EQ(errorOf(f.exchange(req("GET", "/api/echo", tailHost + "X-Forwarded-For: 1.2.3.4\r\n"))), "Unknown host.");
}

TEST(LocalGate, OtherUsersOfTheMachineAreClosedBeforeAnyRead) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Front f;
  const uint16_t port = f.port();
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t pid = fork();
  if (pid == 0) {
    // Only system calls from here on: this is a fork of a threaded process. The child sends nothing: the
    // listener must close the connection on the owner alone.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) _exit(3);
    char buf[64];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    const char* outcome = n == 0 || (n < 0 && errno == ECONNRESET) ? "closed" : n > 0 ? "data" : "timeout";
    (void)!::write(pipefd[1], outcome, strlen(outcome));
    _exit(0);
  }
  close(pipefd[1]);
  std::string got;
  char buf[64];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_EQ(got, "closed");
  EXPECT_EQ(f.routed("/api/echo"), 0u);
  // The host's own user is still served.
  EXPECT_EQ(f.exchange(req("GET", "/api/echo", "Host: " + f.localHost() + "\r\n")).status, 200);
}

TEST(HostRouting, MethodsOriginsAndErrors) {
  Front f;
  const std::string host = "Host: " + f.localHost() + "\r\n";
  const std::string origin = "Origin: HTTP://" + f.localHost() + "\r\n";  // compared ignoring case
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string error;      // empty: a routed success
    std::string routedPath;  // must have reached the router
  };
  const std::vector<Case> cases = {
      {"POST outside the API", req("POST", "/", host), 405, "Method not supported.", ""},
      {"DELETE outside the API", req("DELETE", "/app.js", host), 405, "Method not supported.", ""},
      {"GET needs no origin", req("GET", "/api/status", host), 200, "", "/api/status"},
      {"POST without origin", req("POST", "/api/echo", host, "{}"), 403, "Open this action from Marrowkite.", ""},
      {"DELETE without origin", req("DELETE", "/api/sessions/x", host), 403, "Open this action from Marrowkite.", ""},
      {"foreign origin", req("POST", "/api/echo", host + "Origin: http://evil.example\r\n", "{}"), 403,
       "Open this action from Marrowkite.", ""},
      {"POST with origin", req("POST", "/api/echo", host + origin, "{\"a\":1}"), 200, "", "/api/echo"},
      {"upload without origin", req("POST", "/api/files/upload", host, "x"), 403, "Open this action from Marrowkite.", ""},
      {"upload not here yet", req("POST", "/api/files/upload", host + origin, "x"), 404, "Not found.", ""},
      {"download not here yet", req("GET", "/api/files/download?token=t", host), 404, "Not found.", ""},
      {"PUT upload is an API request", req("PUT", "/api/files/upload", host + origin), 200, "", "/api/files/upload"},
      {"router error", req("GET", "/api/throw", host), 400, "Display busy.", "/api/throw"},
      {"router says too large", req("GET", "/api/too-large", host), 413, "Request body too large.", "/api/too-large"},
      {"bad body framing",
       "POST /api/echo HTTP/1.1\r\n" + host + origin + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400,
       "Invalid HTTP request.", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = c.routedPath.empty() ? 0 : f.routed(c.routedPath);
    auto r = f.exchange(c.request);
    EXPECT_EQ(r.status, c.status);
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf(r), c.error);
    }
    if (!c.routedPath.empty()) {
      EXPECT_EQ(f.routed(c.routedPath), before + 1);
    }
  }
  EXPECT_EQ(f.routed("/api/echo"), 1u);
}

TEST(HostRouting, BodyLimitsAreExact) {
  Front f;
  const std::string head = "Host: " + f.localHost() + "\r\nOrigin: http://" + f.localHost() + "\r\n";
  struct Case {
    std::string path;
    size_t size;
    int status;
  };
  const std::vector<Case> cases = {
      {"/api/echo", 524288, 200},
      {"/api/echo", 524289, 413},
      {"/api/clipboard", 12587008, 200},
      {"/api/clipboard", 12587009, 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.size));
    size_t before = f.routed(c.path);
    auto r = f.exchange(req("POST", c.path, head, std::string(c.size, 'b')));
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(json::parse(r.body)["bodySize"], c.size);
      EXPECT_EQ(f.routed(c.path), before + 1);
    } else {
      EXPECT_EQ(errorOf(r), "Request body too large.");
      EXPECT_EQ(f.routed(c.path), before);
    }
  }
  // A chunked body is counted as it arrives.
  std::string chunked = "POST /api/echo HTTP/1.1\r\n" + head + "Transfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 9; ++i) chunked += "10000\r\n" + std::string(65536, 'c') + "\r\n";
  chunked += "0\r\n\r\n";
  auto r = f.exchange(chunked);
  EXPECT_EQ(r.status, 413);
}

TEST(WebClient, FilesAndRefusals) {
  Front f;
  const std::string host = "Host: " + f.localHost() + "\r\n";
  struct Case {
    std::string target;
    int status;
    std::string type;  // content type, or the error message for failures
    std::string body;  // expected body for plain files
  };
  const std::vector<Case> cases = {
      {"/app.js", 200, "text/javascript", "console.log(1)"},
      {"/style.css", 200, "text/css", "p{}"},
      {"/display", 404, "Not found.", ""},
      {"/index.html", 404, "Not found.", ""},
      {"/sub/x.js", 404, "Not found.", ""},
      {"/sub%2Fx.js", 404, "Not found.", ""},
      {"/app.JS", 404, "Not found.", ""},
      {"/README", 404, "Not found.", ""},
      {"/..", 404, "Not found.", ""},
      {"/missing.js", 404, "Web resource not found.", ""},
      {"/index.html%00.js", 400, "Invalid HTTP request.", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = f.exchange(req("GET", c.target, host));
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.headers["content-type"], c.type);
      EXPECT_EQ(r.headers["cache-control"], "no-store");
      EXPECT_EQ(r.body, c.body);
    } else {
      EXPECT_EQ(errorOf(r), c.type);
    }
  }
}

TEST(WebClient, PageCarriesTheStatusWhenAuthorised) {
  Front f;
  const std::string host = "Host: " + f.localHost() + "\r\n";
  for (const char* target : {"/", "/display/2", "/display/"}) {
    SCOPED_TRACE(target);
    auto r = f.exchange(req("GET", target, host));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-type"], "text/html; charset=utf-8");
    EXPECT_EQ(r.headers["cache-control"], "no-store");
    const std::string script =
        "<script>window.__mkInitialStatus={\"hostName\":\"box\\u003c/script\\u003e\\u003cb\\u003e\\u0026\","
        "\"line\":\"a\\u2028b\"};</script><script>boot()</script>";
    EXPECT_NE(r.body.find(script), std::string::npos) << r.body;
  }
  // HEAD takes the same road without the status, and without a body.
  size_t statusCalls = f.routed("/api/status");
  RawClient client(f.port());
  client.expectHeadOnly(true);
  client.send(req("HEAD", "/", host));
  auto head = client.read();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->headers["content-length"], std::to_string(kPage.size()));
  EXPECT_EQ(f.routed("/api/status"), statusCalls);
  // A failing status leaves the page as it is.
  f.status = json::object();
  f.status["bad"] = std::string("\xff");
  EXPECT_EQ(f.exchange(req("GET", "/", host)).body, kPage);
}

TEST(WebClient, StatusInjection) {
  struct Case {
    std::string page, status;
    std::optional<std::string> result;
  };
  const std::vector<Case> cases = {
      {"a<script>b", "{\"x\":\"</script>\"}",
       "a<script>window.__mkInitialStatus={\"x\":\"\\u003c/script\\u003e\"};</script><script>b"},
      {"<SCRIPT>x", "{}", std::nullopt},
      {"no scripts", "{}", std::nullopt},
      {"<script>", "{\"a\":\"\xE2\x80\xA9&\"}", "<script>window.__mkInitialStatus={\"a\":\"\\u2029\\u0026\"};</script><script>"},
      {"\xff<script>", "{}", std::nullopt},
      {"<script>", "\xff", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(HostHTTPServer::injectInitialStatus(c.page, c.status), c.result) << c.page;
}

TEST(WebClient, TouchIconFallsBackToTheRenderedAppIcon) {
  Front f;
  const std::string host = "Host: " + f.localHost() + "\r\n";
  auto r = f.exchange(req("GET", "/icon-180.png", host));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "image/png");
  EXPECT_EQ(r.headers["cache-control"], "public, max-age=86400");
  ASSERT_GT(r.body.size(), 33u);
  EXPECT_EQ(r.body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(r.body.substr(12, 4), "IHDR");
  EXPECT_EQ(r.body.substr(16, 8), std::string("\0\0\0\xb4\0\0\0\xb4", 8));  // 180 by 180
  // Decodable: every chunk's CRC holds and the pixels inflate to 180 rows of 180 RGBA pixels.
  const std::string& png = r.body;
  std::string idat;
  size_t pos = 8;
  bool ended = false;
  while (pos + 12 <= png.size()) {
    auto be32 = [&](size_t at) {
      return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
             (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
    };
    uint32_t length = be32(pos);
    ASSERT_LE(pos + 12 + length, png.size());
    std::string type = png.substr(pos + 4, 4);
    EXPECT_EQ(be32(pos + 8 + length),
              crc32(0, reinterpret_cast<const Bytef*>(png.data() + pos + 4), length + 4)) << type;
    if (type == "IDAT") idat += png.substr(pos + 8, length);
    ended = type == "IEND";
    pos += 12 + length;
  }
  EXPECT_TRUE(ended);
  std::string pixels(180 * (180 * 4 + 1), '\0');
  uLongf size = pixels.size();
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(pixels.data()), &size, reinterpret_cast<const Bytef*>(idat.data()),
                       idat.size()),
            Z_OK);
  EXPECT_EQ(size, pixels.size());
  auto pixel = [&](int x, int y) { return pixels.substr(size_t(y) * (180 * 4 + 1) + 1 + size_t(x) * 4, 4); };
  EXPECT_GT(uint8_t(pixel(94, 60)[0]), 200);  // the kite is orange
  EXPECT_LT(uint8_t(pixel(2, 2)[0]), 60);     // on a dark tile
  EXPECT_EQ(uint8_t(pixel(2, 2)[3]), 255);

  writeFile(f.web / "icon-180.png", "own icon");
  auto own = f.exchange(req("GET", "/icon-180.png", host));
  EXPECT_EQ(own.body, "own icon");
  EXPECT_EQ(own.headers["cache-control"], "no-store");
}

TEST(WebClient, TouchIconProviderComesFirst) {
  Front f([](HostHTTPServer::Options& o) { o.appleTouchIconProvider = [] { return std::string("provided"); }; });
  auto r = f.exchange(req("GET", "/icon-180.png", "Host: " + f.localHost() + "\r\n"));
  EXPECT_EQ(r.body, "provided");
  EXPECT_EQ(r.headers["cache-control"], "public, max-age=86400");
}
