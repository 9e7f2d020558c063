// End to end with headless Chromium: the engine hands a last message to the data channel and is destroyed at
// once, as the host does when it ends a session. The page must get the message and then see its channel
// close, well before its own consent checks would have told it. Runs in a network namespace of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "chromium_engine_harness.h"
#include "rtc/kitertc.h"

namespace mk::rtc {
namespace {

// Records the input channel's events on the page's clock and reports them once the channel has closed (or
// after 20 s).
const char kPage[] = R"HTML(<!doctype html><html><body><script src="/negotiate.js"></script><script>
(async () => {
  try {
    const pc = new RTCPeerConnection();
    pc.addTransceiver('video', {direction: 'recvonly'});
    const input = pc.createDataChannel('input');
    const events = [];
    const at = () => Math.round(performance.now());
    let closed = null;
    const done = new Promise((r) => { closed = r; });
    input.onopen = () => events.push({event: 'open', at: at()});
    input.onmessage = (e) => events.push({event: 'message', data: String(e.data), at: at()});
    input.onclose = () => { events.push({event: 'close', at: at()}); closed(); };
    pc.onconnectionstatechange = () => events.push({event: 'connection ' + pc.connectionState, at: at()});
    await negotiate(pc);
    await Promise.race([done, sleep(20000)]);
    await sleep(200);  // a connection state that follows the close is recorded too
    await post('/result', JSON.stringify({events, sctp: pc.sctp ? pc.sctp.state : null}));
  } catch (e) {
    await post('/result', JSON.stringify({error: String(e)}));
  }
})();
</script></body></html>)HTML";

struct Harness : test::ChromiumEngineHarness {
  bool inputOpen = false;
  void configure(kitertc_config& cfg) override {
    cfg.on_channel_open = [](void* u, const char* label) {
      auto& h = of<Harness>(u);
      std::lock_guard<std::mutex> g(h.mutex);
      if (std::string(label) == "input") h.inputOpen = true;
      h.changed.notify_all();
    };
  }
};

using ChromiumClose = test::ChromiumEngineTest;

TEST_F(ChromiumClose, AMessageHandedOverJustBeforeDestroyArrivesThenTheChannelCloses) {
  Harness h;
  test::PageServer server(h, kPage);
  ASSERT_NO_FATAL_FAILURE(server.start());
  test::Chromium chromium(server.port());

  kitertc_engine* engine = nullptr;
  {
    std::unique_lock<std::mutex> l(h.mutex);
    ASSERT_TRUE(h.changed.wait_for(l, std::chrono::seconds(60), [&] { return h.inputOpen || h.haveResult; }))
        << chromium.output();
    ASSERT_TRUE(h.inputOpen) << h.result;
    engine = std::exchange(h.engine, nullptr);
  }
  const std::string last = "direction-switched";
  ASSERT_EQ(kitertc_send_data(engine, reinterpret_cast<const uint8_t*>(last.data()), last.size()), 0);
  kitertc_destroy(engine);

  const bool gotResult = test::awaitResultAndStop(h, chromium, server, std::chrono::seconds(40));
  ASSERT_TRUE(gotResult) << chromium.output();
  const auto r = nlohmann::json::parse(h.result);
  ASSERT_FALSE(r.contains("error")) << r.dump(2);
  std::cerr << "page: " << r.dump() << "\n";

  int64_t messageAt = -1, closeAt = -1;
  for (const auto& e : r["events"]) {
    if (e["event"] == "message" && e["data"] == last) messageAt = e["at"];
    if (e["event"] == "close") closeAt = e["at"];
  }
  ASSERT_GE(messageAt, 0) << "the last message was lost: " << r.dump();
  ASSERT_GE(closeAt, 0) << "the channel never closed: " << r.dump();
  EXPECT_LE(messageAt, closeAt);
  // Its consent checks would have taken over 6 s; the engine's close is there at once.
  EXPECT_LT(closeAt - messageAt, 1000) << r.dump();
  EXPECT_EQ(r["sctp"], "closed");
}

}  // namespace
}  // namespace mk::rtc
