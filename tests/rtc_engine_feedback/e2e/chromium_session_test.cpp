// End to end with headless Chromium: the page opens the "mouse" and "input" data channels and receives video
// while the engine loses every 50th video packet on purpose. Messages both ways, NACKs answered with RTX,
// receiver and sender reports, and the close of the peer connection. Chromium gathers no loopback
// candidates, so the test runs in a network namespace of its own with a veth pair on 10.99.0.1/24.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "chromium_engine_harness.h"
#include "rtc/engine.h"
#include "rtc/kitertc.h"

namespace mk::rtc {
namespace {

// Has to match the literal 200000 in kPage: the test rebuilds a message of this size with the
// page's i % 251 pattern and compares every byte.
constexpr size_t kBigMessage = 200'000;
// Stays under the 262144 bytes that the test expects as the page's maxMessageSize. The reply is
// made of one lowercase letter so that it passes the page's /^[a-z]+$/ check.
constexpr size_t kBigReply = 150'000;
// Also fixes positions in the page's list: replies 0 to 19 come first, the big one is at index 20
// and "end" at 21.
constexpr int kSmallReplies = 20;

// Every wait in the script is bounded, so a step that fails still leads to a posted result that
// shows how far the page got. Texts over 64 characters are reported by length and a letters-only
// check, which leaves them without a "value". The result is posted before pc.close(), because the
// close is itself part of the test and must come after the statistics were collected.
const char kPage[] = R"HTML(<!doctype html><html><body>
<video id="v" autoplay muted playsinline width="640" height="360"></video>
<script src="/negotiate.js"></script>
<script>
(async () => {
  try {
    const pc = new RTCPeerConnection();
    pc.addTransceiver('video', {direction: 'recvonly'});
    const v = document.getElementById('v');
    pc.ontrack = (e) => { v.srcObject = new MediaStream([e.track]); v.play().catch(() => {}); };
    const mouse = pc.createDataChannel('mouse');
    const input = pc.createDataChannel('input');
    input.binaryType = 'arraybuffer';
    const got = {input: [], mouse: []};
    let replies = null;
    const repliesDone = new Promise((resolve) => { replies = resolve; });
    const describe = (d) => typeof d === 'string'
        ? (d.length > 64 ? {text: true, length: d.length, ok: /^[a-z]+$/.test(d)} : {text: true, value: d})
        : {text: false, length: d.byteLength};
    input.onmessage = (e) => { got.input.push(describe(e.data)); if (e.data === 'end') replies(); };
    mouse.onmessage = (e) => { got.mouse.push(describe(e.data)); };
    const opened = (dc) => new Promise((r) => { if (dc.readyState === 'open') r(); else dc.onopen = () => r(); });

    await negotiate(pc);
    const maxMessageSize = pc.sctp ? pc.sctp.maxMessageSize : null;

    await Promise.race([Promise.all([opened(mouse), opened(input)]), sleep(15000)]);
    const channels = {mouse: mouse.readyState, input: input.readyState};
    if (mouse.readyState === 'open' && input.readyState === 'open') {
      mouse.send('mouse 1');
      input.send('hello input');
      input.send(new Uint8Array([0, 1, 2, 254, 255]));
      input.send('');
      const big = new Uint8Array(200000);
      for (let i = 0; i < big.length; ++i) big[i] = i % 251;
      input.send(big);
    }

    const stats = async () => {
      const r = {};
      (await pc.getStats()).forEach((s) => {
        if (s.type === 'inbound-rtp' && s.kind === 'video') r.inbound = s;
        if (s.type === 'remote-outbound-rtp' && s.kind === 'video') r.remoteOutbound = s;
        if (s.type === 'transport') r.transport = s;
      });
      return r;
    };
    let s = {};
    const t0 = performance.now();
    while (!(s.inbound && s.inbound.framesDecoded > 0) && performance.now() - t0 < 20000) {
      await sleep(50);
      s = await stats();
    }
    const framesAtStart = s.inbound ? s.inbound.framesDecoded : 0;
    await Promise.race([repliesDone, sleep(15000)]);
    // Decoding goes on through the losses until enough pictures, a repair request and a sender report are seen.
    const enough = (x) => x.inbound && x.inbound.framesDecoded - framesAtStart >= 120 && x.inbound.nackCount > 0 &&
                          x.remoteOutbound && x.remoteOutbound.reportsSent > 0;
    const t1 = performance.now();
    s = await stats();
    while (!enough(s) && performance.now() - t1 < 30000) {
      await sleep(100);
      s = await stats();
    }
    await post('/result', JSON.stringify({framesAtStart, maxMessageSize, channels, got,
                                          inbound: s.inbound || null, remoteOutbound: s.remoteOutbound || null,
                                          transport: s.transport || null}));
    pc.close();
  } catch (e) {
    await post('/result', JSON.stringify({error: String(e)}));
  }
})();
</script></body></html>)HTML";

// The engine's callbacks fill these fields and the test's threads wait on them through `changed`.
// The vectors are guarded by `mutex` while the engine lives; the test reads them without it only
// after kitertc_destroy.
struct Harness : test::ChromiumEngineHarness {
  std::atomic<int> disconnected{0};
  std::vector<std::string> opened;
  std::vector<std::vector<uint8_t>> messages;
  kitertc_stats atResult{};  // while the page still had its peer connection

