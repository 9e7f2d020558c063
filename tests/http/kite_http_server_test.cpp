// The HTTP/1.1 server over real loopback sockets: request heads, body framing, keep-alive, pipelining,
// "100-continue", lingering close, idle time-outs, start-up and stop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>

#include "http/kite_http_connection.h"
#include "http/kite_http_server.h"
#include "http_test_client.h"
#include "sys/timeout.h"
#include "test_support.h"

using nlohmann::json;
using namespace mk;
using namespace mk::test;

namespace {

// Echoes what the server parsed. "/ignore" leaves the body unread; a body framing error is answered with
// its own status.
asio::awaitable<HostResponse> echo(HTTPRequest request) {
  // The reply repeats the parsed request as JSON, so a test can compare the server's view of it
  // with the bytes it sent.
  json out = {{"method", request.method}, {"path", request.path}, {"query", request.query},
              {"headers", request.headers}, {"remote", request.remoteAddress}};
  // Null means the length was not known from the head, as with a chunked body. A GET with no
  // framing headers gives 0 instead.
  out["contentLength"] = request.contentLength ? json(*request.contentLength) : json(nullptr);
  // The path decides whether the body is read. The tests of lingering and closing rely on
  // "/ignore" leaving the declared bytes in the stream.
  if (request.path != "/ignore") {
    std::string body;
    try {
      while (auto piece = co_await request.connection->readBodyChunk()) body += *piece;
    } catch (const FramingError& e) {
      // The status comes from the exception. The text "body" lets the table below tell a failure
      // met in the body from a refused head, which is answered with "Invalid HTTP request.".
      co_return errorResponse("body", e.status());
    }
    out["body"] = body;
  }
  co_return jsonResponse(out);
}

// `extra` must consist of whole header lines, each with its own CR LF, because the empty line that
// ends the head is appended straight after it. For example, "Accept: x\r\n" gives one more header.
std::string get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n";
}

}  // namespace

