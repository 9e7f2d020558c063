/*
 * Opens loopback UDP sockets, negotiates an engine against a fixed offer and drives ICE and DTLS
 * by hand from the test. The answer supplies the engine's port and ICE credentials, which the STUN
 * checks need. Call nominate() first, then handshake(), which carries datagrams between the client
 * and the engine until both sides report completion. STUN and DTLS share one socket, so the loops
 * pick out DTLS by a datagram's first byte.
 */
#pragma once
// The browser's side of a session with a real engine over loopback, for engine tests: the offer, a
// nominating ICE check, and an in-memory DTLS client on a UDP socket.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "dtls_test_client.h"
#include "rtc/kitertc.h"
#include "stun_peer.h"

namespace mk::rtc::test {

struct Udp {
  int fd = -1;
  uint16_t port = 0;
  Udp() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Room for bursts of paced video while the test is busy elsewhere.
    int size = 16 << 20;
    // SO_RCVBUFFORCE may exceed the system limit but needs a privilege; without it, SO_RCVBUF asks
    // for the same size and the kernel caps it.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The bind used port 0, so the kernel chose a free port and getsockname has to tell which.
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
    // A time-out and a poll error both come back empty, as does a zero-length datagram below. A
    // wait of 0 takes only what is already queued, which lets callers drain the socket.
    if (::poll(&p, 1, ms) <= 0) return {};
    uint8_t buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::vector<uint8_t>(buf, buf + n) : std::vector<uint8_t>{};
  }
};

// Payload type 103 is tied to the H.264 type 102 by apt=102. With audio, a second section joins
// the BUNDLE group as mid 1 and carries no candidate of its own. The ufrag "peer" has to stay
// equal to the one nominate() and ping() pass.
inline std::string offerFor(const std::string& fingerprint, uint16_t port, bool withAudio = false) {
  return "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE " + std::string(withAudio ? "0 1" : "0") + "\r\n"
         "a=msid-semantic: WMS\r\n"
         "m=video 9 UDP/TLS/RTP/SAVPF 102 103\r\nc=IN IP4 0.0.0.0\r\na=rtcp:9 IN IP4 0.0.0.0\r\n"
         "a=candidate:1 1 udp 2122260223 127.0.0.1 " + std::to_string(port) + " typ host generation 0\r\n"
         "a=ice-ufrag:peer\r\na=ice-pwd:peerpasswordpeerpassword\r\na=ice-options:trickle\r\n"
         "a=fingerprint:sha-256 " + fingerprint + "\r\na=setup:actpass\r\na=mid:0\r\n"
         "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
         "a=recvonly\r\na=rtcp-mux\r\na=rtcp-rsize\r\n"
         "a=rtpmap:102 H264/90000\r\na=rtcp-fb:102 nack\r\na=rtcp-fb:102 nack pli\r\na=rtcp-fb:102 transport-cc\r\n"
         "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
         "a=rtpmap:103 rtx/90000\r\na=fmtp:103 apt=102\r\n" +
         (withAudio ? std::string("m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\n"
                                  "a=ice-ufrag:peer\r\na=ice-pwd:peerpasswordpeerpassword\r\n"
                                  "a=fingerprint:sha-256 ") + fingerprint +
                          "\r\na=setup:actpass\r\na=recvonly\r\na=rtcp-mux\r\n"
                          "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10;useinbandfec=1\r\n"
                    : std::string());
}

// Takes the first match up to the line end, so the first section wins when several carry the key.
// The key goes into the pattern unescaped; a missing field gives an empty string.
inline std::string answerField(const std::string& answer, const std::string& key) {
  std::smatch m;
  std::regex_search(answer, m, std::regex("a=" + key + ":([^\r\n]+)"));
  return m[1].str();
}

// For "m=video 50000 " this gives 50000. Without such a line std::stoi throws on the empty match.
inline uint16_t answerPort(const std::string& answer) {
  std::smatch m;
  std::regex_search(answer, m, std::regex("m=video ([0-9]+) "));
  return uint16_t(std::stoi(m[1].str()));
}

inline uint64_t nowMs() {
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

  // The engine keeps `this` as callback user data, so a Session must stay at one address. The
  // client and the sockets exist before the offer is built, because it needs the fingerprint and
  // the port.
  explicit Session(bool withAudio = false) {
    kitertc_config cfg{};
    cfg.user = this;
    cfg.on_connected = [](void* u) { static_cast<Session*>(u)->connected.fetch_add(1); };
    engine = kitertc_create(&cfg);
    char buf[8192];
    const char* hosts[] = {"127.0.0.1"};
    const int rc = kitertc_negotiate(engine, offerFor(client.fingerprint(), selected.port, withAudio).c_str(), hosts, 1, buf,
                                     sizeof buf);
    EXPECT_EQ(rc, 0);
    answer = buf;
    enginePort = answerPort(answer);
  }
  // The body runs before the members are destroyed, so `connected` still exists while the engine
  // shuts down.
  ~Session() { kitertc_destroy(engine); }

  // Nominates the `selected` socket: a check with USE-CANDIDATE until it is answered.
  bool nominate() {
    const auto req = test::stunBindingRequest(answerField(answer, "ice-ufrag"), "peer",
                                              answerField(answer, "ice-pwd"), true);
    // UDP may lose the check, so the same request is repeated, up to 50 times with a first wait of
    // 100 ms each. Datagrams that are not a success response are discarded.
    for (int i = 0; i < 50; ++i) {
      selected.sendTo(enginePort, req);
      for (auto d = selected.receive(100); !d.empty(); d = selected.receive(0))
        if (test::isStunSuccess(d.data(), d.size())) return true;
    }
    return false;
  }
  // Runs the DTLS handshake over the selected socket; true once the engine reported connected.
  bool handshake(uint64_t limitMs = 10000) {
    const uint64_t giveUp = nowMs() + limitMs;
    while (!(client.done() && connected.load()) && nowMs() < giveUp) {
      client.step(nowMs());
      for (auto& d : client.takeOutput()) selected.sendTo(enginePort, d);
      // Waits up to 20 ms for the first datagram, then drains the rest before the client's timers
      // are stepped again. First bytes 20 to 63 are the DTLS range.
      for (auto d = selected.receive(20); !d.empty(); d = selected.receive(0))
        if (d[0] >= 20 && d[0] <= 63) client.deliver(d);
    }
    // The loop ends on a nonzero count, but the result demands exactly one, so a repeated
    // connected callback counts as failure.
    return client.done() && connected.load() == 1;
  }
  // A check without nomination; gives true once its answer came (the engine has read everything before it).
  bool ping(const Udp& from, std::vector<std::vector<uint8_t>>& otherTraffic) {
    const auto req = test::stunBindingRequest(answerField(answer, "ice-ufrag"), "peer",
                                              answerField(answer, "ice-pwd"), false);
    from.sendTo(enginePort, req);
    for (auto d = from.receive(2000); !d.empty(); d = from.receive(2000)) {
      if (test::isStunSuccess(d.data(), d.size())) return true;
      // DTLS seen before the answer is appended, never cleared, so pass an empty vector to judge
      // one ping alone.
      if (d[0] >= 20 && d[0] <= 63) otherTraffic.push_back(d);
    }
    return false;
  }
};


}  // namespace mk::rtc::test
