// The engine thread over loopback with the test as the browser: ICE selection by a nominating check, DTLS
// accepted only from the selected address, the handshake, and video through kitertc_send_video.
// A real-socket smoke test: it waits on its own socket, never for a fixed time.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>

#include "dtls_test_client.h"
#include "rtc/kitertc.h"
#include "rtp_depacketizer.h"
#include "engine_peer.h"
#include "stun_peer.h"

namespace mk::rtc {
namespace {

using test::Session;
using test::nowMs;

TEST(EngineLoop, DtlsFromAnAddressOtherThanTheSelectedOneIsDropped) {
  Session s;
  ASSERT_TRUE(s.nominate());
  s.client.step(1000);
  auto hello = s.client.takeOutput();
  ASSERT_EQ(hello.size(), 1u);
  // The hello from the other address gets no flight back, neither there nor at the selected address.
  s.other.sendTo(s.enginePort, hello[0]);
  std::vector<std::vector<uint8_t>> dtls;
  ASSERT_TRUE(s.ping(s.selected, dtls));
  EXPECT_TRUE(dtls.empty());
  EXPECT_TRUE(s.other.receive(0).empty());
  // From the selected address the same hello is answered.
  s.selected.sendTo(s.enginePort, hello[0]);
  // (The engine's own ICE checks may arrive in between.)
  auto flight = s.selected.receive(2000);
  while (!flight.empty() && flight[0] <= 3) flight = s.selected.receive(2000);
  ASSERT_FALSE(flight.empty());
  EXPECT_EQ(flight[0], 22);
}

TEST(EngineLoop, HandshakeThenVideoThroughSendVideo) {
  Session s;
  ASSERT_TRUE(s.nominate());
  kitertc_video_frame early{};
  const uint8_t nal[] = {0, 0, 0, 5, 0x65, 1, 2, 3, 4};
  early.data = nal;
  early.length = sizeof nal;
  early.length_prefixed = 1;
  EXPECT_EQ(kitertc_send_video(s.engine, &early), 0);  // not connected yet: nothing queued
  const uint64_t giveUp = nowMs() + 10000;
  while (!(s.client.done() && s.connected.load()) && nowMs() < giveUp) {
    s.client.step(nowMs());
    for (auto& d : s.client.takeOutput()) s.selected.sendTo(s.enginePort, d);
    for (auto d = s.selected.receive(20); !d.empty(); d = s.selected.receive(0))
      if (d[0] >= 20 && d[0] <= 63) s.client.deliver(d);
  }
  ASSERT_TRUE(s.client.done());
  ASSERT_EQ(s.connected.load(), 1);
  kitertc_stats st;
  kitertc_get_stats(s.engine, &st);
  EXPECT_EQ(st.dtls_connected, 1u);
  EXPECT_EQ(st.connected, 1u);

  std::vector<uint8_t> big(5000, 0x33);
  const uint8_t prefix[] = {0, 0, 0x13, 0x88};
  big.insert(big.begin(), prefix, prefix + 4);
  big[4] = 0x65;
  const uint8_t sps[] = {0x67, 0x42, 0xE0, 0x1F}, pps[] = {0x68, 0xCE};
  kitertc_video_frame f{};
  f.data = big.data();
  f.length = big.size();
  f.length_prefixed = 1;
  f.keyframe = 1;
  f.rtp_timestamp = 90000;
  f.sps = sps;
  f.sps_length = sizeof sps;
  f.pps = pps;
  f.pps_length = sizeof pps;
  const int packets = kitertc_send_video(s.engine, &f);
  ASSERT_GT(packets, 1);
  int received = 0;
  for (auto d = s.selected.receive(2000); !d.empty() && received < packets; d = s.selected.receive(2000)) {
    if (d[0] < 128 || d[0] > 191 || (d[1] >= 192 && d[1] <= 223)) continue;  // RTP only, no sender reports
    test::RtpView v;
    ASSERT_TRUE(test::parseRtp(d, v));
    EXPECT_EQ(v.payloadType, 102);
    EXPECT_EQ(v.timestamp, 90000u);
    if (++received == packets) break;
  }
  EXPECT_EQ(received, packets);
  // The engine thread counts a round's packets right after sending them.
  const uint64_t giveUp2 = nowMs() + 2000;
  for (kitertc_get_stats(s.engine, &st); st.packets_sent < uint64_t(packets) && nowMs() < giveUp2;
       kitertc_get_stats(s.engine, &st))
    s.selected.receive(5);  // waits on the socket, at most a few milliseconds
  EXPECT_EQ(st.frames_sent, 1u);
  EXPECT_EQ(st.key_frames_sent, 1u);
  EXPECT_EQ(st.packets_sent, uint64_t(packets));
}

}  // namespace
}  // namespace mk::rtc