// Runs a table of raw requests against one server, with a new connection for each case. A row
// gives the bytes, the expected status and, for accepted requests, a check of the echoed JSON.
TEST(HTTPRequestReading, AcceptedAndRefusedForms) {
  RunningServer server(echo);
  struct Case {
    const char* name;
    std::string request;
    int status;
    // Called just for status 200, with the parsed echo. Null where the status alone is checked.
    std::function<void(const json&)> check;
    bool bodyError = false;  // refused while the handler read the body (the head was fine)
  };
  // A complete head. The cases append chunk data to it, so whatever they get wrong is met while
  // the handler reads the body, after the head has been accepted.
  const std::string chunkedHead = "POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::vector<Case> cases = {
      {"plain get", get("/a/b"), 200, [](const json& j) {
         EXPECT_EQ(j["method"], "GET");
         EXPECT_EQ(j["path"], "/a/b");
         // With neither Content-Length nor Transfer-Encoding the body is known to be empty, so
         // this is 0 and not null.
         EXPECT_EQ(j["contentLength"], 0);
         EXPECT_EQ(j["remote"], "127.0.0.1");
       }},
      {"HTTP/1.0 refused", "GET / HTTP/1.0\r\nHost: t\r\n\r\n", 400, nullptr},
      {"HTTP/2 word refused", "GET / HTTP/2\r\nHost: t\r\n\r\n", 400, nullptr},
      {"bare LF", "GET / HTTP/1.1\nHost: t\r\n\r\n", 400, nullptr},
      {"bare CR", "GET / HTTP/1.1\rHost: t\r\n\r\n", 400, nullptr},
      {"lower-case method kept", "get / HTTP/1.1\r\nHost: t\r\n\r\n", 200,
       [](const json& j) { EXPECT_EQ(j["method"], "get"); }},
      {"target without slash", "GET index.html HTTP/1.1\r\nHost: t\r\n\r\n", 400, nullptr},
      {"double space", "GET  / HTTP/1.1\r\nHost: t\r\n\r\n", 400, nullptr},
      {"leading empty line", "\r\nGET / HTTP/1.1\r\nHost: t\r\n\r\n", 400, nullptr},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", 400, nullptr},
      {"cookies joined", get("/", "Cookie: a=1\r\nCookie: b=2\r\n"), 200,
       [](const json& j) { EXPECT_EQ(j["headers"]["cookie"], "a=1; b=2"); }},
      {"others joined, names lower-cased, values trimmed", get("/", "Accept: x\r\nACCEPT:\t y \r\n"), 200,
       [](const json& j) { EXPECT_EQ(j["headers"]["accept"], "x, y"); }},
      {"space before colon", get("/", "Bad : x\r\n"), 400, nullptr},
      {"continuation line", get("/", "A: x\r\n  y\r\n"), 400, nullptr},
      {"header without colon", get("/", "Nonsense\r\n"), 400, nullptr},
      {"empty header name", get("/", ": x\r\n"), 400, nullptr},
      {"NUL in a header value", get("/", std::string("X-A: a\0b\r\n", 10)), 400, nullptr},
      {"invalid UTF-8", get("/", "X-A: \xC3\x28\r\n"), 400, nullptr},
      {"NUL in the decoded path", get("/index.html%00.js"), 400, nullptr},
      {"raw NUL in an unparseable target", get(std::string("/a%zz\0.js", 9)), 400, nullptr},
      {"same content-length twice", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello",
       200, [](const json& j) { EXPECT_EQ(j["body"], "hello"); }},
      {"different content-lengths", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
       400, nullptr},
      {"signed content-length", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: +5\r\n\r\nhello", 400, nullptr},
      {"inner space in content-length", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1 2\r\n\r\n", 400, nullptr},
      {"empty content-length", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length:\r\n\r\n", 400, nullptr},
      {"content-length past 64 bits", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 9223372036854775808\r\n\r\n",
       400, nullptr},
      {"content-length and chunked", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
       400, nullptr},
      {"two transfer-encodings", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       400, nullptr},
      {"coding list refused", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 400, nullptr},
      {"mixed-case chunked with extension", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: Chunked\r\n\r\n"
                                            "5;ext=1\r\nhello\r\n0\r\n\r\n",
       200, [](const json& j) {
         // The chunk extension after the semicolon is dropped: "5;ext=1" counts as size 5.
         EXPECT_EQ(j["body"], "hello");
         // A chunked body has no length known in advance, which the echo shows as null.
         EXPECT_TRUE(j["contentLength"].is_null());
       }},
      {"chunked with trailers", chunkedHead + "3\r\nabc\r\nA\r\n0123456789\r\n0\r\nX-Sum: 1\r\nX-Other: 2\r\n\r\n", 200,
       [](const json& j) { EXPECT_EQ(j["body"], "abc0123456789"); }},
      {"chunk without its CR LF", chunkedHead + "5\r\nhelloXY", 400, nullptr, true},
      {"chunk size with leading space", chunkedHead + " 5\r\nhello\r\n0\r\n\r\n", 400, nullptr, true},
      {"chunk size not hex", chunkedHead + "5g\r\nhello\r\n0\r\n\r\n", 400, nullptr, true},
      {"chunk size past 64 bits", chunkedHead + "8000000000000000\r\nhello\r\n0\r\n\r\n", 400, nullptr, true},
      {"chunk size line too long", chunkedHead + std::string(300, '0') + "5\r\nhello\r\n0\r\n\r\n", 400, nullptr, true},
      {"trailers over 8192 bytes", chunkedHead + "0\r\nX-Big: " + std::string(5000, 'a') + "\r\nX-Big2: " +
                                       std::string(5000, 'b') + "\r\n\r\n",
       400, nullptr, true},
      {"query decoded, plus kept", get("/api/files/download?token=a%2Fb&x&p=1+2&p=3"), 200, [](const json& j) {
         EXPECT_EQ(j["path"], "/api/files/download");
         // "token=a%2Fb" decodes to "a/b", "x" without an equals sign gets an empty value, and the
         // later "p=3" replaces the earlier p.
         EXPECT_EQ(j["query"], json({{"token", "a/b"}, {"x", ""}, {"p", "3"}}));
       }},
      {"percent-decoded path", get("/a%20b/%C3%A9"), 200, [](const json& j) { EXPECT_EQ(j["path"], "/a b/\xC3\xA9"); }},
      {"unparseable target kept raw", get("/a%zz?x=1"), 200, [](const json& j) {
         // "%zz" is not a valid escape, so the target is not split at all: "?x=1" stays in the
         // path and the query is empty.
         EXPECT_EQ(j["path"], "/a%zz?x=1");
         EXPECT_TRUE(j["query"].empty());
       }},
      {"expect ignored for PUT", "PUT / HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nok", 200,
       [](const json& j) { EXPECT_EQ(j["body"], "ok"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection for each case, because a refused request ends its connection and would
    // leave nothing for the next row.
    RawClient client(server.port());
    ASSERT_TRUE(client.send(c.request));
    auto r = client.read();
    // The body is read below through the optional, so a missing response has to end the test here.
    ASSERT_TRUE(r) << "no response";
    EXPECT_EQ(r->status, c.status) << r->body;
    if (c.status != 200) {
      // The error text shows which stage refused the request, which the status cannot, being 400
      // for both in this table.
      EXPECT_EQ(json::parse(r->body)["error"], c.bodyError ? "body" : "Invalid HTTP request.");
      EXPECT_EQ(r->headers["connection"], "close");
      if (!c.bodyError) {
        // This blocks in recv until end of stream, a reset or a stray byte. If the server kept the
        // connection open, the client's 20-second receive time-out would end the wait and give
        // false.
        EXPECT_TRUE(client.closedByPeer());
      }
    } else if (c.check) {
      c.check(json::parse(r->body));
    }
  }
}

TEST(HTTPRequestReading, HeadLimitIs32768BytesWithTerminator) {
  RunningServer server(echo);
  // Both sides of the limit: the largest accepted head and one that is a single byte longer.
  for (size_t total : {size_t(32768), size_t(32769)}) {
    SCOPED_TRACE(total);
    std::string start = "GET / HTTP/1.1\r\nHost: t\r\nX-Pad: ";
    // The four bytes taken off are the CR LF CR LF at the end. `start` is 32 bytes long, so a
    // total of 32768 needs 32732 bytes of padding.
    std::string request = start + std::string(total - start.size() - 4, 'p') + "\r\n\r\n";
    ASSERT_EQ(request.size(), total);
    RawClient client(server.port());
    client.send(request);
    auto r = client.read();
    ASSERT_TRUE(r);
    if (total == 32768) {
      EXPECT_EQ(r->status, 200);
    } else {
      EXPECT_EQ(r->status, 431);
      EXPECT_EQ(json::parse(r->body)["error"], "Invalid HTTP request.");
      EXPECT_TRUE(client.closedByPeer());
    }
  }
  // A head that never ends is cut off at the limit too.
  RawClient client(server.port());
  // 40019 bytes with no empty line. The server has to answer from the count alone, as the end of
  // the head will not come.
  client.send("GET / HTTP/1.1\r\nX: " + std::string(40000, 'x'));
  auto r = client.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 431);
}

TEST(HTTPServer, PipelinedRequestsAnsweredInOrderOnOneConnection) {
  RunningServer server(echo);
  RawClient client(server.port());
  // All three requests go out in one send, so the server must keep what it reads beyond one
  // request for the next. It must also take exactly the three bytes "abc" as the second body, or
  // "GET /third" would not start a head.
  client.send(get("/first") + "POST /second HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc" + get("/third"));
  for (const char* path : {"/first", "/second", "/third"}) {
    auto r = client.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(json::parse(r->body)["path"], path);
    // A connection that stays open is not announced: HTTP/1.1 keeps it by default, so the header
    // is absent.
    EXPECT_EQ(r->headers.count("connection"), 0u);
  }
  // Still open for more.
  client.send(get("/fourth", "Connection: keep-alive, Close\r\n"));
  auto r = client.read();
  ASSERT_TRUE(r);
  // "close" is found inside a comma-separated list and whatever its case, and it wins over
  // "keep-alive" in the same list.
  EXPECT_EQ(r->headers["connection"], "close");
  EXPECT_TRUE(client.closedByPeer());
}

TEST(HTTPServer, ContinueIsSentOnlyWhenThePostBodyIsFirstRead) {
  // Holds the handler before its first body read, so the test can look at the wire while the
  // request is accepted but the body has not been asked for.
  auto gate = OnceSlot<bool>::make();
  std::atomic<int> reads{0};
  RunningServer server([&](HTTPRequest request) -> asio::awaitable<HostResponse> {
    co_await gate->wait();
    std::string body;
    while (auto piece = co_await request.connection->readBodyChunk()) {
      ++reads;
      body += *piece;
    }
    co_return HostResponse(200, "text/plain", body);
  });
  RawClient client(server.port());
  // The body is held back as a waiting client would do. "100-Continue" also shows that the
  // expectation is matched without regard to case.
  client.send("POST /u HTTP/1.1\r\nHost: t\r\nExpect: 100-Continue\r\nContent-Length: 4\r\n\r\n");
  // The handler has not asked for the body yet: nothing may arrive.
  EXPECT_FALSE(client.readable(100));
  // Lets the handler go on to readBodyChunk(), the call that brings out the interim response.
  gate->resume(true);
  // For status 100, read() returns straight after the head and leaves the buffer alone, so the
  // final response is left for the second read().
  auto interim = client.read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  client.send("data");
  auto r = client.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "data");
}

TEST(HTTPServer, UnreadBodyClosesAfterTheResponse) {
  RunningServer server(echo);
  {
    // The client finishes sending: the server closes at once after draining.
    RawClient client(server.port());
    // Seven of the 100 declared bytes are sent. The handler does not read them, so the end of this
    // request is not reached and the connection cannot serve another.
    client.send("POST /ignore HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\npartial");
    auto r = client.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->headers["connection"], "close");
    // This makes 57 of the 100 bytes, still short of the declared length. It is the end of stream
    // from shutdownSend() that finishes the draining, not a completed body.
    client.send(std::string(50, 'x'));
    client.shutdownSend();
    // No bytes follow the response: what the client sent late was discarded and not answered as a
    // new request.
    EXPECT_EQ(client.readToEnd(), "");
  }
  {
    // A request without a body keeps the connection.
    RawClient client(server.port());
    // The same handler path, but there is no body to leave behind, so the stream already stands at
    // the next head.
    client.send(get("/ignore"));
    auto r = client.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->headers.count("connection"), 0u);
    client.send(get("/again"));
    EXPECT_TRUE(client.read());
  }
}

TEST(HTTPServer, LingeringIsBoundedByTwoMebibytes) {
  RunningServer server(echo);
  RawClient client(server.port());
  // The declared length is far above the limit, so the server cannot reach the end of the body
  // before it gives up draining.
  client.send("POST /ignore HTTP/1.1\r\nHost: t\r\nContent-Length: 100000000\r\n\r\n");
  auto r = client.read();
  ASSERT_TRUE(r);
  // Keep sending: after 2 MiB more the server stops draining and closes; our sends then fail.
  std::string block(65536, 'z');
  // Counts whole blocks that were sent. The block whose send fails is left out, even if part of it
  // went through.
  size_t sent = 0;
  while (sent < 64u * 1024 * 1024 && client.send(block)) sent += block.size();
  // Staying below the 64 MiB cap means that the loop ended on a failed send, which is the sign
  // that the server closed.
  EXPECT_LT(sent, 64u * 1024 * 1024);
  // One block of slack for the uncounted last send: 2097152 - 65536 = 2031616 bytes, or 31 blocks.
  // The total may exceed 2 MiB, as socket buffers also take in bytes that the server has not read.
  EXPECT_GE(sent, 2u * 1024 * 1024 - 65536);
}

TEST(HTTPServer, LingeringIsBoundedByTwoSeconds) {
  // Declared before the server, which holds a reference to it, so that it is destroyed after the
  // server has stopped.
  VirtualClock clock;
  RunningServer server(echo, clock);
  RawClient client(server.port());
  client.send("POST /ignore HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n");
  auto r = client.read();
  ASSERT_TRUE(r);
  // The server now lingers, bounded by 2 s whatever the idle time-out.
  ASSERT_TRUE(waitUntil([&] { return clock.nextDeadlineNs() == clock.nowNs() + 2'000'000'000ULL; }));
  // Time may move only after the deadline above was seen. Advancing earlier would start the two
  // seconds from a later moment and break the sums below. This step stops one millisecond short.
  clock.advance(std::chrono::milliseconds(1999));
  EXPECT_EQ(server.server().connectionCount(), 1u);
  clock.advance(std::chrono::milliseconds(1));
  // Polled, because the server finishes on the pool's threads some time after advance() has
  // expired the timer.
  EXPECT_TRUE(waitUntil([&] { return server.server().connectionCount() == 0; }));
  EXPECT_TRUE(client.closedByPeer());
}

TEST(HTTPServer, IdleConnectionIsClosedWithoutReply) {
  VirtualClock clock;
  // The third argument is the idle time-out in seconds, which the deadline below must match.
  RunningServer server(echo, clock, 300);
  RawClient client(server.port());
  // Nothing is sent: the idle timer of the head read is armed.
  ASSERT_TRUE(waitUntil([&] { return clock.nextDeadlineNs() == clock.nowNs() + 300'000'000'000ULL; }));
  clock.advance(std::chrono::seconds(299));
  // Neither data nor end of stream may show one second before the limit. The 50 ms are real time,
  // to let the pool's threads run.
  EXPECT_FALSE(client.readable(50));
  clock.advance(std::chrono::seconds(1));
  // True needs an end of stream or reset as the very next thing, so an error reply sent before
  // closing would fail here.
  EXPECT_TRUE(client.closedByPeer());
  EXPECT_TRUE(waitUntil([&] { return server.server().connectionCount() == 0; }));
}

TEST(HTTPServer, HeadIsClosedThirtySecondsAfterItsFirstByteHoweverItTrickles) {
  VirtualClock clock;
  RunningServer server(echo, clock, 300);
  RawClient client(server.port());
  ASSERT_TRUE(waitUntil([&] { return clock.nextDeadlineNs() == clock.nowNs() + 300'000'000'000ULL; }));
  // One byte a second, each well inside the idle time-out.
  const std::string head = "GET / HTTP/1.1\r\nHost: t\r\nX-Slow: " + std::string(64, 'a');
  // Taken before the send. Virtual time stands still until advance(), so this is also exactly when
  // the server sees the first byte.
  const uint64_t first = clock.nowNs();
  ASSERT_TRUE(client.send(head.substr(0, 1)));
  // The first byte replaces the 300-second idle deadline by one of 30 seconds. The loop must not
  // advance the clock before that has happened.
  ASSERT_TRUE(waitUntil([&] { return clock.nextDeadlineNs() == first + 30'000'000'000ULL; }));
  // Sends bytes 2 to 30 at seconds 1 to 29. If a new byte moved the deadline, the connection would
  // outlive the final step.
  for (size_t i = 1; i < 30; ++i) {
    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(client.send(head.substr(i, 1))) << i;
  }
  EXPECT_FALSE(client.readable(50)) << "still open 29 s after the first byte";
  // Reaches exactly 30 s after the first byte and one second after the latest one, so the idle
  // time-out cannot be what closes the connection.
  clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(client.closedByPeer());
  EXPECT_TRUE(waitUntil([&] { return server.server().connectionCount() == 0; }));
}

TEST(HTTPServer, SlowBodyKeepsTheIdleRuleAndSoDoesTheWaitForTheNextHead) {
  VirtualClock clock;
  RunningServer server(echo, clock, 300);
  RawClient client(server.port());
  // 45 bytes at one a second last longer than the 30 seconds allowed for a head.
  const std::string body(45, 'b');
  // The head goes out complete in one send, so that just the body is slow.
  ASSERT_TRUE(client.send("POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: 45\r\n\r\n"));
  // A byte of body every second for 45 s: past the head's allowance, within the idle time-out each time.
  for (char c : body) {
    ASSERT_TRUE(client.send(std::string(1, c)));
    // The test does not wait for the server to take the byte. Even if it reads several late, the
    // 45 seconds together stay well below the idle limit of 300.
    clock.advance(std::chrono::seconds(1));
  }
  auto r = client.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(json::parse(r->body)["body"], body);
  // Waiting for the next request is the idle rule's again, not the head's.
  clock.advance(std::chrono::seconds(60));
  // 60 seconds exceed the head's 30 but not the idle 300. An end of stream here would mean that
  // the head's deadline had been armed before any byte of the next head.
  EXPECT_FALSE(client.readable(50));
  ASSERT_TRUE(client.send(get("/next")));
  r = client.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(HTTPServer, PeerThatClosesSilentlyGetsNoReplyAndLeavesNoEntry) {
  RunningServer server(echo);
  {
    RawClient client(server.port());
    // connect() can succeed before the server accepts. Without this wait the final check for zero
    // connections could pass before the connection was ever counted.
    ASSERT_TRUE(waitUntil([&] { return server.server().connectionCount() == 1; }));
    client.shutdownSend();
    // Empty means that the stream ended without any reply, not even an error for the missing
    // request.
    EXPECT_EQ(client.readToEnd(), "");
  }
  EXPECT_TRUE(waitUntil([&] { return server.server().connectionCount() == 0; }));
}

TEST(HTTPServer, ResponseHeadIsComputedAndSafe) {
  RunningServer server([](HTTPRequest request) -> asio::awaitable<HostResponse> {
    // The handler sets a wrong length, its own Connection value and a value containing a line
    // break, to show which of them the server overrides or alters.
    HostResponse r(200, "text/plain", "hello", {{"Content-Length", "999"}, {"Connection", "keep-alive"},
                                               {"X-Split", "a\r\nInjected: yes"}});
    co_return r;
  });
  for (bool close : {false, true}) {
    SCOPED_TRACE(close);
    RawClient client(server.port());
    client.send(get("/", close ? "Connection: close\r\n" : ""));
    auto r = client.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->head.rfind("HTTP/1.1 200 ", 0), 0u);
    // Computed from the five bytes of "hello"; the handler's 999 does not reach the client.
    EXPECT_EQ(r->headers["content-length"], "5");
    EXPECT_EQ(r->body, "hello");
    // CR and LF are removed from the value, so the text after them stays part of this header and
    // does not become a line of its own.
    EXPECT_EQ(r->headers["x-split"], "aInjected: yes");
    EXPECT_EQ(r->headers.count("injected"), 0u);
    // The handler's "keep-alive" passes through while the connection stays open, but gives way to
    // "close" when the client asked for that.
    EXPECT_EQ(r->headers["connection"], close ? "close" : "keep-alive");
  }
}

TEST(HTTPServer, FileBodiesStreamAndAreClosed) {
  TempDir dir;
  std::string content(200000, '\0');
  // A repeating alphabet rather than one fill byte, so that lost, repeated or shifted pieces show
  // up in the comparison.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  auto path = dir / "f.bin";
  {
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
  }
  // Atomic, as are the lengths below, because the handler runs on the pool while the test's thread
  // reads and sets these values.
  std::atomic<int> lastFd{-1};
  std::atomic<int64_t> declared{0};
  RunningServer server([&](HTTPRequest request) -> asio::awaitable<HostResponse> {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    lastFd = fd;
    HostResponse r(200, "application/octet-stream", "");
    // Hands over the descriptor along with the length to announce. The handler does not close it,
    // so fdClosed below tests that the response does.
    r.file.emplace(fd, declared.load());
    co_return r;
  });
  // F_GETFD fails on a closed descriptor. The blocks check this before they open anything else,
  // since a reused number would look open again.
  auto fdClosed = [&] { return fcntl(lastFd.load(), F_GETFD) == -1; };
  {
    declared = 200000;
    RawClient client(server.port());
    client.send(get("/"));
    auto r = client.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, content);
    EXPECT_TRUE(waitUntil(fdClosed));
  }
  {
    // HEAD: the length of the file, no body, the file still closed.
    declared = 1000;
    RawClient client(server.port());
    // Without this the client would wait for the 1000 bytes that the header announces but a HEAD
    // response does not carry.
    client.expectHeadOnly(true);
    client.send("HEAD / HTTP/1.1\r\nHost: t\r\n\r\n");
    auto r = client.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->headers["content-length"], "1000");
    EXPECT_TRUE(waitUntil(fdClosed));
    client.expectHeadOnly(false);
    declared = 3;
    client.send(get("/next"));  // and the connection goes on: nothing stray was sent
    auto next = client.read();
    ASSERT_TRUE(next);
    // The declared length also caps what is sent: three bytes of a file of 200000. A stray body
    // after HEAD would have been read here in place of a status line.
    EXPECT_EQ(next->body, "abc");
  }
  {
    // The file is shorter than declared: a short body, then the connection is closed.
    declared = 300000;
    RawClient client(server.port());
    client.send(get("/"));
    auto r = client.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->headers["content-length"], "300000");
    // The head had already promised 300000 bytes, so closing is the one way left to mark the end.
    // read() then returns the 200000 bytes that came.
    EXPECT_EQ(r->body, content);
    EXPECT_TRUE(waitUntil(fdClosed));
  }
}

TEST(HTTPServer, StartupFailureAndWaiting) {
  RunningServer first(echo);
  // Uses the port on which `first` is already listening, so the bind fails.
  auto second = std::make_shared<KiteHTTPServer>("127.0.0.1", first.port(), true, 300, nullptr);
  auto run = asio::co_spawn(sharedPool().get_executor(), second->run(echo), asio::use_future);
  // The start-up error reaches those who wait as well as the caller of run(), so a waiter does not
  // hang on a server that failed.
  EXPECT_THROW(await(second->waitUntilListening()), asio::system_error);
  EXPECT_THROW(run.get(), asio::system_error);
  // After the failure waiting throws at once; after success it returns at once.
  EXPECT_THROW(await(second->waitUntilListening()), asio::system_error);
  await(first.server().waitUntilListening());
  // Stopping a server that failed to start must complete too.
  await(second->stop());

  // Stopped before it ever listened: waiters get a cancellation.
  auto never = std::make_shared<KiteHTTPServer>("127.0.0.1", 0, true, 300, nullptr);
  // run() is not called for this server. The order of this wait and the stop below is not fixed,
  // so a waiter must get the exception whether it comes first or second.
  auto waiting = asio::co_spawn(sharedPool().get_executor(), never->waitUntilListening(), asio::use_future);
  await(never->stop());
  EXPECT_THROW(waiting.get(), asio::system_error);
}

TEST(HTTPServer, StopEndsInFlightRequestsAndRun) {
  // Built without the fixture, whose destructor would call stop() itself, as this test has to see
  // what stop() and run() do.
  auto server = std::make_shared<KiteHTTPServer>("127.0.0.1", 0, true, 300, nullptr);
  std::atomic<int> entered{0};
  // Nothing resumes this slot, so the handlers can end just by being cancelled, and "late" is not
  // sent.
  auto never = OnceSlot<bool>::make();
  auto run = asio::co_spawn(sharedPool().get_executor(), server->run([&](HTTPRequest) -> asio::awaitable<HostResponse> {
    ++entered;
    co_await never->wait();
    co_return HostResponse(200, "text/plain", "late");
  }), asio::use_future);
  await(server->waitUntilListening());
  const uint16_t port = *server->listeningPort();
  RawClient a(port), b(port);
  a.send(get("/"));
  b.send(get("/"));
  // Both handlers must be inside their wait before the stop, or the test would not cover requests
  // in flight.
  ASSERT_TRUE(waitUntil([&] { return entered == 2; }));
  await(server->stop());
  // Checked without polling: stop() must not return before the connections are gone.
  EXPECT_EQ(server->connectionCount(), 0u);
  run.get();  // returns normally
  EXPECT_TRUE(a.closedByPeer());
  EXPECT_TRUE(b.closedByPeer());
  EXPECT_FALSE(server->listeningPort());
  // The listening socket is closed too, so connect() is refused and the client's constructor
  // throws.
  EXPECT_THROW(RawClient c(port), std::runtime_error);
}

TEST(HTTPServer, TransientAcceptErrorsBackOffAndKeepListening) {
#if defined(MK_TEST_ASAN)
  // The sanitizers' own memory checks need spare descriptors (a pipe) and misreport without them.
  GTEST_SKIP() << "not with every descriptor in use under the sanitizers";
#endif
  VirtualClock clock;
  // The virtual clock makes the back-off after a failed accept wait for advance().
  RunningServer server(echo, clock);
  // Make the client socket first, then use up every descriptor so that accept fails with EMFILE.
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  DescriptorHog hog;
  hog.fill();
  // Built by hand because RawClient opens its socket and connects in one constructor, while here
  // the descriptors must run out between the two steps.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(server.port());
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Succeeds although the server cannot accept: the kernel completes the handshake and queues the
  // connection on the listening socket.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // The listener now sleeps in its back-off.
  bool backedOff = waitUntil([&] { return clock.sleeperCount() == 1; });
  // Released before the assertion, so that a failing test also gets its descriptors back for
  // reporting and tear-down.
  hog.release();
  ASSERT_TRUE(backedOff);
  // Ends the back-off. The listener then accepts the connection that has been waiting in the
  // queue.
  clock.advance(std::chrono::milliseconds(100));
  std::string request = get("/after");
  ASSERT_EQ(::send(client, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  char buf[4096];
  timeval tv{20, 0};
  setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ssize_t n = ::recv(client, buf, sizeof buf, 0);
  ::close(client);
  // Guards the next line, which reads 12 bytes from the buffer whatever was received.
  ASSERT_GT(n, 12);
  EXPECT_EQ(std::string(buf, 12), "HTTP/1.1 200");
}
