// The daemon's line protocol and client check on a private socket path, with input sessions that record
// what they would post.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "daemon_fixture.h"
#include "platform/privileged_input_client.h"
#include "sys/process.h"
#include "sys/json_readers.h"
#include "sys/socket_peer.h"
#include "tests/platform/input_test_messages.h"

namespace mk {
namespace {

using namespace mk::test;

// Gives the same 1000 by 500 area for whatever display is asked. The daemon's sessions and the
// reference sessions of postedLocally() both use it, so a difference between their events can't
// come from the screen.
class FixedBounds final : public DisplayBoundsSource {
 public:
  std::optional<InputRect> displayBounds(uint32_t) override { return InputRect{0, 0, 1000, 500}; }
};

constexpr const char* kOverflowLine = "Marrowkite daemon: client exceeded max line buffer (65536 bytes)";

// dump() without an indent writes one line and escapes control characters, so the result never
// contains the line feed that ends a command.
std::string keyJSON(const std::string& code, bool down) {
  return nlohmann::json{{"type", "key"}, {"action", down ? "down" : "up"}, {"code", code}}.dump();
}
// `displayJSON` and `payload` are pasted in as raw JSON, which lets a case pass values of the
// wrong type, such as 1.5 or a quoted "1". The closing line feed is what completes the command for
// the daemon.
std::string inputLine(const std::string& session, const std::string& displayJSON, const std::string& payload) {
  return "{\"session\":\"" + session + "\",\"display\":" + displayJSON + ",\"payload\":" + payload + "}\n";
}
std::string keyLine(const std::string& session, const std::string& code, bool down) {
  return inputLine(session, "1", keyJSON(code, down));
}

// Runs a real daemon whose sessions post to a recording sink instead of the system. Tests compare
// what arrived there with what postedLocally() gives for the same messages, so no expected event
// is written out by hand.
class InputDaemonTest : public ::testing::Test {
 protected:
  // The callbacks capture copies of the shared pointers, not the fixture, because they run on the
  // daemon's thread. Each call of makeSession appends its display to `created`, so that list shows
  // how many sessions were made, for which display and in which order.
  InputDaemon::Options options(DaemonClientRule rule = permissiveRule()) {
    InputDaemon::Options o;
    o.clients = std::move(rule);
    auto sink = sink_;
    auto created = created_;
    o.makeSession = [sink, created](uint32_t display) {
      created->push_back(display);
      PlatformInputSession::Options s;
      s.sink = sink;
      s.displays = std::make_shared<FixedBounds>();
      s.clock = &Clock::steady();
      s.secureInput = [] { return false; };
      return PlatformInputSession::create(display, std::move(s));
    };
    auto activity = activity_;
    o.declareUserActivity = [activity] { ++*activity; };
    return o;
  }
  // The test binary as the installed executable, whoever owns the build's files.
  static DaemonClientRule permissiveRule() {
    // `executable` is left unset, which stands for the daemon's own executable; here that is the
    // test binary, as daemon and client share one process. Only the current user is allowed, so
    // the tests need no root.
    DaemonClientRule rule;
    rule.users = {::getuid()};
    rule.trustedFile = [](const struct stat&) { return true; };
    return rule;
  }
  // What a session of the app posts for `message`, to compare with what the daemon posted.
  static std::vector<InputEvent> postedLocally(const std::vector<std::vector<uint8_t>>& messages) {
    // All messages go through one session, so held keys carry over from one to the next: down then
    // up gives two events. The result is taken before the session is destroyed, so a key still
    // held at the end appears only as its down event.
    auto sink = std::make_shared<RecordingInputSink>();
    PlatformInputSession::Options s;
    s.sink = sink;
    s.displays = std::make_shared<FixedBounds>();
    s.secureInput = [] { return false; };
    auto session = PlatformInputSession::create(1, std::move(s));
    for (const auto& m : messages) session->handle(m);
    return sink->events();
  }
  // Events are posted on the daemon's thread, so the test has to poll for them. It checks for at
  // least `n`, not exactly `n`.
  bool waitForEvents(size_t n) {
    return waitUntil([&] { return sink_->events().size() >= n; }, std::chrono::seconds(20));
  }
  // Sends `text` and then a marker line, and waits until the marker's key has gone down and up: by then every
  // line before it has been handled.
  void sendAndSettle(DaemonClient& client, const std::string& text) {
    // The marker's two events are worked out once and reused. Its second event comes from the
    // release line, which also removes the "marker" session, so sessionKeys() afterwards shows
    // only the sessions of the test.
    static const auto marker = postedLocally({mk::test::text(keyJSON("KeyM", true)), mk::test::text(keyJSON("KeyM", false))});
    const size_t before = sink_->events().size();
    ASSERT_TRUE(client.send(text + keyLine("marker", "KeyM", true) + "{\"session\":\"marker\",\"action\":\"release\"}\n"));
    // The size check keeps an earlier marker from being taken for this one. If the sink already
    // holds KeyA down, KeyM down and KeyM up, `before` is 3 and its last two events match at once;
    // only from 5 events on can the new marker be there.
    ASSERT_TRUE(waitUntil(
        [&] {
          auto e = sink_->events();
          return e.size() >= before + 2 && std::equal(marker.begin(), marker.end(), e.end() - 2);
        },
        std::chrono::seconds(20)));
    std::vector<InputEvent> events = sink_->events();
    // Cuts off what was there before and the marker's pair at the end: with `before` at 3 and 6
    // events now, one event is left. This holds only while no other client sends at the same time.
    settled_.assign(events.begin() + static_cast<long>(before), events.end() - 2);
  }

