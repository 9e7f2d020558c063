// End to end: headless Chromium offers to receive video, the engine answers, and libx264 video (640x360,
// 30 fps, a keyframe every second) goes through kitertc_send_video. The page reports what Chromium decoded.
// Chromium gathers no loopback candidates, so the test runs in a network namespace of its own with a veth
// pair on 10.99.0.1/24; nothing leaves it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <iostream>
#include <thread>

#include "child_process.h"
#include "rtc/kitertc.h"
#include "test_codecs.h"
#include "test_support.h"

namespace mk::rtc {
namespace {

const char kPage[] = R"HTML(<!doctype html><html><body>
<video id="v" autoplay muted playsinline width="640" height="360"></video>
<canvas id="c" width="640" height="360"></canvas>
<script>
const post = (path, body) => fetch(path, {method: 'POST', body});
(async () => {
  try {
    const pc = new RTCPeerConnection();
    pc.addTransceiver('video', {direction: 'recvonly'});
    const v = document.getElementById('v');
    pc.ontrack = (e) => { v.srcObject = new MediaStream([e.track]); v.play().catch(() => {}); };
    await pc.setLocalDescription(await pc.createOffer());
    await new Promise((resolve) => {
      if (pc.iceGatheringState === 'complete') resolve();
      pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === 'complete') resolve(); };
      setTimeout(resolve, 5000);
    });
    const answer = await (await post('/offer', pc.localDescription.sdp)).text();
    await pc.setRemoteDescription({type: 'answer', sdp: answer});
    const stats = async () => {
      const r = {};
      (await pc.getStats()).forEach((s) => {
        if (s.type === 'inbound-rtp' && s.kind === 'video') r.inbound = s;
        if (s.type === 'transport') r.transport = s;
      });
      return r;
    };
    let s = {};
    const t0 = performance.now();
    while (!(s.inbound && s.inbound.framesDecoded > 0) && performance.now() - t0 < 20000) {
      await new Promise((r) => setTimeout(r, 50));
      s = await stats();
    }
    const framesAtStart = s.inbound ? s.inbound.framesDecoded : 0;
    await new Promise((r) => setTimeout(r, 5000));
    s = await stats();
    const c = document.getElementById('c').getContext('2d');
    c.drawImage(v, 0, 0, 640, 360);
    const pixels = [[160, 100], [480, 100], [160, 270], [480, 270]].map(
        ([x, y]) => Array.from(c.getImageData(x, y, 1, 1).data.slice(0, 3)));
    await post('/result', JSON.stringify({framesAtStart, inbound: s.inbound || null,
                                          transport: s.transport || null, pixels,
                                          videoWidth: v.videoWidth, videoHeight: v.videoHeight}));
  } catch (e) {
    await post('/result', JSON.stringify({error: String(e)}));
  }
})();
</script></body></html>)HTML";

struct Harness {
  std::mutex mutex;
  std::condition_variable changed;
  kitertc_engine* engine = nullptr;
  bool connected = false;
  bool haveResult = false;
  std::string result;
  std::string offer, answer;
  std::atomic<bool> stopping{false};
  std::atomic<int> keyframeRequests{0};

  std::string handleOffer(const std::string& sdp) {
    kitertc_config cfg{};
    cfg.user = this;
    cfg.on_connected = [](void* u) {
      auto* h = static_cast<Harness*>(u);
      std::lock_guard<std::mutex> g(h->mutex);
      h->connected = true;
      h->changed.notify_all();
    };
    cfg.on_keyframe_request = [](void* u) { static_cast<Harness*>(u)->keyframeRequests.fetch_add(1); };
    kitertc_engine* e = kitertc_create(&cfg);
    std::vector<char> buf(16384);
    const char* hosts[] = {"10.99.0.1"};
    const int rc = e ? kitertc_negotiate(e, sdp.c_str(), hosts, 1, buf.data(), buf.size()) : -100;
    std::lock_guard<std::mutex> g(mutex);
    offer = sdp;
    engine = e;
    answer = rc == 0 ? std::string(buf.data()) : std::string();
    changed.notify_all();
    return answer;
  }
};

// One request per connection; enough for the page's GET and POSTs.
void serveConnection(int fd, Harness& h) {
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
  if (cl != std::string::npos && cl < headEnd) length = std::stoul(req.substr(cl + 16));
  while (req.size() < headEnd + 4 + length) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    req.append(buf, size_t(n));
  }
  const std::string body = req.substr(headEnd + 4, length);
  std::string status = "200 OK", type = "text/plain", out;
  if (req.rfind("GET / ", 0) == 0) {
    type = "text/html";
    out = kPage;
  } else if (req.rfind("POST /offer ", 0) == 0) {
    out = h.handleOffer(body);
    if (out.empty()) status = "500 Internal Server Error";
  } else if (req.rfind("POST /result ", 0) == 0) {
    std::lock_guard<std::mutex> g(h.mutex);
    h.result = body;
    h.haveResult = true;
    h.changed.notify_all();
  } else {
    status = "404 Not Found";
  }
  const std::string resp = "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " +
                           std::to_string(out.size()) + "\r\nConnection: close\r\n\r\n" + out;
  [[maybe_unused]] ssize_t n = ::send(fd, resp.data(), resp.size(), MSG_NOSIGNAL);
}

std::array<int, 3> rgbOf(const test::Yuv& c) {
  const double y = 1.164 * (c.y - 16), u = c.u - 128.0, v = c.v - 128.0;
  auto clamp = [](double x) { return int(std::max(0.0, std::min(255.0, x + 0.5))); };
  return {clamp(y + 1.793 * v), clamp(y - 0.213 * u - 0.533 * v), clamp(y + 2.112 * u)};
}

