// End to end: headless Chromium offers to receive video, the engine answers, and libx264 video (640x360,
// 30 fps, a keyframe every second) goes through kitertc_send_video. The page reports what Chromium decoded.
// Chromium gathers no loopback candidates, so the test runs in a network namespace of its own with a veth
// pair on 10.99.0.1/24; nothing leaves it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "chromium_engine_harness.h"
#include "rtc/kitertc.h"
#include "test_codecs.h"

namespace mk::rtc {
namespace {

// The page waits up to 20 s for a first decoded picture and up to 30 s for 120 more. With at most
// 5 s of candidate gathering that makes 55 s, inside the test's 60. Running out of time is no
// error in the script: it posts what it has and the checks in the test fail. An exception is
// posted as an `error` field. The four sampled points lie one in each quadrant, in the order top
// left, top right, bottom left, bottom right.
const char kPage[] = R"HTML(<!doctype html><html><body>
<video id="v" autoplay muted playsinline width="640" height="360"></video>
<canvas id="c" width="640" height="360"></canvas>
<script src="/negotiate.js"></script>
<script>
(async () => {
  try {
    const pc = new RTCPeerConnection();
    pc.addTransceiver('video', {direction: 'recvonly'});
    const v = document.getElementById('v');
    pc.ontrack = (e) => { v.srcObject = new MediaStream([e.track]); v.play().catch(() => {}); };
    await negotiate(pc);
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
    // Pictures keep being decoded until 120 more are in.
    const t1 = performance.now();
    while (!(s.inbound && s.inbound.framesDecoded - framesAtStart >= 120) && performance.now() - t1 < 30000) {
      await new Promise((r) => setTimeout(r, 100));
      s = await stats();
    }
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

struct Harness : test::ChromiumEngineHarness {
  std::atomic<int> keyframeRequests{0};

  void configure(kitertc_config& cfg) override {
    // A lambda without captures converts to the plain function pointer the C interface takes, so
    // the harness has to come in through the user pointer. The counter is atomic, so the callback
    // needs no lock.
    cfg.on_keyframe_request = [](void* u) { of<Harness>(u).keyframeRequests.fetch_add(1); };
  }
};

// Converts limited-range BT.709 to 8-bit RGB. Adding 0.5 before the cast rounds to nearest, and
// the clamp keeps overshoot in range: with u and v at 128, y = 16 gives 0 and y = 235 gives 255 in
// all three channels.
std::array<int, 3> rgbOf(const test::Yuv& c) {
  const double y = 1.164 * (c.y - 16), u = c.u - 128.0, v = c.v - 128.0;
  auto clamp = [](double x) { return int(std::max(0.0, std::min(255.0, x + 0.5))); };
  return {clamp(y + 1.793 * v), clamp(y - 0.213 * u - 0.533 * v), clamp(y + 2.112 * u)};
}

using ChromiumVideo = test::ChromiumEngineTest;

// The sender is given 30 * 40 = 1200 frames, 40 s of video, and stops earlier once the result is
// in. The server has to start first because the browser needs its port; the sender's thread just
// waits until the engine has connected.
TEST_F(ChromiumVideo, DecodesWhatTheEngineSends) {
  Harness h;
  test::PageServer server(h, kPage);
  ASSERT_NO_FATAL_FAILURE(server.start());

  // The video: 30 frames a second in real time, as a browser expects them, once connected.
  test::VideoSender sender(h, 30 * 40, [](int i, int sent) { EXPECT_GT(sent, 0) << "frame " << i; });

  test::Chromium chromium(server.port());

  // The hook joins the sender while the browser is still running, so the last frames go to a live
  // peer. It also means that no thread is sending when the engine is destroyed below.
  const bool gotResult =
      test::awaitResultAndStop(h, chromium, server, std::chrono::seconds(60), [&] { sender.join(); });
  kitertc_stats st{};
  // Statistics are read while the engine still exists, and it is destroyed before the first
  // ASSERT, which would return from the test early and skip the call.
  kitertc_get_stats(h.engine, &st);
  kitertc_destroy(h.engine);

  ASSERT_TRUE(gotResult) << "no result from the page\n" << chromium.output() << "\noffer:\n" << h.offer
                         << "\nanswer:\n" << h.answer;
  const auto r = nlohmann::json::parse(h.result);
  ASSERT_FALSE(r.contains("error")) << r.dump(2);
  // The page sends null here when it never saw an inbound video report. Checking it first gives a
  // readable failure with both descriptions instead of a JSON type error further down.
  ASSERT_TRUE(r["inbound"].is_object()) << r.dump(2) << "\noffer:\n" << h.offer << "\nanswer:\n" << h.answer;
  const auto& in = r["inbound"];
  const auto& tr = r["transport"];
  // The page counts from the first picture it saw decoded, so this asks for continued decoding and
  // not just for a start.
  EXPECT_GE(in["framesDecoded"].get<int64_t>() - r["framesAtStart"].get<int64_t>(), 120) << in.dump(2);
  EXPECT_GE(in["keyFramesDecoded"].get<int64_t>(), 1);
  // Browser and engine talk inside one network namespace, so no loss is tolerated.
  EXPECT_EQ(in["packetsLost"].get<int64_t>(), 0);
  EXPECT_EQ(tr["dtlsState"], "connected");
  EXPECT_EQ(tr["dtlsCipher"], "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256");
  EXPECT_EQ(tr["srtpCipher"], "SRTP_AES128_CM_HMAC_SHA1_80");
  EXPECT_EQ(r["videoWidth"], 640);
  EXPECT_EQ(r["videoHeight"], 360);
  // kQuadrants has to follow the order in which the page samples its points. The tolerance of 30
  // per channel absorbs what lossy coding and the browser's own colour conversion change.
  for (int q = 0; q < 4; ++q) {
    const auto expected = rgbOf(test::kQuadrants[q]);
    for (int c = 0; c < 3; ++c)
      EXPECT_NEAR(r["pixels"][q][c].get<int>(), expected[size_t(c)], 30) << "quadrant " << q << " channel " << c;
  }
  std::cerr << "decoded " << in["framesDecoded"] << " (from " << r["framesAtStart"] << "), keyframes "
            << in["keyFramesDecoded"] << ", lost " << in["packetsLost"] << ", pixels " << r["pixels"].dump() << "\n";
  // The engine's own counters back up the browser's report: nothing was dropped on the sending
  // side and at least one key frame went out.
  EXPECT_EQ(st.video_packets_dropped, 0u);
  EXPECT_GT(st.key_frames_sent, 0u);
}

}  // namespace
}  // namespace mk::rtc