  void configure(kitertc_config& cfg) override {
    // The count goes up before the lock is taken, but the notification is sent under it. A waiter
    // therefore either sees the new count when it checks or is already asleep when the
    // notification comes, so the wakeup cannot be lost.
    cfg.on_disconnected = [](void* u) {
      auto& h = of<Harness>(u);
      h.disconnected.fetch_add(1);
      std::lock_guard<std::mutex> g(h.mutex);
      h.changed.notify_all();
    };
    cfg.on_channel_open = [](void* u, const char* label) {
      auto& h = of<Harness>(u);
      std::lock_guard<std::mutex> g(h.mutex);
      h.opened.emplace_back(label);
      h.changed.notify_all();
    };
    // An empty message is stored as an empty vector and still counts towards the five that the
    // replier waits for.
    cfg.on_channel_message = [](void* u, const uint8_t* bytes, size_t length) {
      auto& h = of<Harness>(u);
      std::lock_guard<std::mutex> g(h.mutex);
      h.messages.emplace_back(bytes, bytes + length);
      h.changed.notify_all();
    };
  }
  void prepare(kitertc_engine* e) override { engineSetTestVideoDrop(e, 50); }
  // The association and channel flags are checked from this snapshot, since the page closes its
  // connection soon afterwards. The packet and report counters are checked from a second one,
  // taken once the threads have ended.
  void onResultLocked() override { kitertc_get_stats(engine, &atResult); }
};

std::vector<uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

using ChromiumSession = test::ChromiumEngineTest;

TEST_F(ChromiumSession, DataChannelsRetransmissionReportsAndClose) {
  Harness h;
  test::PageServer server(h, kPage);
  ASSERT_NO_FATAL_FAILURE(server.start());

  // A negative result marks the test as failed but does not stop the sending; 0 is accepted.
  test::VideoSender sender(h, 30 * 60, [](int i, int sent) {
    if (sent < 0) ADD_FAILURE() << "frame " << i;
  });

  // The replies go out from this thread once the page's five messages are in.
  std::vector<int> replyResults;
  // On its early returns replyResults stays empty and the loop that checks it passes without
  // looking at anything; the count of messages the page received is what then fails. The vector
  // needs no lock, as it is read only after the join.
  std::thread replier([&] {
    {
      std::unique_lock<std::mutex> l(h.mutex);
      // A result ends the wait too: a page that failed posts its error without sending messages,
      // and the thread need not sit out the 45 s.
      if (!h.changed.wait_for(l, std::chrono::seconds(45), [&] { return h.messages.size() >= 5 || h.haveResult; }))
        return;
      if (h.messages.size() < 5) return;
    }
    // The lock has been released by now. The engine's callbacks take the same mutex, so sending
    // while holding it could block them.
    for (int i = 0; i < kSmallReplies; ++i) {
      const std::string m = "reply " + std::to_string(i);
      replyResults.push_back(kitertc_send_data(h.engine, reinterpret_cast<const uint8_t*>(m.data()), m.size()));
    }
    const std::string big(kBigReply, 'q');
    replyResults.push_back(kitertc_send_data(h.engine, reinterpret_cast<const uint8_t*>(big.data()), big.size()));
    // The page stops waiting for replies at "end". The channel is ordered, so by then everything
    // sent before it has arrived.
    replyResults.push_back(kitertc_send_data(h.engine, reinterpret_cast<const uint8_t*>("end"), 3));
  });

  test::Chromium chromium(server.port());

  bool gotResult, gotDisconnect = false;
  {
    std::unique_lock<std::mutex> l(h.mutex);
    // The page's own waits add up to at most 15 + 20 + 15 + 30 = 80 s, which leaves about 10 s for
    // starting the browser and negotiating before this gives up.
    gotResult = h.changed.wait_for(l, std::chrono::seconds(90), [&] { return h.haveResult; });
    // The page closes its peer connection right after posting the result.
    if (gotResult)
      gotDisconnect = h.changed.wait_for(l, std::chrono::seconds(10), [&] { return h.disconnected.load() > 0; });
  }
  h.stopping.store(true);
  // The threads are joined before the engine goes away, since the replier calls into h.engine. It
  // also has to happen before the first ASSERT below: a failed one returns from the test, and
  // destroying a std::thread that is still joinable terminates the process.
  sender.join();
  replier.join();
  chromium.kill();
  chromium.wait();
  server.stop();
  kitertc_stats st{};
  kitertc_get_stats(h.engine, &st);
  kitertc_destroy(h.engine);  // no callback runs from here on: the count is final

  ASSERT_TRUE(gotResult) << "no result from the page\n" << chromium.output() << "\noffer:\n" << h.offer
                         << "\nanswer:\n" << h.answer;
  const auto r = nlohmann::json::parse(h.result);
  ASSERT_FALSE(r.contains("error")) << r.dump(2);
  std::cerr << "page: " << r.dump() << "\n";
  std::cerr << "engine: nacks " << st.nack_count << ", retransmitted " << st.retransmitted_packets_sent
            << ", receiver reports " << st.receiver_reports_received << ", sender reports " << st.rtcp_packets_sent
            << ", rtt " << st.rtt_ms << " ms, target " << st.target_bitrate_bps << "\n";

  // Data channels: both opened, the page's messages in order, the replies on "input" only and in order.
  EXPECT_EQ(r["maxMessageSize"], 262144);
  EXPECT_EQ(r["channels"]["mouse"], "open");
  EXPECT_EQ(r["channels"]["input"], "open");
  EXPECT_NE(std::find(h.opened.begin(), h.opened.end(), "mouse"), h.opened.end());
  EXPECT_NE(std::find(h.opened.begin(), h.opened.end(), "input"), h.opened.end());
  // Byte 250 is 250 and byte 251 is 0 again. As the period is not a power of two, data shifted by
  // 256 or 1024 bytes would not match.
  std::vector<uint8_t> big(kBigMessage);
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i % 251);
  // Messages on different channels have no order between them, so "mouse 1" may turn up anywhere.
  // Only the four from "input" are compared by position.
  std::vector<std::vector<uint8_t>> fromInput;
  bool mouseSeen = false;
  for (const auto& m : h.messages) {
    if (m == bytesOf("mouse 1"))
      mouseSeen = true;
    else
      fromInput.push_back(m);
  }
  EXPECT_TRUE(mouseSeen);
  // The third entry is the page's input.send(''): an empty message must arrive as a message of
  // length zero and not vanish.
  const std::vector<std::vector<uint8_t>> expected = {bytesOf("hello input"), {0, 1, 2, 254, 255}, {}, big};
  ASSERT_EQ(fromInput.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(fromInput[i] == expected[i]) << "message " << i;
  for (size_t i = 0; i < replyResults.size(); ++i) EXPECT_EQ(replyResults[i], 0) << "reply " << i;
  const auto& gotInput = r["got"]["input"];
  ASSERT_EQ(gotInput.size(), size_t(kSmallReplies + 2)) << gotInput.dump();
  for (int i = 0; i < kSmallReplies; ++i) EXPECT_EQ(gotInput[i]["value"], "reply " + std::to_string(i));
  EXPECT_EQ(gotInput[kSmallReplies]["length"], kBigReply);
  EXPECT_EQ(gotInput[kSmallReplies]["ok"], true);
  EXPECT_EQ(gotInput[kSmallReplies + 1]["value"], "end");
  EXPECT_TRUE(r["got"]["mouse"].empty()) << r["got"]["mouse"].dump();
  EXPECT_EQ(h.atResult.sctp_established, 1u);
  EXPECT_EQ(h.atResult.data_channel_open, 1u);

  // Loss repaired: Chromium asked, the engine retransmitted, and decoding went on.
  ASSERT_TRUE(r["inbound"].is_object()) << r.dump(2);
  const auto& in = r["inbound"];
  EXPECT_GT(in["nackCount"].get<int64_t>(), 0);
  EXPECT_GT(st.nack_count, 0u);
  EXPECT_GT(st.retransmitted_packets_sent, 0u);
  // Counted from the first decoded picture the page saw. The 120 is the same as in the page's
  // `enough`, so the page polls until this holds or its 30 s are over.
  EXPECT_GE(in["framesDecoded"].get<int64_t>() - r["framesAtStart"].get<int64_t>(), 120) << in.dump(2);
  // Reports both ways.
  EXPECT_GT(st.receiver_reports_received, 0u);
  EXPECT_GT(st.rtcp_packets_sent, 0u);
  ASSERT_TRUE(r["remoteOutbound"].is_object()) << r.dump(2);
  EXPECT_GT(r["remoteOutbound"]["reportsSent"].get<int64_t>(), 0);
  // The close ends the session, once.
  EXPECT_TRUE(gotDisconnect);
  // The wait above is satisfied by one or more calls; this catches a second one.
  EXPECT_EQ(h.disconnected.load(), 1);
}

}  // namespace
}  // namespace mk::rtc
