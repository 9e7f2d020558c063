#pragma once
// What the headless Chromium end-to-end tests share: a network namespace of the test's own with a veth pair
// on 10.99.0.1/24 (Chromium gathers no loopback candidates), a loopback HTTP listener that serves the page
// and answers its offer with an engine, libx264 video at 30 fps through kitertc_send_video, and Chromium
// itself.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rtc/kitertc.h"
#include "test_codecs.h"
#include "test_process.h"
#include "test_support.h"

namespace mk::rtc::test {

using mk::test::ChildProcess;
using mk::test::runTool;

// Puts this process (and everything it starts from now on) in a network namespace of its own, with the
// veth pair up and the default route on it. Fatal failures: call inside ASSERT_NO_FATAL_FAILURE.
void enterPrivateNetwork();

// A test of an engine against Chromium: skipped without root (the namespace needs it) or without Chromium,
// and in its private network before its body runs.
class ChromiumEngineTest : public ::testing::Test {
 protected:
  void SetUp() override;
};

// The engine the page talks to and what the page has reported. Callbacks given in configure() get this
// object (the base) as their user pointer; of<T>() turns it back into the derived harness.
struct ChromiumEngineHarness {
  std::mutex mutex;
  std::condition_variable changed;
  kitertc_engine* engine = nullptr;
  bool connected = false;
  bool haveResult = false;
  std::string result;
  std::string offer, answer;
  std::atomic<bool> stopping{false};

  virtual ~ChromiumEngineHarness() = default;
  // More engine callbacks; on_connected is already set.
  virtual void configure(kitertc_config&) {}
  // Runs on a new engine before it negotiates.
  virtual void prepare(kitertc_engine*) {}
  // Runs under the mutex when the page posts its result, before the result is stored.
  virtual void onResultLocked() {}

  // Makes an engine for the page's offer and gives its answer (empty when negotiation failed).
  std::string handleOffer(const std::string& sdp);

  template <class T>
  static T& of(void* user) {
    return static_cast<T&>(*static_cast<ChromiumEngineHarness*>(user));
  }
};

// A loopback HTTP listener on an ephemeral port: GET / gives the page, GET /negotiate.js the pages' shared
// script, POST /offer the engine's answer, POST /result hands the page's report to the harness. One request
// per connection, each on its own thread.
class PageServer {
 public:
  PageServer(ChromiumEngineHarness& harness, const char* page) : harness_(harness), page_(page) {}
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // Binds, listens and starts accepting. Fatal failures: call inside ASSERT_NO_FATAL_FAILURE.
  void start();
  uint16_t port() const { return ntohs(addr_.sin_port); }
  // Closes the listener and joins the acceptor and every connection.
  void stop();

 private:
  void serveConnection(int fd);

  ChromiumEngineHarness& harness_;
  const char* page_;
  int listener_ = -1;
  sockaddr_in addr_{};
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

// Once the engine is connected (waiting up to 30 s, giving up early on a result), libx264 video (640x360,
// a keyframe every second) in real time at 30 frames a second, `frames` of them or until the harness is
// stopping. checkSent gets each frame's index and what kitertc_send_video returned for it.
class VideoSender {
 public:
  VideoSender(ChromiumEngineHarness& harness, int frames, std::function<void(int, int)> checkSent);
  VideoSender(const VideoSender&) = delete;
  VideoSender& operator=(const VideoSender&) = delete;
  void join() { thread_.join(); }

 private:
  std::unique_ptr<PatternEncoder> enc_;
  std::thread thread_;
};

// Headless Chromium with a fresh profile, opening http://127.0.0.1:port/.
class Chromium {
 public:
  explicit Chromium(uint16_t port);
  void kill() { process_.kill(); }
  int wait() { return process_.wait(); }
  std::string output() const { return process_.output(); }

 private:
  mk::test::TempDir profile_;
  ChildProcess process_;
};

// Waits up to `timeout` for the page's result, then stops the harness, the browser and the page server.
// True when the result came.
bool awaitResultAndStop(ChromiumEngineHarness& harness, Chromium& chromium, PageServer& server,
                        std::chrono::seconds timeout, const std::function<void()>& beforeBrowserEnds = {});

}  // namespace mk::rtc::test
