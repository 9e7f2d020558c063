/*
 * Drives PrivilegedInputClient over a Unix socket against a listener owned by the test and
 * compares the lines that arrive. The clients share the fixture's io_context and virtual clock, so
 * queued writes and the send time-out move on only when a test polls the context or advances the
 * clock. A message is sent at once, queued or refused; one that was queued and misses the time-out
 * comes back through its fallback callback. The last two tests put a PlatformInputSession in front
 * of the client to check what the session does with messages that come back.
 */
#include "platform/privileged_input_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/io_context.hpp>

#include <cerrno>
#include <cstring>
#include <map>

#include "daemon_listener.h"
#include "input_test_messages.h"
#include "platform/input_session.h"
#include "sys/json_readers.h"
#include "test_support.h"

namespace mk {
namespace {

using namespace mk::test;
using Result = PrivilegedInputClient::ForwardResult;

class PrivilegedInputClientTest : public ::testing::Test {
 protected:
  std::string path() const { return (dir / "input.sock").string(); }
  std::shared_ptr<PrivilegedInputClient> client() {
    return PrivilegedInputClient::create(ctx.get_executor(), clock, path());
  }
  // The bounds of 1000 by 500 points are what binary positions are scaled to. The cursor callback
  // reads the fixture's member at the time of the call, not when the context is made.
  PrivilegedInputClient::ForwardContext context(std::function<void()> fallback = nullptr) {
    PrivilegedInputClient::ForwardContext c;
    c.bounds = InputRect{0, 0, 1000, 500};
    c.cursor = [this] { return cursor; };
    c.fallback = std::move(fallback);
    return c;
  }
  // ordered_json keeps the keys in the order they arrived, so the translation can be compared as
  // text. A line without a translation gives an empty string.
  static std::string translationOf(const std::string& line) {
    auto j = nlohmann::ordered_json::parse(line);
    return j.contains("payload") ? j["payload"].dump() : "";
  }

