// Headless Chromium takes the engine's answer in setRemoteDescription. Chromium runs in a network namespace of
// its own with nothing but a down loopback, is driven over the DevTools pipe and is killed by its pid.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "rtc/kitertc.h"
#include "test_process.h"
#include "test_support.h"

namespace {

using json = nlohmann::json;

class Chromium {
 public:
  explicit Chromium(const std::string& profile) {
    int toChrome[2], fromChrome[2];
    if (pipe2(toChrome, O_CLOEXEC) != 0 || pipe2(fromChrome, O_CLOEXEC) != 0) return;
    std::vector<std::string> args = {"/usr/bin/chromium",
                                     "--headless",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + profile,
                                     "--remote-debugging-pipe",
                                     "about:blank"};
    if (geteuid() == 0) args.push_back("--no-sandbox");
    // unshare execs Chromium in a network namespace of its own. DevTools reads commands from fd 3 and writes
    // replies to fd 4; the reply end, made last, sits above 4, so the first dup cannot overwrite it.
    args.insert(args.begin(), {"unshare", "--net", "--"});
    process_ = mk::test::ChildProcess(args, {.fds = {{toChrome[0], 3}, {fromChrome[1], 4}}});
    close(toChrome[0]);
    close(fromChrome[1]);
    out_ = toChrome[1];
    in_ = fromChrome[0];
  }
  ~Chromium() {
    process_.kill();
    process_.wait();
    if (out_ >= 0) close(out_);
    if (in_ >= 0) close(in_);
  }
  bool started() const { return process_.pid() > 0; }

  // One DevTools command; throws on a protocol error or when no reply comes within the deadline.
  json call(const std::string& method, json params, const std::string& session = "") {
    json msg = {{"id", ++id_}, {"method", method}, {"params", std::move(params)}};
    if (!session.empty()) msg["sessionId"] = session;
    std::string text = msg.dump();
    text.push_back('\0');
    for (size_t off = 0; off < text.size();) {
      ssize_t n = write(out_, text.data() + off, text.size() - off);
      if (n <= 0) throw std::runtime_error("devtools pipe closed");
      off += static_cast<size_t>(n);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      size_t nul;
      while ((nul = buffer_.find('\0')) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{in_, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
          throw std::runtime_error("no reply to " + method);
        char chunk[65536];
        ssize_t n = read(in_, chunk, sizeof chunk);
        if (n <= 0) throw std::runtime_error("devtools pipe closed");
        buffer_.append(chunk, static_cast<size_t>(n));
      }
      json reply = json::parse(buffer_.substr(0, nul));
      buffer_.erase(0, nul + 1);
      if (reply.value("id", -1) != id_) continue;
      if (reply.contains("error")) throw std::runtime_error(reply["error"].dump());
      return reply["result"];
    }
  }

  // Evaluates a promise-returning expression in the page and gives its string value.
  std::string eval(const std::string& session, const std::string& expression) {
    json r = call("Runtime.evaluate", {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}},
                  session);
    if (r.contains("exceptionDetails")) return "exception: " + r["exceptionDetails"].dump();
    return r["result"].value("value", std::string("(no value)"));
  }

 private:
  mk::test::ChildProcess process_;
  int out_ = -1, in_ = -1;
  int id_ = 0;
  std::string buffer_;
};

}  // namespace

TEST(ChromiumPeer, AcceptsTheEnginesAnswerAndItsRenegotiation) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace of its own";
  mk::test::TempDir profile;
  Chromium chrome(profile.path().string());
  ASSERT_TRUE(chrome.started());
  const std::string target = chrome.call("Target.createTarget", {{"url", "about:blank"}})["targetId"];
  const std::string session =
      chrome.call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}})["sessionId"];

  const std::string offer = chrome.eval(session, R"((async () => {
    window.pc = new RTCPeerConnection();
    pc.addTransceiver('video', {direction: 'recvonly'});
    pc.addTransceiver('audio', {direction: 'recvonly'});
    pc.createDataChannel('input');
    await pc.setLocalDescription(await pc.createOffer());
    return pc.localDescription.sdp;
  })())");
  ASSERT_EQ(offer.substr(0, 4), "v=0\r") << offer;

  kitertc_engine* engine = kitertc_create(nullptr);
  ASSERT_NE(engine, nullptr);
  const char* hosts[] = {"127.0.0.1"};
  std::vector<char> answer(16384);
  ASSERT_EQ(kitertc_negotiate(engine, offer.c_str(), hosts, 1, answer.data(), answer.size()), 0);

  const std::string apply = R"((async (sdp) => {
    try {
      await pc.setRemoteDescription({type: 'answer', sdp});
    } catch (e) {
      return 'error: ' + e.message;
    }
    return JSON.stringify({state: pc.signalingState, sctp: pc.sctp !== null,
                           directions: pc.getTransceivers().map(t => t.currentDirection)});
  }))";
  const std::string first = chrome.eval(session, apply + "(" + json(std::string(answer.data())).dump() + ")");
  ASSERT_EQ(first.rfind("error", 0), std::string::npos) << first << "\n" << answer.data();
  json r = json::parse(first);
  EXPECT_EQ(r["state"], "stable");
  EXPECT_TRUE(r["sctp"].get<bool>());
  EXPECT_EQ(r["directions"], json({"recvonly", "recvonly"}));

  // A later offer from the same browser, answered with the next session version.
  const std::string second = chrome.eval(session, R"((async () => {
    await pc.setLocalDescription(await pc.createOffer());
    return pc.localDescription.sdp;
  })())");
  ASSERT_EQ(kitertc_renegotiate(engine, second.c_str(), hosts, 1, answer.data(), answer.size()), 0);
  EXPECT_NE(std::string(answer.data()).find("o=- 4219847261 3 IN IP4"), std::string::npos);
  const std::string again = chrome.eval(session, apply + "(" + json(std::string(answer.data())).dump() + ")");
  ASSERT_EQ(again.rfind("error", 0), std::string::npos) << again;
  EXPECT_EQ(json::parse(again)["state"], "stable");

  kitertc_stats stats;
  kitertc_get_stats(engine, &stats);
  EXPECT_EQ(stats.video_payload_type, stats.h264_payload_type);
  EXPECT_NE(stats.rtx_payload_type, 0);
  EXPECT_EQ(stats.audio_enabled, 1u);
  kitertc_destroy(engine);
}