TEST(ChromiumVideo, DecodesWhatTheEngineSends) {
  if (geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
  if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "no chromium";
  // This process (and everything it starts from now on) gets its own network.
  ASSERT_EQ(unshare(CLONE_NEWNET), 0);
  test::runTool({"ip", "link", "set", "lo", "up"});
  test::runTool({"ip", "link", "add", "mkv0", "type", "veth", "peer", "name", "mkv1"});
  test::runTool({"ip", "addr", "add", "10.99.0.1/24", "dev", "mkv0"});
  test::runTool({"ip", "link", "set", "mkv0", "up"});
  test::runTool({"ip", "link", "set", "mkv1", "up"});
  test::runTool({"ip", "route", "add", "default", "dev", "mkv0"});

  Harness h;
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  socklen_t alen = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &alen);
  std::vector<std::thread> connections;
  std::thread acceptor([&] {
    for (;;) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      if (h.stopping.load()) {
        ::close(fd);
        return;
      }
      connections.emplace_back([fd, &h] {
        serveConnection(fd, h);
        ::close(fd);
      });
    }
  });

  // The video: 30 frames a second in real time, as a browser expects them, once connected.
  auto enc = test::makeX264(true, 640, 360, 30, 1500);
  std::thread sender([&] {
    {
      std::unique_lock<std::mutex> l(h.mutex);
      if (!h.changed.wait_for(l, std::chrono::seconds(30), [&] { return h.connected || h.haveResult; })) return;
      if (!h.connected) return;
    }
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; !h.stopping.load() && i < 30 * 40; ++i) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(33'333) * i);  // the frame cadence
      const test::EncodedFrame f = enc->encode(i);
      if (f.data.empty()) continue;
      kitertc_video_frame vf{};
      vf.codec = KITERTC_CODEC_H264;
      vf.data = f.data.data();
      vf.length = f.data.size();
      vf.length_prefixed = 1;
      vf.rtp_timestamp = f.rtpTimestamp;
      vf.keyframe = f.keyframe;
      vf.sps = enc->sps.data();
      vf.sps_length = enc->sps.size();
      vf.pps = enc->pps.data();
      vf.pps_length = enc->pps.size();
      EXPECT_GT(kitertc_send_video(h.engine, &vf), 0) << "frame " << i;
    }
  });

  mk::test::TempDir profile;
  std::vector<std::string> argv = {"/usr/bin/chromium", "--headless", "--disable-gpu", "--disable-quic",
                                   "--no-first-run", "--disable-background-networking", "--disable-component-update",
                                   "--disable-sync", "--user-data-dir=" + profile.path().string(),
                                   "--disable-features=WebRtcHideLocalIpsWithMdns",
                                   "--autoplay-policy=no-user-gesture-required"};
  if (geteuid() == 0) argv.push_back("--no-sandbox");
  argv.push_back("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/");
  test::ChildProcess chromium(argv, (profile / "chromium.log").string());

  bool gotResult;
  {
    std::unique_lock<std::mutex> l(h.mutex);
    gotResult = h.changed.wait_for(l, std::chrono::seconds(60), [&] { return h.haveResult; });
  }
  h.stopping.store(true);
  sender.join();
  chromium.kill();
  chromium.wait();
  ::shutdown(listener, SHUT_RDWR);
  ::close(listener);
  acceptor.join();
  for (auto& t : connections) t.join();
  kitertc_stats st{};
  kitertc_get_stats(h.engine, &st);
  kitertc_destroy(h.engine);

  ASSERT_TRUE(gotResult) << "no result from the page\n" << chromium.output() << "\noffer:\n" << h.offer
                         << "\nanswer:\n" << h.answer;
  const auto r = nlohmann::json::parse(h.result);
  ASSERT_FALSE(r.contains("error")) << r.dump(2);
  ASSERT_TRUE(r["inbound"].is_object()) << r.dump(2) << "\noffer:\n" << h.offer << "\nanswer:\n" << h.answer;
  const auto& in = r["inbound"];
  const auto& tr = r["transport"];
  EXPECT_GE(in["framesDecoded"].get<int64_t>() - r["framesAtStart"].get<int64_t>(), 120) << in.dump(2);
  EXPECT_GE(in["keyFramesDecoded"].get<int64_t>(), 1);
  EXPECT_EQ(in["packetsLost"].get<int64_t>(), 0);
  EXPECT_EQ(tr["dtlsState"], "connected");
  EXPECT_EQ(tr["dtlsCipher"], "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256");
  EXPECT_EQ(tr["srtpCipher"], "SRTP_AES128_CM_HMAC_SHA1_80");
  EXPECT_EQ(r["videoWidth"], 640);
  EXPECT_EQ(r["videoHeight"], 360);
  for (int q = 0; q < 4; ++q) {
    const auto expected = rgbOf(test::kQuadrants[q]);
    for (int c = 0; c < 3; ++c)
      EXPECT_NEAR(r["pixels"][q][c].get<int>(), expected[size_t(c)], 30) << "quadrant " << q << " channel " << c;
  }
  std::cerr << "decoded " << in["framesDecoded"] << " (from " << r["framesAtStart"] << "), keyframes "
            << in["keyFramesDecoded"] << ", lost " << in["packetsLost"] << ", pixels " << r["pixels"].dump() << "\n";
  EXPECT_EQ(st.video_packets_dropped, 0u);
  EXPECT_GT(st.key_frames_sent, 0u);
}

}  // namespace
}  // namespace mk::rtc
