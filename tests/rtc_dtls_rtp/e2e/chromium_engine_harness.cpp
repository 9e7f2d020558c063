/*
 * Connects a browser page, an engine and a video source through one shared harness. The page posts
 * its offer to PageServer, whose connection thread has handleOffer() create an engine and return
 * the answer. The engine's connected callback then wakes VideoSender, and the page's posted result
 * wakes awaitResultAndStop(), which shuts everything down. The harness mutex and condition
 * variable carry these signals between the threads, while the atomic `stopping` flag tells the
 * sender and the acceptor to finish.
 */
#include "chromium_engine_harness.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

namespace mk::rtc::test {

void enterPrivateNetwork() {
  ASSERT_EQ(unshare(CLONE_NEWNET), 0);
  // Loopback starts out down in a new namespace, and the page is served over 127.0.0.1.
  runTool({"ip", "link", "set", "lo", "up"});
  runTool({"ip", "link", "add", "mkv0", "type", "veth", "peer", "name", "mkv1"});
  runTool({"ip", "addr", "add", "10.99.0.1/24", "dev", "mkv0"});
  runTool({"ip", "link", "set", "mkv0", "up"});
  // A veth end has no carrier until its peer is up as well, so mkv1 is raised although it gets no
  // address.
  runTool({"ip", "link", "set", "mkv1", "up"});
  runTool({"ip", "route", "add", "default", "dev", "mkv0"});
}

namespace {
constexpr const char* kChromium = "/usr/bin/chromium";
}  // namespace

void ChromiumEngineTest::SetUp() {
  // Both skips come before the namespace change, so a skipped test leaves the process in the
  // network it started in.
  if (geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
  if (!std::filesystem::exists(kChromium)) GTEST_SKIP() << "no chromium";
  ASSERT_NO_FATAL_FAILURE(enterPrivateNetwork());
}

std::string ChromiumEngineHarness::handleOffer(const std::string& sdp) {
  kitertc_config cfg{};
  cfg.user = this;
  cfg.on_connected = [](void* u) {
    auto& h = of<ChromiumEngineHarness>(u);
    std::lock_guard<std::mutex> g(h.mutex);
    h.connected = true;
    h.changed.notify_all();
  };
  // The derived harness adds its callbacks here because kitertc_create() takes the finished
  // configuration.
  configure(cfg);
  kitertc_engine* e = kitertc_create(&cfg);
  if (e) prepare(e);
  std::vector<char> buf(16384);
  const char* hosts[] = {"10.99.0.1"};
  const int rc = e ? kitertc_negotiate(e, sdp.c_str(), hosts, 1, buf.data(), buf.size()) : -100;
  // Locked only after negotiation, since the connected callback takes the same mutex. The engine
  // is stored even when negotiation failed, so the test can still destroy it; the answer is then
  // empty.
  std::lock_guard<std::mutex> g(mutex);
  offer = sdp;
  engine = e;
  answer = rc == 0 ? std::string(buf.data()) : std::string();
  changed.notify_all();
  return answer;
}

// Binding to port zero lets the kernel choose, and getsockname() writes the choice into addr_,
// where port() finds it.
void PageServer::start() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  addr_.sin_family = AF_INET;
  addr_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_), 0);
  ASSERT_EQ(::listen(listener_, 16), 0);
  socklen_t alen = sizeof addr_;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr_), &alen);
  acceptor_ = std::thread([this] {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      if (harness_.stopping.load()) {
        ::close(fd);
        return;
      }
      // The acceptor thread alone appends to this vector; stop() doesn't touch it until that
      // thread has been joined.
      connections_.emplace_back([this, fd] {
        serveConnection(fd);
        ::close(fd);
      });
    }
  });
}

// On Linux, shutdown() wakes a thread blocked in accept4(), which close() alone would not do. The
// acceptor is joined before the connections because it may still be adding one.
void PageServer::stop() {
  ::shutdown(listener_, SHUT_RDWR);
  ::close(listener_);
  acceptor_.join();
  for (auto& t : connections_) t.join();
}

// post(), sleep() and negotiate(pc): the offer, its candidates (5 s at most) and the engine's answer.
constexpr const char* kNegotiateScript = R"JS(
const post = (path, body) => fetch(path, {method: 'POST', body});
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function negotiate(pc) {
  await pc.setLocalDescription(await pc.createOffer());
  await new Promise((resolve) => {
    if (pc.iceGatheringState === 'complete') resolve();
    pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === 'complete') resolve(); };
    setTimeout(resolve, 5000);
  });
  const answer = await (await post('/offer', pc.localDescription.sdp)).text();
  await pc.setRemoteDescription({type: 'answer', sdp: answer});
}
)JS";