  TempDir dir;
  asio::io_context ctx;
  VirtualClock clock;
  std::optional<InputPoint> cursor;
  const std::string A = "6F1C2E3D-0000-4000-8000-00000000000A";
  const std::string B = "6F1C2E3D-0000-4000-8000-00000000000B";
};

TEST_F(PrivilegedInputClientTest, NoDaemonFailsAtOnce) {
  auto c = client();
  EXPECT_EQ(c->forward(A, 1, text(R"({"type":"key"})"), context()), Result::Failed);
  EXPECT_EQ(c->forward(A, 1, binMove(0, 0, 0, 0), context()), Result::Failed);
  // Releasing without a connection is harmless and does not open one, as the next line checks.
  c->releaseSession(A);
  EXPECT_FALSE(c->connected());
  // A path too long for a socket address is refused, not shortened.
  auto longPath = PrivilegedInputClient::create(ctx.get_executor(), clock, "/tmp/" + std::string(200, 'x'));
  // The path has 205 characters, while a Unix socket address on Linux has room for 108 bytes. A
  // shortened path would name a different socket.
  EXPECT_EQ(longPath->forward(A, 1, text("{}"), context()), Result::Failed);
}

TEST_F(PrivilegedInputClientTest, CommandLinesAreExact) {
  DaemonListener listener(path());
  ASSERT_TRUE(listener.ok());
  auto c = client();
  // Spaces and the line feed between the tokens are removed, which keeps a command on one line.
  // The order of the keys and fields unknown to the client, such as "z", are kept.
  ASSERT_EQ(c->forward(A, 7, text("{ \"type\" : \"key\",\n \"code\":\"KeyA\", \"action\":\"down\", \"z\":[1, 2.5] }"),
                       context()),
            Result::Sent);
  // Accepting after the forward works because connecting to a Unix socket needs only a place in
  // the listener's queue, and the data waits in the socket.
  int conn = listener.accept();
  ASSERT_GE(conn, 0);
  EXPECT_EQ(DaemonListener::read(conn),
            "{\"session\":\"" + A + "\",\"display\":7,\"payload\":"
            "{\"type\":\"key\",\"code\":\"KeyA\",\"action\":\"down\",\"z\":[1,2.5]}}\n");

  // The largest 32-bit display number must come out unsigned. A binary message goes as its raw
  // bytes in base64, with the translation to JSON beside it.
  ASSERT_EQ(c->forward(A, 4294967295u, binKey(true, 1, true, "KeyA"), context()), Result::Sent);
  EXPECT_EQ(DaemonListener::read(conn),
            "{\"session\":\"" + A + "\",\"display\":4294967295,\"payloadB64\":\"BQEBBEtleUE=\",\"payload\":"
            "{\"type\":\"key\",\"action\":\"down\",\"code\":\"KeyA\",\"repeat\":true,\"modifiers\":1}}\n");

  // An invalid binary message still goes, without a translation; so does an empty one.
  ASSERT_EQ(c->forward(A, 1, Bytes{1, 2, 3}, context()), Result::Sent);
  ASSERT_EQ(c->forward(A, 1, Bytes{}, context()), Result::Sent);
  // Both lines come from one read, since a stream socket keeps no borders between messages; the
  // line feed is what separates them.
  EXPECT_EQ(DaemonListener::read(conn), "{\"session\":\"" + A + "\",\"display\":1,\"payloadB64\":\"AQID\"}\n" +
                                          "{\"session\":\"" + A + "\",\"display\":1,\"payloadB64\":\"\"}\n");

  // A release of a session that never forwarded still goes while connected.
  c->releaseSession(B);
  EXPECT_EQ(DaemonListener::read(conn), "{\"session\":\"" + B + "\",\"action\":\"release\"}\n");
}

TEST_F(PrivilegedInputClientTest, MessagesCannotSmuggleASecondCommand) {
  DaemonListener listener(path());
  ASSERT_TRUE(listener.ok());
  auto c = client();
  // The first attempt is a valid message followed by a second command on its own line. The third
  // has a byte that begins a two-byte UTF-8 character but no valid second byte, and the fourth is
  // cut off. The listener is up, so each failure is due to the content.
  const std::string attempts[] = {
      "{\"type\":\"text\",\"text\":\"a\"}\n{\"session\":\"" + B + "\",\"action\":\"release\"}",
      "{\"type\":\"text\",\"text\":\"a\nb\"}",  // a raw line feed inside a string is not JSON
      "{\"type\":\"text\",\"text\":\"\xC3\x28\"}",
      "{\"type\":",
  };
  for (const auto& m : attempts) EXPECT_EQ(c->forward(A, 1, text(m), context()), Result::Failed) << m;
  // Escaped controls stay escaped: exactly one line per message.
  ASSERT_EQ(c->forward(A, 1, text("{\"type\":\"text\",\"text\":\"a\\nb\\u2028\\u0000\"}"), context()),
            Result::Sent);
  int conn = listener.accept();
  auto got = DaemonListener::read(conn);
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 1) << got;
  // The expected text has 7 bytes: "a", a line feed, "b", three bytes for U+2028 and a zero byte.
  // The length is given because the zero byte would otherwise end the string early.
  EXPECT_EQ(nlohmann::json::parse(got)["payload"]["text"].get<std::string>(), std::string("a\nb\u2028\0", 7));
}

// A message may nest as deep as a request body and no deeper: the daemon's parser is never handed more.
TEST_F(PrivilegedInputClientTest, AMessageNestedDeeperThanARequestBodyIsRefused) {
  DaemonListener listener(path());
  ASSERT_TRUE(listener.ok());
  auto c = client();
  // One level is the object and the rest are arrays, so a depth of 3 gives an object holding
  // "[[]]".
  auto nested = [](int depth) {  // an object holding arrays, `depth` levels in all
    return "{\"type\":\"text\",\"text\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  EXPECT_EQ(c->forward(A, 1, text(nested(kRequestBodyDepth + 1)), context()), Result::Failed);
  EXPECT_EQ(c->forward(A, 1, text(nested(kRequestBodyDepth)), context()), Result::Sent);
}

TEST_F(PrivilegedInputClientTest, BinaryTranslationKeepsPerSessionState) {
  DaemonListener listener(path());
  ASSERT_TRUE(listener.ok());
  auto c = client();
  auto fwd = [&](const std::string& s, const Bytes& b) {
    EXPECT_EQ(c->forward(s, 1, b, context()), Result::Sent);
  };
  // Session A presses button 0 and session B button 2, then A releases. A's moves must show 1
  // before its release and 0 after it, while B's move still shows 2. The mask follows the
  // browsers' numbering, in which button 2 has the value 2 and not 4.
  fwd(A, binButton(true, 0, 0, 0, 0, 1));
  int conn = listener.accept();
  fwd(A, binMove(0, 65535, 0, 2));
  fwd(B, binButton(true, 0, 2, 0, 0, 1));
  fwd(A, binButton(false, 0, 0, 65535, 0, 3));
  fwd(A, binMove(0, 0, 65535, 4));
  fwd(B, binMove(0, 0, 0, 2));
  std::vector<std::string> lines;
  std::string all = DaemonListener::read(conn);
  // The next start is taken from the position of the line feed, so the last line has to end with
  // one as well.
  for (size_t at = 0; at < all.size();) {
    size_t nl = all.find('\n', at);
    lines.push_back(translationOf(all.substr(at, nl - at)));
    at = nl + 1;
  }
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0],
            R"({"type":"pointer","action":"down","button":0,"clickCount":1,"x":0.0,"y":0.0,"seq":1,"modifiers":0})");
  EXPECT_EQ(lines[1], R"({"type":"pointer","action":"move","x":1.0,"y":0.0,"buttons":1,"seq":2,"modifiers":0})");
  EXPECT_EQ(lines[4], R"({"type":"pointer","action":"move","x":0.0,"y":1.0,"buttons":0,"seq":4,"modifiers":0})");
  EXPECT_EQ(lines[5], R"({"type":"pointer","action":"move","x":0.0,"y":0.0,"buttons":2,"seq":2,"modifiers":0})");
  EXPECT_EQ(c->sessionState(B)->heldButtons, 2);

