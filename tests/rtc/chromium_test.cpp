// Headless Chromium takes the engine's answer in setRemoteDescription. Chromium runs in a network namespace of
// its own with nothing but a down loopback and is driven over the DevTools pipe.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cdp_browser.h"
#include "rtc/kitertc.h"

using json = nlohmann::json;

TEST(ChromiumPeer, AcceptsTheEnginesAnswerAndItsRenegotiation) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace of its own";
  mk::test::CdpBrowser chrome({"unshare", "--net", "--"});
  std::string error;
  ASSERT_TRUE(chrome.start(&error)) << error;
  const auto page = chrome.openPage("about:blank");
  auto eval = [&](const std::string& expression) { return chrome.evaluate(page, expression).get<std::string>(); };

  const std::string offer = eval(R"((async () => {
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
  const std::string first = eval(apply + "(" + json(std::string(answer.data())).dump() + ")");
  ASSERT_EQ(first.rfind("error", 0), std::string::npos) << first << "\n" << answer.data();
  json r = json::parse(first);
  EXPECT_EQ(r["state"], "stable");
  EXPECT_TRUE(r["sctp"].get<bool>());
  EXPECT_EQ(r["directions"], json({"recvonly", "recvonly"}));

  // A later offer from the same browser, answered with the next session version.
  const std::string second = eval(R"((async () => {
    await pc.setLocalDescription(await pc.createOffer());
    return pc.localDescription.sdp;
  })())");
  ASSERT_EQ(kitertc_renegotiate(engine, second.c_str(), hosts, 1, answer.data(), answer.size()), 0);
  EXPECT_NE(std::string(answer.data()).find("o=- 4219847261 3 IN IP4"), std::string::npos);
  const std::string again = eval(apply + "(" + json(std::string(answer.data())).dump() + ")");
  ASSERT_EQ(again.rfind("error", 0), std::string::npos) << again;
  EXPECT_EQ(json::parse(again)["state"], "stable");

  kitertc_stats stats;
  kitertc_get_stats(engine, &stats);
  EXPECT_EQ(stats.video_payload_type, stats.h264_payload_type);
  EXPECT_NE(stats.rtx_payload_type, 0);
  EXPECT_EQ(stats.audio_enabled, 1u);
  kitertc_destroy(engine);
}