void PageServer::serveConnection(int fd) {
  // A browser may open a connection and send nothing on it. After 3 s without data recv() fails
  // and the thread returns, so stop() isn't left waiting in join().
  timeval tv{3, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req;
  char buf[8192];
  size_t headEnd = std::string::npos;
  while ((headEnd = req.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    req.append(buf, size_t(n));
  }
  size_t length = 0;
  const auto cl = req.find("Content-Length: ");
  // The header name with its colon and space is 16 characters. A match inside the body is ignored,
  // and without the header the length stays 0, as for the GET requests.
  if (cl != std::string::npos && cl < headEnd) length = std::stoul(req.substr(cl + 16));
  // The 4 is the blank line that ends the headers: with headEnd at 200 and a length of 50, reading
  // goes on until 254 bytes are in.
  while (req.size() < headEnd + 4 + length) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    req.append(buf, size_t(n));
  }
  const std::string body = req.substr(headEnd + 4, length);
  std::string status = "200 OK", type = "text/plain", out;
  if (req.rfind("GET / ", 0) == 0) {
    type = "text/html";
    out = page_;
  } else if (req.rfind("GET /negotiate.js ", 0) == 0) {
    type = "text/javascript";
    out = kNegotiateScript;
  } else if (req.rfind("POST /offer ", 0) == 0) {
    out = harness_.handleOffer(body);
    if (out.empty()) status = "500 Internal Server Error";
  } else if (req.rfind("POST /result ", 0) == 0) {
    std::lock_guard<std::mutex> g(harness_.mutex);
    // The hook, the result and the flag change under one lock, so a waiter that sees haveResult
    // also sees the other two.
    harness_.onResultLocked();
    harness_.result = body;
    harness_.haveResult = true;
    harness_.changed.notify_all();
  } else {
    status = "404 Not Found";
  }
  const std::string resp = "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " +
                           std::to_string(out.size()) + "\r\nConnection: close\r\n\r\n" + out;
  // MSG_NOSIGNAL turns a connection the browser has already closed into an error return; otherwise
  // SIGPIPE would end the test process.
  [[maybe_unused]] ssize_t n = ::send(fd, resp.data(), resp.size(), MSG_NOSIGNAL);
}

VideoSender::VideoSender(ChromiumEngineHarness& h, int frames, std::function<void(int, int)> checkSent)
    : enc_(makeX264(true, 640, 360, 30, 1500)) {
  thread_ = std::thread([this, &h, frames, checkSent = std::move(checkSent)] {
    {
      std::unique_lock<std::mutex> l(h.mutex);
      // Waiting for a result too lets the thread end early when the page fails before connecting.
      // In that case, or after 30 s, no frame is sent and checkSent is never called.
      if (!h.changed.wait_for(l, std::chrono::seconds(30), [&] { return h.connected || h.haveResult; })) return;
      if (!h.connected) return;
    }
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; !h.stopping.load() && i < frames; ++i) {
      // Due times count from the start and not from the previous frame, so a slow encode doesn't
      // shift the later ones. Frame 30 is due 999.99 ms in.
      std::this_thread::sleep_until(start + std::chrono::microseconds(33'333) * i);  // the frame cadence
      const EncodedFrame f = enc_->encode(i);
      // The encoder may return no data for a picture; that index is skipped without a call to
      // checkSent.
      if (f.data.empty()) continue;
      kitertc_video_frame vf{};
      vf.codec = KITERTC_CODEC_H264;
      vf.data = f.data.data();
      vf.length = f.data.size();
      vf.length_prefixed = 1;
      vf.rtp_timestamp = f.rtpTimestamp;
      vf.keyframe = f.keyframe;
      vf.sps = enc_->sps.data();
      vf.sps_length = enc_->sps.size();
      vf.pps = enc_->pps.data();
      vf.pps_length = enc_->pps.size();
      checkSent(i, kitertc_send_video(h.engine, &vf));
    }
  });
}

namespace {

std::vector<std::string> chromiumArgv(const mk::test::TempDir& profile, uint16_t port) {
  // Turning off the mDNS feature makes Chromium put its plain address in the candidates instead of
  // a .local name. The autoplay policy lets the video start without a click.
  std::vector<std::string> argv = {kChromium, "--headless", "--disable-gpu", "--disable-quic",
                                   "--no-first-run", "--disable-background-networking", "--disable-component-update",
                                   "--disable-sync", "--user-data-dir=" + profile.path().string(),
                                   "--disable-features=WebRtcHideLocalIpsWithMdns",
                                   "--autoplay-policy=no-user-gesture-required"};
  // Chromium refuses to start as root with its sandbox on.
  if (geteuid() == 0) argv.push_back("--no-sandbox");
  argv.push_back("http://127.0.0.1:" + std::to_string(port) + "/");
  return argv;
}

}  // namespace

// profile_ is declared before process_, so the directory exists when the arguments are built and
// is removed only after the process object is gone.
Chromium::Chromium(uint16_t port)
    : process_(chromiumArgv(profile_, port),
               {.output = (profile_ / "chromium.log").string(), .truncate = true, .stdinPipe = true}) {}

bool awaitResultAndStop(ChromiumEngineHarness& h, Chromium& chromium, PageServer& server,
                        std::chrono::seconds timeout, const std::function<void()>& beforeBrowserEnds) {
  bool gotResult;
  {
    std::unique_lock<std::mutex> l(h.mutex);
    gotResult = h.changed.wait_for(l, timeout, [&] { return h.haveResult; });
  }
  // The flag is set before the hook runs, because a hook that joins the sender depends on it to
  // end the frame loop. Killing the browser before server.stop() closes its connections, so their
  // threads finish soon.
  h.stopping.store(true);
  if (beforeBrowserEnds) beforeBrowserEnds();
  chromium.kill();
  chromium.wait();
  server.stop();
  return gotResult;
}

}  // namespace mk::rtc::test