  // A failed write closes the connection: every session's state is forgotten, and the retry on a new
  // connection starts afresh.
  listener.closeConnections();
  // The message is still reported as sent, because the client connects again and repeats it.
  // Button states must not survive this: the daemon on the new connection knows of no held button,
  // so B's state is gone and A's starts at 0.
  fwd(A, binMove(0, 0, 0, 5));
  EXPECT_TRUE(listener.hasPendingConnection());
  EXPECT_FALSE(c->sessionState(B));
  EXPECT_EQ(c->sessionState(A)->heldButtons, 0);
  // The retried move carried a position, so the new state of A has one already.
  EXPECT_FALSE(c->sessionState(A)->noPosition);
}

TEST_F(PrivilegedInputClientTest, TranslationClickCountsAndWheels) {
  PrivilegedInputClient::LegacySessionState s;
  const InputRect bounds{0, 0, 1000, 500};
  std::function<std::optional<InputPoint>()> noCursor = [] { return std::nullopt; };
  // The state s is shared by the calls, which is how one press can see the one before it. The
  // result is used without a check, so this helper suits only messages that have a translation.
  auto tr = [&](const Bytes& b, double t) {
    return nlohmann::json::parse(*PrivilegedInputClient::legacyMessage(b, s, bounds, t, noCursor));
  };
  // 0.5 s and 5 points are the limits here.
  const struct {
    double t;
    uint16_t x;
    int count;
  } downs[] = {{10.0, 0, 1}, {10.49, 0, 2}, {10.98, 0, 3}, {11.0, 0, 3}, {11.5, 0, 1}, {11.6, 328, 1},
               {11.7, 588, 2}};
  // Presses at 10.0, 10.49 and 10.98 are less than 0.5 s apart and count 1, 2, 3; the one at 11.0
  // stays at 3. At 11.5 exactly 0.5 s has passed, which is too long. On a width of 1000 points,
  // 328 of 65,535 is 5.005 points and starts again, while the step from 328 to 588 is 3.97 points
  // and counts as 2.
  for (const auto& d : downs) EXPECT_EQ(tr(binButton(true, 0, 0, d.x, 0, 0), d.t)["clickCount"], d.count) << d.t;
  // A release repeats the count of its press and does not work out its own.
  EXPECT_EQ(tr(binButton(false, 0, 0, 588, 0, 0), 12)["clickCount"], 2);

  // Wheels: lines are ten pixels; the position comes from the message, the last position, the cursor or the
  // middle.
  PrivilegedInputClient::LegacySessionState fresh;
  // The second argument holds flags: 0 means lines and no position, 1 means pixels, and 3 means
  // pixels with a position. Here 1 and 3 lines become 10 and 30 pixels, and with neither a known
  // position nor a cursor the middle is used.
  auto w = nlohmann::json::parse(
      *PrivilegedInputClient::legacyMessage(binWheel(2, 0, 0, 0, 1, 3), fresh, bounds, 0, noCursor));
  EXPECT_EQ(w, nlohmann::json::parse(R"({"type":"wheel","x":0.5,"y":0.5,"dx":10.0,"dy":30.0,"modifiers":2})"));
  std::function<std::optional<InputPoint>()> cursorAt = [] { return InputPoint{250, 2000}; };
  w = nlohmann::json::parse(*PrivilegedInputClient::legacyMessage(binWheel(0, 1, 0, 0, 1, 3), fresh,
                                                                  InputRect{0, 0, 0, 0}, 0, cursorAt));
  // Empty bounds would mean a division by zero, so a width of 1920 is used in their place. The
  // cursor's y of 2000 is beyond the height and is limited to 1.0.
  EXPECT_DOUBLE_EQ(w["x"].get<double>(), 250.0 / 1920);
  EXPECT_EQ(w["y"], 1.0);
  EXPECT_EQ(w["dx"], 1.0);
  // A position borrowed from the cursor is not remembered; only one that came in a message is.
  EXPECT_TRUE(fresh.noPosition);
  w = nlohmann::json::parse(*PrivilegedInputClient::legacyMessage(binWheel(0, 3, 65535, 0, 0, 0), fresh, bounds,
                                                                  0, cursorAt));
  EXPECT_FALSE(fresh.noPosition);
  w = nlohmann::json::parse(
      *PrivilegedInputClient::legacyMessage(binWheel(0, 1, 0, 0, 0, 0), fresh, bounds, 0, cursorAt));
  // The last known position wins over the cursor, which would have given 0.25.
  EXPECT_EQ(w["x"], 1.0);
  EXPECT_EQ(w["y"], 0.0);
  // The two negations cancel out: this passes when the move does have a translation.
  EXPECT_FALSE(PrivilegedInputClient::legacyMessage(binMove(0, 0, 0, 0), fresh, bounds, 0, cursorAt).has_value() ==
               false);
  EXPECT_FALSE(PrivilegedInputClient::legacyMessage(Bytes{4, 0}, fresh, bounds, 0, cursorAt));
}