  std::shared_ptr<RecordingInputSink> sink_ = std::make_shared<RecordingInputSink>();
  std::shared_ptr<std::vector<uint32_t>> created_ = std::make_shared<std::vector<uint32_t>>();
  std::shared_ptr<int> activity_ = std::make_shared<int>(0);
  std::vector<InputEvent> settled_;  // what the lines before the marker posted
  // Takes over the log sink for the whole test. A RunningDaemon is a local of the test body, so
  // its thread has been joined before this member is destroyed and the sink is cleared.
  DaemonLog log_;
};

TEST_F(InputDaemonTest, ListensOnAPrivatePathInAFolderOfItsOwn) {
  RunningDaemon d(options());
  ASSERT_EQ(d.listenStatus(), 0);
  struct stat sock {}, folder {};
  ASSERT_EQ(::stat(d.path().c_str(), &sock), 0);
  ASSERT_EQ(::stat(std::filesystem::path(d.path()).parent_path().c_str(), &folder), 0);
  EXPECT_TRUE(S_ISSOCK(sock.st_mode));
  // The mask drops the file type and keeps the permission bits. Any user may connect to the
  // socket, so who is served is decided by the client check, while only the folder's owner can
  // replace the socket in it.
  EXPECT_EQ(sock.st_mode & 07777, 0666u);
  EXPECT_EQ(folder.st_mode & 07777, 0755u);
  EXPECT_EQ(log_.count("Marrowkite daemon: listening on " + d.path()), 1u);
}

TEST_F(InputDaemonTest, ServesOnlyTheInstalledExecutableRunByAnAllowedUser) {
  const auto self = processExecutable(::getpid());
  ASSERT_TRUE(self);
  // Each change is applied to a rule that would serve the test binary, so a refusal is due to that
  // one change. Clearing the executable must still serve, since the daemon then falls back to its
  // own.
  const struct {
    const char* what;
    std::function<void(DaemonClientRule&)> change;
    bool served;
  } cases[] = {
      {"the test binary as the installed executable", [](DaemonClientRule&) {}, true},
      {"the daemon's own executable by default", [](DaemonClientRule& r) { r.executable.clear(); }, true},
      {"another installed executable",
       [](DaemonClientRule& r) { r.executable = std::filesystem::canonical("/usr/bin/python3"); }, false},
      {"a user that is not allowed",
       [](DaemonClientRule& r) { r.users = {::getuid() + 4242}; }, false},
      {"an executable file that is not trusted",
       [](DaemonClientRule& r) { r.trustedFile = [](const struct stat&) { return false; }; }, false},
      {"an executable path that does not exist",
       [&](DaemonClientRule& r) { r.executable = self->path.string() + ".missing"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DaemonClientRule rule = permissiveRule();
    rule.executable = self->path;
    c.change(rule);
    {
      // The daemon lives in an inner block so that it has stopped, and released held keys, before
      // the events are counted below. For the served client that makes two events: key down, then
      // key up.
      RunningDaemon d(options(rule));
      ASSERT_EQ(d.listenStatus(), 0);
      DaemonClient client(d.path());
      ASSERT_TRUE(client.connected());
      if (c.served) {
        ASSERT_TRUE(client.send(keyLine("S1", "KeyA", true)));
        ASSERT_TRUE(waitForEvents(1));
        EXPECT_EQ(d.sessionKeys(), std::vector<std::string>{"S1"});
      } else {
        // The result is ignored on purpose: the daemon may close its end before or after this
        // write, and both are right. The proof is the closed connection with no session behind it.
        client.send(keyLine("S1", "KeyA", true));
        EXPECT_TRUE(client.waitClosed());
        EXPECT_EQ(d.connections(), 0u);
        EXPECT_TRUE(d.sessionKeys().empty());
      }
    }
    // A served client's key went down, and up again when the daemon stopped; a refused one posted nothing.
    EXPECT_EQ(sink_->take().size(), c.served ? 2u : 0u);
  }
}

TEST_F(InputDaemonTest, RefusesAnotherProgramBeforeReadingAnything) {
  const auto self = processExecutable(::getpid());
  ASSERT_TRUE(self);
  DaemonClientRule rule = permissiveRule();
  rule.executable = self->path;
  RunningDaemon d(options(rule));
  ASSERT_EQ(d.listenStatus(), 0);
  // Python run by the same user sends a key and waits for the daemon's end of the connection.
  const std::string script =
      "import socket, sys\n"
      "s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
      "s.connect(sys.argv[1])\n"
      "s.settimeout(20)\n"
      "try:\n"
      "    s.sendall(sys.argv[2].encode())\n"
      "    print('closed' if s.recv(1) == b'' else 'data')\n"
      "except socket.timeout:\n"
      "    print('open')\n"
      "except OSError:\n"
      "    print('closed')\n";
  // The script prints "closed" for an empty read as well as for a reset connection. socket.timeout
  // is a kind of OSError, so its handler has to stand first, or a connection left open would be
  // reported as closed. The script gives up after 20 seconds, well inside the 60 allowed for the
  // process, so a hang still yields an answer.
  auto r = runProcess({.argv = {"/usr/bin/python3", "-c", script, d.path(), keyLine("P", "KeyB", true)},
                       .timeout = std::chrono::seconds(60)});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, "closed\n");
  // The test binary itself is served on the same daemon afterwards; nothing of Python's line arrived.
  DaemonClient client(d.path());
  ASSERT_TRUE(client.connected());
  sendAndSettle(client, keyLine("S", "KeyA", true));
  EXPECT_EQ(settled_, postedLocally({text(keyJSON("KeyA", true))}));
  EXPECT_EQ(d.sessionKeys(), std::vector<std::string>{"S"});
}

TEST_F(InputDaemonTest, ReadsEachCommandLikeTheClientWritesIt) {
  // Encoded with the client's own base64 function, so the daemon is tested against what the client
  // really writes.
  const std::string keyB = PrivilegedInputClient::base64(binKey(true, 0, false, "KeyB"));
  // Among the skipped lines, the display must be a whole number that fits 32 bits: -1 is below the
  // range, 4294967296 is 2^32 and so one above it, 1e300 is far outside, 1.5 is no integer and "1"
  // is a string. In the nesting case the object around the arrays adds one level to
  // kRequestBodyDepth.
  const struct {
    const char* what;
    std::string lines;
    std::vector<std::vector<uint8_t>> expected;  // what a session of the app posts for the same input
    std::vector<std::string> keys;              // the connection's sessions afterwards
  } cases[] = {
      {"a JSON message", keyLine("S", "KeyA", true), {text(keyJSON("KeyA", true))}, {"S"}},
      {"an empty session is keyed by the display", inputLine("", "1", keyJSON("KeyA", true)),
       {text(keyJSON("KeyA", true))}, {"display-1"}},
      {"no session at all", "{\"display\":7,\"payload\":" + keyJSON("KeyA", true) + "}\n",
       {text(keyJSON("KeyA", true))}, {"display-7"}},
      {"payloadB64 before payload",
       "{\"session\":\"S\",\"display\":1,\"payloadB64\":\"" + keyB + "\",\"payload\":" + keyJSON("KeyA", true) + "}\n",
       {binKey(true, 0, false, "KeyB")}, {"S"}},
      {"an invalid payloadB64 falls back to payload",
       "{\"session\":\"S\",\"display\":1,\"payloadB64\":\"*not base64*\",\"payload\":" + keyJSON("KeyA", true) + "}\n",
       {text(keyJSON("KeyA", true))}, {"S"}},
      {"a binary message alone", "{\"session\":\"S\",\"display\":1,\"payloadB64\":\"" + keyB + "\"}\n",
       {binKey(true, 0, false, "KeyB")}, {"S"}},
      {"lines that are skipped",
       "not json\n[1,2]\n\n{\"session\":\"S\",\"payload\":{}}\n" + inputLine("A", "-1", keyJSON("KeyA", true)) +
           inputLine("B", "1e300", keyJSON("KeyA", true)) + inputLine("C", "4294967296", keyJSON("KeyA", true)) +
           inputLine("D", "1.5", keyJSON("KeyA", true)) + inputLine("E", "\"1\"", keyJSON("KeyA", true)) +
           "{\"session\":\"F\",\"display\":1,\"payload\":\"text\"}\n{\"session\":\"G\",\"display\":1}\n"
           "{\"action\":\"release\",\"session\":\"\"}\n",
       {}, {}},
      {"a raw line feed inside a message splits it into two lines that are both dropped",
       "{\"session\":\"S\",\"display\":1,\"payload\":{\"type\":\"text\",\"text\":\"a\nb\"}}\n", {}, {}},
      {"a payload nested deeper than a request body makes no session",
       inputLine("S", "1", "{\"type\":\"text\",\"text\":" + std::string(kRequestBodyDepth, '[') +
                               std::string(kRequestBodyDepth, ']') + "}"),
       {}, {}},
      {"a release of a key never used", "{\"session\":\"X\",\"action\":\"release\"}\n", {}, {}},
      {"a release lets go of what the session holds",
       keyLine("S", "KeyA", true) + "{\"session\":\"S\",\"action\":\"release\"}\n",
       {text(keyJSON("KeyA", true)), text(keyJSON("KeyA", false))}, {}},
  };
  // A new daemon and connection for each case, so no session or held key from one case can change
  // the keys expected in the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunningDaemon d(options());
    ASSERT_EQ(d.listenStatus(), 0);
    DaemonClient client(d.path());
    ASSERT_TRUE(client.connected());
    // The marker follows the case's lines on the same connection, so this also shows that a bad
    // line is dropped without ending the connection or spoiling the line after it.
    sendAndSettle(client, c.lines);
    // The reference session runs the messages one after the other, and a release is its key-up.
    EXPECT_EQ(settled_, postedLocally(c.expected));
    EXPECT_EQ(d.sessionKeys(), c.keys);
    // A key still held is let go only when the client and daemon go away below, after this call.
    // The event stays in the sink, but the next case counts from the size it finds.
    sink_->take();
  }
}

TEST_F(InputDaemonTest, ASessionKeepsTheDisplayItWasMadeFor) {
  RunningDaemon d(options());
  ASSERT_EQ(d.listenStatus(), 0);
  DaemonClient client(d.path());
  ASSERT_TRUE(client.connected());
  // The second line names display 2 while S still exists, so it must reach the session made for
  // display 1. Were a session made anew there, the list below would read 1, 2, 2, 1.
  sendAndSettle(client, inputLine("S", "1", keyJSON("KeyA", true)) + inputLine("S", "2", keyJSON("KeyA", false)) +
                            "{\"session\":\"S\",\"action\":\"release\"}\n" +
                            inputLine("S", "2", keyJSON("KeyB", true)));
  // The first session was made for display 1 and kept it; after the release a new one is made for 2. The
  // marker's session is the last one.
  EXPECT_EQ(*created_, (std::vector<uint32_t>{1, 2, 1}));
  EXPECT_GE(*activity_, 3);  // every input command declares user activity
}

TEST_F(InputDaemonTest, LinesSplitOverReadsAreJoined) {
  RunningDaemon d(options());
  ASSERT_EQ(d.listenStatus(), 0);
  DaemonClient client(d.path());
  ASSERT_TRUE(client.connected());
  // A long line (a text message of 60,000 characters) written in small pieces, each its own read.
  const std::string typed(60000, 'x');
  const std::string message = nlohmann::json{{"type", "text"}, {"text", typed}}.dump();
  const std::string line = inputLine("S", "1", message);
  // The whole line has 60,064 bytes: 60,000 typed characters, 25 bytes of message around them and
  // 39 of command. That makes 61 sends, the last of 64 bytes, and stays under the 65,536 byte
  // limit, so joining the pieces must not trip the overflow check.
  for (size_t i = 0; i < line.size(); i += 1000) {
    ASSERT_TRUE(client.send(line.substr(i, 1000)));
  }
  sendAndSettle(client, "");
  EXPECT_EQ(settled_, postedLocally({text(message)}));
  EXPECT_EQ(log_.count(kOverflowLine), 0u);
}

TEST_F(InputDaemonTest, AnOverlongLineEndsTheConnectionAndReleasesItsSessions) {
  RunningDaemon d(options());
  ASSERT_EQ(d.listenStatus(), 0);
  DaemonClient client(d.path());
  ASSERT_TRUE(client.connected());
  sendAndSettle(client, keyLine("S", "KeyA", true));
  ASSERT_EQ(d.sessionKeys(), std::vector<std::string>{"S"});
  // Forgets the key-down and the marker, so that what the sink holds at the end was posted because
  // the connection ended.
  sink_->take();
  // 70,000 bytes without a line feed pass the limit of 65,536 before any line is complete. The
  // daemon may close while this is still being written, so a failed send is no error here.
  client.send(std::string(70000, 'x'));
  ASSERT_TRUE(client.waitClosed());
  EXPECT_TRUE(waitUntil([&] { return d.connections() == 0; }, std::chrono::seconds(20)));
  EXPECT_EQ(log_.count(kOverflowLine), 1u);
  EXPECT_TRUE(d.sessionKeys().empty());
  auto events = sink_->events();
  // The reference is made from a down and an up because a lone key-up would not stand for letting
  // go of a held key. Only its second event is expected, as the first was taken out of the sink
  // above.
  auto released = postedLocally({text(keyJSON("KeyA", true)), text(keyJSON("KeyA", false))});
  ASSERT_EQ(released.size(), 2u);
  EXPECT_EQ(events, std::vector<InputEvent>{released[1]});
}

TEST_F(InputDaemonTest, ADisconnectReleasesOnlyThatConnectionsSessions) {
  RunningDaemon d(options());
  ASSERT_EQ(d.listenStatus(), 0);
  DaemonClient first(d.path()), second(d.path());
  ASSERT_TRUE(first.connected());
  ASSERT_TRUE(second.connected());
  sendAndSettle(first, keyLine("S", "KeyA", true));
  sendAndSettle(second, keyLine("S", "KeyB", true));  // the same key, a session of its own
  // Sessions belong to their connection, so the same name on two connections gives two entries,
  // not one shared session.
  EXPECT_EQ(d.sessionKeys(), (std::vector<std::string>{"S", "S"}));
  sink_->take();
  // Only the first connection ends. KeyA must come up, while KeyB stays down in the second
  // connection's session of the same name.
  first.close();
  ASSERT_TRUE(waitUntil([&] { return d.connections() == 1; }, std::chrono::seconds(20)));
  auto keyUpA = postedLocally({text(keyJSON("KeyA", true)), text(keyJSON("KeyA", false))});
  EXPECT_EQ(sink_->events(), std::vector<InputEvent>{keyUpA[1]});
  EXPECT_EQ(d.sessionKeys(), std::vector<std::string>{"S"});
}

TEST_F(InputDaemonTest, AConnectionHoldsAtMostItsCapOfSessions) {
  RunningDaemon d(options());
  ASSERT_EQ(d.listenStatus(), 0);
  DaemonClient client(d.path());
  ASSERT_TRUE(client.connected());
  std::string lines;
  // With the cap of 64 this makes 69 names, S0 to S68. The first 64 get a session and S64 to S68
  // are refused, two lines each. Those ten refused lines must leave a single log line.
  for (size_t i = 0; i < InputDaemon::kMaxSessionsPerConnection + 5; ++i) {
    lines += keyLine("S" + std::to_string(i), "KeyA", true) + keyLine("S" + std::to_string(i), "KeyA", false);
  }
  // The marker's own session is one too many as well, so the cap is reached before it: send the lines, then
  // release one session to make room for the marker.
  ASSERT_TRUE(client.send(lines + "{\"session\":\"S0\",\"action\":\"release\"}\n"));
  sendAndSettle(client, "");
  // Releasing S0 leaves 63 sessions, the marker briefly takes the 64th place and its own release
  // gives it back, so 63 remain.
  EXPECT_EQ(d.sessionKeys().size(), InputDaemon::kMaxSessionsPerConnection - 1);
  EXPECT_EQ(log_.count("Marrowkite daemon: client exceeded max sessions (64)"), 1u);
}

TEST_F(InputDaemonTest, WithoutItsDisplayCommandsAreDroppedAndThatIsSaidOnce) {
  InputDaemon::Options o = options();
  o.makeSession = nullptr;  // XTest on a display that is not there
  o.displayName = "/nonexistent/display:99";
  RunningDaemon d(std::move(o));
  ASSERT_EQ(d.listenStatus(), 0);
  DaemonClient client(d.path());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send(keyLine("S", "KeyA", true)));
  // Counts by prefix, since the reason after the colon depends on the system. Each match adds 1 to
  // `n`.
  auto told = [&] {
    size_t n = 0;
    for (const auto& line : log_.lines()) n += line.rfind("Marrowkite daemon: no input session: ", 0) == 0;
    return n;
  };
  ASSERT_TRUE(waitUntil([&] { return told() == 1; }, std::chrono::seconds(20)));
  // Two more commands after the first failure, one for the same session and one for a new one;
  // neither may add another log line.
  ASSERT_TRUE(client.send(keyLine("S", "KeyA", false) + keyLine("T", "KeyB", true)));
  client.close();  // the daemon reads every line before the end of the connection
  // Once the connection is gone its lines have all been handled, so the count checked next is
  // final and not just early.
  ASSERT_TRUE(waitUntil([&] { return d.connections() == 0; }, std::chrono::seconds(20)));
  EXPECT_EQ(told(), 1u);
  EXPECT_TRUE(d.sessionKeys().empty());
}

// The file must be a regular one owned by user 0, with no write bit for group or others: 0775
// fails on the group's bit, 0757 on the others' bit. The set-user-ID bit in 04755 makes no
// difference.
TEST(DaemonClientRule, TrustsOnlyRootOwnedFilesNobodyElseMayWrite) {
  const struct {
    uid_t owner;
    mode_t mode;
    bool trusted;
  } cases[] = {
      {0, S_IFREG | 0755, true},   {0, S_IFREG | 0500, true},   {1000, S_IFREG | 0755, false},
      {0, S_IFREG | 0775, false},  {0, S_IFREG | 0757, false},  {0, S_IFDIR | 0755, false},
      {0, S_IFREG | 04755, true},
  };
  for (const auto& c : cases) {
    // The stat is filled by hand, so owners and modes can be tried without root and without files
    // on disk.
    struct stat st {};
    st.st_uid = c.owner;
    st.st_mode = c.mode;
    EXPECT_EQ(trustedExecutableFile(st), c.trusted) << c.owner << " " << std::oct << c.mode;
  }
}

// Root is in the list whatever the variable holds; a valid number adds one user. The whole text
// must be a number, so "10x" adds nobody. 4294967295 fits 32 bits but equals uid_t -1, which
// system calls use for "no user", and 99999999999 does not fit.
TEST(DaemonClientRule, AllowsRootAndTheDaemonsUser) {
  const struct {
    const char* value;  // nullptr: unset
    std::vector<uid_t> users;
  } cases[] = {
      {nullptr, {0}}, {"1000", {0, 1000}}, {"", {0}}, {"10x", {0}}, {"-5", {0}},
      {"4294967295", {0}}, {"99999999999", {0}},
  };
  for (const auto& c : cases) {
    ScopedEnv env("MARROWKITE_INPUT_USER", c.value);
    EXPECT_EQ(defaultDaemonUsers(), c.users) << (c.value ? c.value : "(unset)");
  }
}

TEST(InputDaemonSetUp, ASocketThatCannotBeBoundExitsWithStatusOne) {
  TempDir dir;
  {
    std::ofstream(dir / "file") << "x";
  }
  DaemonLog log;
  // The first path lies below a regular file, so its folder can't be made. The second has a name
  // of 120 characters, more than the 108 bytes Linux gives a socket address. The differing error
  // numbers show that each case fails for its own reason.
  const struct {
    std::string path;
    std::string line;
  } cases[] = {
      {(dir / "file" / "input.sock").string(), "Marrowkite daemon: bind/listen failed (20)"},  // ENOTDIR
      {(dir / std::string(120, 'n')).string(), "Marrowkite daemon: bind/listen failed (36)"},  // too long
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    InputDaemon::Options o;
    o.socketPath = c.path;
    // Called directly on the test's thread: with a failed set-up it must return instead of
    // starting to serve.
    EXPECT_EQ(runInputDaemon(o), 1);
    EXPECT_EQ(log.count(c.line), 1u);
  }
}

}  // namespace
}  // namespace mk
