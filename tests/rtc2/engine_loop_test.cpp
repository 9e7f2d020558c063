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
#include "stun_peer.h"

namespace mk::rtc {
namespace {

struct Udp {
  int fd = -1;
  uint16_t port = 0;
  Udp() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
  }
  ~Udp() { ::close(fd); }
  void sendTo(uint16_t toPort, const std::vector<uint8_t>& d) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(toPort);
    ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // The next datagram, waiting at most `ms`; empty on time-out.
  std::vector<uint8_t> receive(int ms) const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return {};
    uint8_t buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::vector<uint8_t>(buf, buf + n) : std::vector<uint8_t>{};
  }
};

std::string offerFor(const std::string& fingerprint, uint16_t port) {
  return "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
         "a=msid-semantic: WMS\r\n"
         "m=video 9 UDP/TLS/RTP/SAVPF 102 103\r\nc=IN IP4 0.0.0.0\r\na=rtcp:9 IN IP4 0.0.0.0\r\n"
         "a=candidate:1 1 udp 2122260223 127.0.0.1 " + std::to_string(port) + " typ host generation 0\r\n"
         "a=ice-ufrag:peer\r\na=ice-pwd:peerpasswordpeerpassword\r\na=ice-options:trickle\r\n"
         "a=fingerprint:sha-256 " + fingerprint + "\r\na=setup:actpass\r\na=mid:0\r\n"
         "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
         "a=recvonly\r\na=rtcp-mux\r\na=rtcp-rsize\r\n"
         "a=rtpmap:102 H264/90000\r\na=rtcp-fb:102 nack\r\na=rtcp-fb:102 nack pli\r\na=rtcp-fb:102 transport-cc\r\n"
         "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
         "a=rtpmap:103 rtx/90000\r\na=fmtp:103 apt=102\r\n";
}

std::string answerField(const std::string& answer, const std::string& key) {
  std::smatch m;
  std::regex_search(answer, m, std::regex("a=" + key + ":([^\r\n]+)"));
  return m[1].str();
}

uint16_t answerPort(const std::string& answer) {
  std::smatch m;
  std::regex_search(answer, m, std::regex("m=video ([0-9]+) "));
  return uint16_t(std::stoi(m[1].str()));
}

uint64_t nowMs() {
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

struct Session {
  Udp selected, other;
  test::DtlsTestClient client;
  kitertc_engine* engine = nullptr;
  std::string answer;
  uint16_t enginePort = 0;
  std::atomic<int> connected{0};

  Session() {
    kitertc_config cfg{};
    cfg.user = this;
    cfg.on_connected = [](void* u) { static_cast<Session*>(u)->connected.fetch_add(1); };
    engine = kitertc_create(&cfg);
    char buf[8192];
    const char* hosts[] = {"127.0.0.1"};
    const int rc = kitertc_negotiate(engine, offerFor(client.fingerprint(), selected.port).c_str(), hosts, 1, buf,
                                     sizeof buf);
    EXPECT_EQ(rc, 0);
    answer = buf;
    enginePort = answerPort(answer);
  }
  ~Session() { kitertc_destroy(engine); }

  // Nominates the `selected` socket: a check with USE-CANDIDATE until it is answered.
  bool nominate() {
    const auto req = test::stunBindingRequest(answerField(answer, "ice-ufrag"), "peer",
                                              answerField(answer, "ice-pwd"), true);
    for (int i = 0; i < 50; ++i) {
      selected.sendTo(enginePort, req);
      for (auto d = selected.receive(100); !d.empty(); d = selected.receive(0))
        if (test::isStunSuccess(d.data(), d.size())) return true;
    }
    return false;
  }
  // A check without nomination; gives true once its answer came (the engine has read everything before it).
  bool ping(const Udp& from, std::vector<std::vector<uint8_t>>& otherTraffic) {
    const auto req = test::stunBindingRequest(answerField(answer, "ice-ufrag"), "peer",
                                              answerField(answer, "ice-pwd"), false);
    from.sendTo(enginePort, req);
    for (auto d = from.receive(2000); !d.empty(); d = from.receive(2000)) {
      if (test::isStunSuccess(d.data(), d.size())) return true;
      if (d[0] >= 20 && d[0] <= 63) otherTraffic.push_back(d);
    }
    return false;
  }
};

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
  auto flight = s.selected.receive(2000);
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
    if (d[0] < 128 || d[0] > 191) continue;
    test::RtpView v;
    ASSERT_TRUE(test::parseRtp(d, v));
    EXPECT_EQ(v.payloadType, 102);
    EXPECT_EQ(v.timestamp, 90000u);
    if (++received == packets) break;
  }
  EXPECT_EQ(received, packets);
  kitertc_get_stats(s.engine, &st);
  EXPECT_EQ(st.frames_sent, 1u);
  EXPECT_EQ(st.key_frames_sent, 1u);
  EXPECT_EQ(st.packets_sent, uint64_t(packets));
}

}  // namespace
}  // namespace mk::rtc