TEST_F(PrivilegedInputClientTest, Base64) {
  // Inputs of one and two bytes need padding. The last case shows the standard alphabet, with "/"
  // and not the "_" of the URL form.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xFF\xFE\xFD", "//79"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(PrivilegedInputClient::base64(text(in)), out);
}

TEST_F(PrivilegedInputClientTest, StalledDaemonFallsBackWithinTheTimeout) {
  DaemonListener listener(path());
  ASSERT_TRUE(listener.ok());
  auto c = client();
  std::vector<int> fellBack;
  // Large messages fill the socket quickly once the daemon stops reading.
  auto big = [](int i) {
    return text(R"({"type":"key","code":"KeyA","action":"down","pad":")" + std::string(60000, 'a') +
                R"(","n":)" + std::to_string(i) + "}");
  };
  int firstQueued = -1;
  for (int i = 0; i < 200 && firstQueued < 0; ++i) {
    // The number is captured by value, because the callback runs after this pass of the loop has
    // ended.
    auto r = c->forward(A, 1, big(i), context([&fellBack, i] { fellBack.push_back(i); }));
    ASSERT_NE(r, Result::Failed);
    if (r == Result::Queued) firstQueued = i;
  }
  // Without a queued message there would be nothing to time out, and the rest of the test would
  // show nothing.
  ASSERT_GE(firstQueued, 0) << "the socket never filled";
  // Later lines wait behind the first.
  EXPECT_EQ(c->forward(A, 1, big(1000), context([&] { fellBack.push_back(1000); })), Result::Queued);
  ctx.poll();
  // One millisecond short of the time-out nothing may come back; the next millisecond completes
  // the 200.
  clock.advance(std::chrono::milliseconds(199));
  ctx.poll();
  EXPECT_TRUE(fellBack.empty());
  clock.advance(std::chrono::milliseconds(1));
  ctx.restart();
  ctx.poll();
  // Both waiting messages come back, the older one first. Those reported as sent do not, although
  // the daemon has read none of them: they were handed to the socket, and posting them again could
  // double the input.
  EXPECT_EQ(fellBack, (std::vector<int>{firstQueued, 1000}));
  EXPECT_FALSE(c->connected());

  // The next message opens a new connection.
  EXPECT_EQ(c->forward(A, 1, text(R"({"type":"key"})"), context()), Result::Sent);
  EXPECT_TRUE(c->connected());
}

