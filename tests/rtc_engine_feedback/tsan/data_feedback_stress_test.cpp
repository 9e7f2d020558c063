// kitertc_send_data, kitertc_send_video and kitertc_get_stats from several threads while the engine thread
// runs the association and answers the peer's NACKs and PLIs with retransmissions and keyframe requests.
#include <gtest/gtest.h>

#include <thread>

#include "feedback_peer.h"

namespace mk::rtc {
namespace {

using namespace test;

TEST(DataFeedbackStress, SendingDataAndVideoWhileFeedbackArrives) {
  Peer p(true);
  ASSERT_TRUE(p.connect());
  ASSERT_TRUE(p.openInputChannel());

  constexpr int kDataThreads = 3, kMessages = 60, kVideoThreads = 2, kFrames = 60;
  const uint32_t video = videoSsrc(p.answer);
  std::atomic<int> running{kDataThreads + kVideoThreads + 1};
  std::atomic<int> badResults{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kDataThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kMessages; ++i) {
        const std::string m = std::to_string(t) + ":" + std::to_string(i);
        int rc;
        while ((rc = kitertc_send_data(p.engine, reinterpret_cast<const uint8_t*>(m.data()), m.size())) == -3)
          std::this_thread::yield();  // the queue is full until the engine thread moves it
        if (rc != 0) badResults.fetch_add(1);
      }
      running.fetch_sub(1);
    });
  }
  for (int t = 0; t < kVideoThreads; ++t) {
    threads.emplace_back([&, t] {
      const auto au = accessUnit(3 + t);
      for (int i = 0; i < kFrames; ++i)
        if (sendVideo(p.engine, au, uint32_t(i * 3000)) < 0) badResults.fetch_add(1);
      running.fetch_sub(1);
    });
  }
  threads.emplace_back([&] {
    kitertc_stats st;
    for (int i = 0; i < 300; ++i) kitertc_get_stats(p.engine, &st);
    running.fetch_sub(1);
  });

  // The peer NACKs every 10th video packet it sees and sends a PLI now and then.
  int seen = 0;
  Received r;
  const size_t allMessages = size_t(kDataThreads * kMessages);
  const uint64_t giveUp = nowMs() + 30000;
  while ((running.load() > 0 || p.sctpMessages.size() < allMessages || seen < 50) && nowMs() < giveUp) {
    const bool got = p.next(r, 20);
    p.pumpSctp();
    if (!got || r.rtcp || rd32(r.bytes.data() + 8) != video) continue;
    if (++seen % 10 == 0) {
      auto compound = receiverReport(video);
      const auto n = nack(video, rd16(r.bytes.data() + 2), 0);
      compound.insert(compound.end(), n.begin(), n.end());
      if (seen % 50 == 0) {
        const auto q = pli(video);
        compound.insert(compound.end(), q.begin(), q.end());
      }
      p.sendRtcp(compound);
    }
  }
  for (auto& t : threads) t.join();

  EXPECT_EQ(badResults.load(), 0);
  ASSERT_EQ(p.sctpMessages.size(), size_t(kDataThreads * kMessages));
  // Each thread's messages arrive in its own order.
  int next[kDataThreads] = {};
  for (const auto& m : p.sctpMessages) {
    const int t = m[0] - '0';
    ASSERT_TRUE(t >= 0 && t < kDataThreads) << m;
    EXPECT_EQ(m, std::to_string(t) + ":" + std::to_string(next[t]++));
  }
  EXPECT_GE(seen, 10);
  // The last feedback may still be on its way to the engine thread.
  EXPECT_TRUE(p.statsUntil([](const kitertc_stats& st) { return st.nack_count > 0 && st.receiver_reports_received > 0; }));
}

}  // namespace
}  // namespace mk::rtc