TEST_F(PrivilegedInputClientTest, DaemonThatDrainsInTimeTakesEverything) {
  DaemonListener listener(path());
  ASSERT_TRUE(listener.ok());
  auto c = client();
  bool fellBack = false;
  std::string line = R"({"type":"key","code":"KeyA","action":"down","pad":")" + std::string(60000, 'a') + "\"}";
  int queued = 0;
  for (int i = 0; i < 200 && queued == 0; ++i)
    if (c->forward(A, 1, text(line), context([&] { fellBack = true; })) == Result::Queued) queued = i + 1;
  ASSERT_GT(queued, 0);
  int conn = listener.accept();
  // The expected total is made of the payload and 74 bytes around it: 12 up to the session ID, 36
  // for the ID, 24 up to the payload and 2 for the closing brace and the line feed. The payload
  // has no spaces to lose, so its length stays the same.
  size_t received = 0;
  // The daemon reads in time (no virtual time passes): the writer finishes the queue.
  const size_t expected = static_cast<size_t>(queued) * (line.size() + 74);
  // Each round lets the writer fill the socket and then empties it. The limit on rounds turns a
  // stuck writer into a failed check instead of an endless loop.
  for (int round = 0; round < 10000 && received < expected; ++round) {
    ctx.restart();
    ctx.poll();
    received += DaemonListener::read(conn).size();
  }
  EXPECT_EQ(received, expected);
  EXPECT_FALSE(fellBack);
  EXPECT_TRUE(c->connected());
}

// The session with secure input forced on: its messages go to the daemon in the protocol's lines.
TEST_F(PrivilegedInputClientTest, SessionForwardsWhileSecureInputIsOn) {
  struct Displays final : DisplayBoundsSource {
    std::optional<InputRect> displayBounds(uint32_t) override { return InputRect{0, 0, 1000, 500}; }
  };
  DaemonListener listener(path());
  ASSERT_TRUE(listener.ok());
  auto sink = std::make_shared<RecordingInputSink>();
  // Captured by reference below, so the test can switch secure input off later in the same
  // session.
  bool secure = true;
  PlatformInputSession::Options o;
  o.sink = sink;
  o.displays = std::make_shared<Displays>();
  o.clock = &clock;
  o.secureInput = [&] { return secure; };
  o.daemon = client();
  auto session = PlatformInputSession::create(5, std::move(o));
  const std::string id = session->sessionID();

  session->receive(binButton(true, 1, 0, 65535, 0, 9));
  session->receive(text(R"({"type":"text", "text":"hi"})"));
  EXPECT_TRUE(session->forwardedToDaemon());
  EXPECT_TRUE(sink->events().empty());
  // Releasing everything sends the daemon a release line, which is the last one read below, and
  // the session no longer counts as forwarded.
  session->releaseAll();
  EXPECT_FALSE(session->forwardedToDaemon());
  int conn = listener.accept();
  EXPECT_EQ(DaemonListener::read(conn),
            "{\"session\":\"" + id + "\",\"display\":5,\"payloadB64\":\"AgEA//8AAAkAAAA=\",\"payload\":"
            "{\"type\":\"pointer\",\"action\":\"down\",\"button\":0,\"clickCount\":1,\"x\":1.0,\"y\":0.0,"
            "\"seq\":9,\"modifiers\":1}}\n"
            "{\"session\":\"" + id + "\",\"display\":5,\"payload\":{\"type\":\"text\",\"text\":\"hi\"}}\n"
            "{\"session\":\"" + id + "\",\"action\":\"release\"}\n");

  // When the daemon stops reading, what it could not take is posted here after the time-out.
  std::string pad(60000, 'p');
  // Forty of them are well beyond what the socket buffers; until the time-out none is posted here.
  for (int i = 0; i < 40; ++i) {
    session->receive(text(R"({"type":"key","code":"KeyA","action":"down","pad":")" + pad + "\"}"));
    ctx.poll();
  }
  EXPECT_TRUE(sink->events().empty());
  clock.advance(PrivilegedInputClient::kSendTimeout);
  ctx.restart();
  ctx.poll();
  // take also empties the sink, so the count at the end of the test covers just the key release
  // posted there.
  auto events = sink->take();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].type, InputEventType::KeyDown);
  EXPECT_EQ(events[0].keyCode, 0);

  // Secure input off: posted here directly.
  secure = false;
  session->receive(binKey(false, 0, false, "KeyA"));
  EXPECT_EQ(sink->take().size(), 1u);
}

TEST_F(PrivilegedInputClientTest, GivenBackMessagesFromBeforeAReleaseAreNotPosted) {
  struct Displays final : DisplayBoundsSource {
    std::optional<InputRect> displayBounds(uint32_t) override { return InputRect{0, 0, 1000, 500}; }
  };
  DaemonListener listener(path());
  ASSERT_TRUE(listener.ok());
  auto sink = std::make_shared<RecordingInputSink>();
  PlatformInputSession::Options o;
  o.sink = sink;
  o.displays = std::make_shared<Displays>();
  o.clock = &clock;
  o.secureInput = [] { return true; };
  // Kept in a variable of its own, because the options are moved into the session and the test
  // still asks for the connection state afterwards.
  auto daemon = client();
  o.daemon = daemon;
  auto session = PlatformInputSession::create(5, std::move(o));
  std::string pad(60000, 'p');
  for (int i = 0; i < 40; ++i)
    session->receive(text(R"({"type":"pointer","action":"down","button":0,"x":0,"y":0,"pad":")" + pad + "\"}"));
  // Comes after the presses but before the time-out, so the queued ones are given back to a
  // session that has already let go of its buttons.
  session->releaseAll();
  clock.advance(PrivilegedInputClient::kSendTimeout);
  ctx.poll();
  // The lines missed the time-out and came back; a button pressed after the release would stay held, so
  // nothing is posted.
  EXPECT_FALSE(daemon->connected());
  EXPECT_TRUE(sink->events().empty());
  EXPECT_TRUE(session->buttonsDown().empty());
}

}  // namespace
}  // namespace mk
