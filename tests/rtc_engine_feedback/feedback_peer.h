/*
 * Plays the browser against a real engine over a loopback UDP socket, all from the test's own
 * thread. Construction negotiates an offer, connect() runs STUN and DTLS and derives the SRTP
 * keys, and startSctp() may follow when the offer had a data section. Incoming datagrams are
 * sorted by their first byte: media goes back to the caller unprotected, DTLS goes to the client
 * and from there to SCTP. Nothing runs in the background, so the link only moves while a test is
 * inside one of the receiving or pumping methods.
 */
#pragma once
// The browser's side of a session with a real engine over loopback, for the engine's feedback and data
// tests: libsrtp2 reads the engine's SRTP and SRTCP and protects the test's RTCP; an in-memory DTLS client
// carries a client-role SCTP association.
#include <gtest/gtest.h>
#include <srtp2/srtp.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine_peer.h"
#include "rtc/engine.h"
#include "rtc/sctp_association.h"

namespace mk::rtc::test {



inline uint16_t rd16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
// Each byte is widened before the shift; as an int, a first byte of 0x80 or more would not fit
// after << 24.
inline uint32_t rd32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
inline void wr16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(uint8_t(x >> 8));
  v.push_back(uint8_t(x));
}
inline void wr32(std::vector<uint8_t>& v, uint32_t x) {
  wr16(v, uint16_t(x >> 16));
  wr16(v, uint16_t(x));
}

// One direction of SRTP and SRTCP. The key is the 16-byte master key followed by the 14-byte salt,
// 30 bytes in all.
struct LibSrtp {
  srtp_t session = nullptr;
  LibSrtp(const std::vector<uint8_t>& key, bool outbound) {
    // A function-local static, so the library is initialised once per process however many
    // sessions the tests create.
    static const bool initialised = srtp_init() == srtp_err_status_ok;
    EXPECT_TRUE(initialised);
    srtp_policy_t policy;
    std::memset(&policy, 0, sizeof policy);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
    policy.key = const_cast<uint8_t*>(key.data());
    policy.window_size = 1024;
    EXPECT_EQ(srtp_create(&session, &policy), srtp_err_status_ok);
  }
  ~LibSrtp() { srtp_dealloc(session); }
};

// One RTP or RTCP packet from the engine, unprotected.
struct Received {
  bool rtcp = false;
  std::vector<uint8_t> bytes;
};

// The engine holds `this` as its user pointer, so a Peer must stay where it was built. `opened`
// and `messages` are written by engine callbacks and need the mutex; the sctp fields are touched
// only by the thread that pumps.
struct Peer {
  Udp socket;
  DtlsTestClient dtls;
  kitertc_engine* engine = nullptr;
  std::string answer;
  uint16_t enginePort = 0;
  std::atomic<int> connected{0}, keyframes{0};
  std::mutex mutex;
  std::vector<std::string> opened, messages;
  std::unique_ptr<LibSrtp> outbound, inbound;
  mk::rtc::SctpAssociation* sctp = nullptr;
  std::vector<std::string> sctpMessages;
  std::vector<uint8_t> sctpChunkTypes;  // the first chunk of every SCTP packet from the engine
  bool closeNotified = false;           // the engine's DTLS close_notify arrived

  explicit Peer(bool data) {
    kitertc_config cfg{};
    cfg.user = this;
    cfg.on_connected = [](void* u) { static_cast<Peer*>(u)->connected.fetch_add(1); };
    cfg.on_keyframe_request = [](void* u) { static_cast<Peer*>(u)->keyframes.fetch_add(1); };
    cfg.on_channel_open = [](void* u, const char* label) {
      auto* p = static_cast<Peer*>(u);
      std::lock_guard<std::mutex> g(p->mutex);
      p->opened.emplace_back(label);
    };
    cfg.on_channel_message = [](void* u, const uint8_t* b, size_t n) {
      auto* p = static_cast<Peer*>(u);
      std::lock_guard<std::mutex> g(p->mutex);
      p->messages.emplace_back(reinterpret_cast<const char*>(b), n);
    };
    engine = kitertc_create(&cfg);
    std::string offer = offerFor(dtls.fingerprint(), socket.port);
    if (data) {
      // The second media section has mid 1 and must be listed in the bundle group to share the one
      // transport.
      offer.replace(offer.find("BUNDLE 0"), 8, "BUNDLE 0 1");
      offer += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\n"
               "a=ice-ufrag:peer\r\na=ice-pwd:peerpasswordpeerpassword\r\na=fingerprint:sha-256 " +
               dtls.fingerprint() + "\r\na=setup:actpass\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n";
    }
    char buf[8192];
    const char* hosts[] = {"127.0.0.1"};
    EXPECT_EQ(kitertc_negotiate(engine, offer.c_str(), hosts, 1, buf, sizeof buf), 0);
    answer = buf;
    enginePort = answerPort(answer);
  }
  ~Peer() {
    kitertc_destroy(engine);
    mk::rtc::sctpDestroy(sctp);
  }

  bool connect() {
    const auto req = stunBindingRequest(answerField(answer, "ice-ufrag"), "peer",
                                              answerField(answer, "ice-pwd"), true);
    bool nominated = false;
    // Sends the request up to 50 times and waits up to 100 ms for each answer, then drains what
    // else has arrived without waiting.
    for (int i = 0; i < 50 && !nominated; ++i) {
      socket.sendTo(enginePort, req);
      for (auto d = socket.receive(100); !d.empty(); d = socket.receive(0))
        if (isStunSuccess(d.data(), d.size())) nominated = true;
    }
    if (!nominated) return false;
    const uint64_t giveUp = nowMs() + 10000;
    // Both ends must be ready: the client's handshake may be done before the engine has reported
    // its own connection.
    while (!(dtls.done() && connected.load()) && nowMs() < giveUp) {
      dtls.step(nowMs());
      for (auto& d : dtls.takeOutput()) socket.sendTo(enginePort, d);
      for (auto d = socket.receive(20); !d.empty(); d = socket.receive(0))
        if (d[0] >= 20 && d[0] <= 63) dtls.deliver(d);
    }
    if (!dtls.done() || connected.load() != 1) return false;
    // The 60 bytes split as 16 + 16 + 14 + 14. The client's part is bytes 0-15 with 32-45, the
    // server's 16-31 with 46-59. This side is the DTLS client, so it protects with the client's
    // part and reads the engine's packets with the server's.
    const auto m = dtls.exported();  // client key, server key, client salt, server salt
    std::vector<uint8_t> client(m.begin(), m.begin() + 16), server(m.begin() + 16, m.begin() + 32);
    client.insert(client.end(), m.begin() + 32, m.begin() + 46);
    server.insert(server.end(), m.begin() + 46, m.begin() + 60);
    outbound = std::make_unique<LibSrtp>(client, true);
    inbound = std::make_unique<LibSrtp>(server, false);
    return true;
  }

  void sendRtcp(std::vector<uint8_t> p) {
    int len = int(p.size());
    // libsrtp works in place and appends the index and tag, so the buffer needs spare room first.
    // With this profile a 16-byte NACK grows by 4 + 10 to 30 bytes.
    p.resize(p.size() + SRTP_MAX_TRAILER_LEN + 4);
    ASSERT_EQ(srtp_protect_rtcp(outbound->session, p.data(), &len), srtp_err_status_ok);
    p.resize(size_t(len));
    socket.sendTo(enginePort, p);
  }

  // The next RTP or RTCP packet within `ms`; DTLS records go to the DTLS client (and SCTP), STUN is skipped.
  bool next(Received& out, int ms) {
    // One deadline for the whole call, so skipped datagrams do not extend the wait.
    const uint64_t giveUp = nowMs() + uint64_t(ms);
    for (;;) {
      const uint64_t now = nowMs();
      if (now >= giveUp) return false;
      auto d = socket.receive(int(giveUp - now));
      if (d.empty()) return false;
      if (d[0] >= 20 && d[0] <= 63) {
        dtls.deliver(d);
        pumpSctp();
        continue;
      }
      if (d[0] < 128 || d[0] > 191) continue;
      int len = int(d.size());
      // RTP and RTCP share the port and differ in the second byte. A sender report has 200 there,
      // while RTP payload type 103 gives 103, or 231 with the marker bit.
      out.rtcp = d[1] >= 192 && d[1] <= 223;
      const auto rc = out.rtcp ? srtp_unprotect_rtcp(inbound->session, d.data(), &len)
                               : srtp_unprotect(inbound->session, d.data(), &len);
      // A packet that fails authentication or was seen before is dropped silently; a test notices
      // it only as one that never came.
      if (rc != srtp_err_status_ok) continue;
      d.resize(size_t(len));
      out.bytes = std::move(d);
      return true;
    }
  }

  // The client-role association over the DTLS client.
  void startSctp() {
    mk::rtc::SctpConfig c{};
    c.client = 1;
    c.user = this;
    // Each SCTP packet becomes one DTLS write and is put on the socket at once. The handshake must
    // be finished before this runs.
    c.send_packet = [](void* u, const uint8_t* b, size_t n) {
      auto* p = static_cast<Peer*>(u);
      p->dtls.write(std::string(reinterpret_cast<const char*>(b), n));
      for (auto& d : p->dtls.takeOutput()) p->socket.sendTo(p->enginePort, d);
      return int(n);
    };
    c.on_channel_message = [](void* u, const uint8_t* b, size_t n) {
      static_cast<Peer*>(u)->sctpMessages.emplace_back(reinterpret_cast<const char*>(b), n);
    };
    sctp = mk::rtc::sctpCreate(&c);
    ASSERT_NE(sctp, nullptr);
    mk::rtc::sctpStart(sctp, nowMs());
  }
  void pumpSctp() {
    if (dtls.step(nowMs()) == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) closeNotified = true;
    for (auto& d : dtls.takeOutput()) socket.sendTo(enginePort, d);
    // The records are taken out first because sctpInput may send, and so use the DTLS client,
    // while the loop runs.
    auto records = std::move(dtls.received);
    dtls.received.clear();
    for (auto& r : records) {
      // The common header is 12 bytes, so byte 12 is the first chunk's type, such as 6 for ABORT.
      // Chunks bundled behind it are not recorded.
      if (r.size() > 12) sctpChunkTypes.push_back(uint8_t(r[12]));
      if (sctp) mk::rtc::sctpInput(sctp, reinterpret_cast<const uint8_t*>(r.data()), r.size(), nowMs());
    }
    if (sctp) mk::rtc::sctpTimers(sctp, nowMs());
  }
  // The association up and the "input" channel open, as the browser opens it; false when either did not
  // happen within 5 s.
  bool openInputChannel() {
    startSctp();
    if (!pumpUntil([&] { return stats().sctp_established == 1; }, 5000)) return false;
    // A DCEP open message: type 3, a reliable ordered channel, label length 5, protocol length 0,
    // then the label.
    const std::vector<uint8_t> open = {3, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 'i', 'n', 'p', 'u', 't'};
    return mk::rtc::sctpQueueMessage(sctp, 0, kPpidDcep, open.data(), open.size()) == 0 &&
           pumpUntil([&] { return stats().data_channel_open == 1; }, 5000);
  }
  // Runs the link until `done` holds or `ms` pass.
  template <typename F>
  bool pumpUntil(F done, int ms) {
    const uint64_t giveUp = nowMs() + uint64_t(ms);
    Received r;
    while (!done() && nowMs() < giveUp) {
      // Any RTP or RTCP received here is thrown away, so a test that needs those packets must
      // collect them before pumping. The short wait keeps the SCTP timers running on a quiet link.
      next(r, 10);
      pumpSctp();
    }
    return done();
  }

  kitertc_stats stats() {
    kitertc_stats st;
    kitertc_get_stats(engine, &st);
    return st;
  }
  // Waits on the socket until the engine's statistics satisfy `done`.
  template <typename F>
  bool statsUntil(F done, int ms = 2000) {
    const uint64_t giveUp = nowMs() + uint64_t(ms);
    for (auto st = stats(); !done(st); st = stats()) {
      if (nowMs() >= giveUp) return false;
      // Whatever arrives is discarded, DTLS included, unlike in pumpUntil.
      socket.receive(5);
    }
    return true;
  }
};

inline uint32_t videoSsrc(const std::string& answer) {
  // The value reads like "FID 1111 2222": skipping four characters leaves "1111 2222", and stoul
  // stops at the space.
  return uint32_t(std::stoul(answerField(answer, "ssrc-group").substr(4)));
}
inline uint32_t rtxSsrc(const std::string& answer) {
  const std::string g = answerField(answer, "ssrc-group");
  return uint32_t(std::stoul(g.substr(g.rfind(' ') + 1)));
}

// An access unit that becomes `packets` FU-A packets.
inline std::vector<uint8_t> accessUnit(int packets) {
  // The length covers the NAL unit with its header byte but not the 4-byte prefix. Five packets
  // give 5500, written as 00 00 15 7C.
  const size_t n = size_t(packets) * 1100;
  std::vector<uint8_t> au(4 + n);
  au[0] = uint8_t(n >> 24);
  au[1] = uint8_t(n >> 16);
  au[2] = uint8_t(n >> 8);
  au[3] = uint8_t(n);
  // The H.264 header of a non-IDR slice (type 1), so the frame is not a keyframe.
  au[4] = 0x41;
  for (size_t i = 5; i < au.size(); ++i) au[i] = uint8_t(i * 7);
  return au;
}

inline int sendVideo(kitertc_engine* e, const std::vector<uint8_t>& au, uint32_t timestamp) {
  kitertc_video_frame f{};
  f.data = au.data();
  f.length = au.size();
  // Matches the big-endian length that accessUnit() puts in front.
  f.length_prefixed = 1;
  f.rtp_timestamp = timestamp;
  return kitertc_send_video(e, &f);
}

inline std::vector<uint8_t> receiverReport(uint32_t mediaSsrc) {
  std::vector<uint8_t> p = {0x81, 201};
  // RTCP lengths count 32-bit words less one: 7 means 32 bytes, the header, two SSRCs and five
  // zero words.
  wr16(p, 7);
  wr32(p, 0x11111111);
  wr32(p, mediaSsrc);
  for (int i = 0; i < 5; ++i) wr32(p, 0);
  return p;
}
inline std::vector<uint8_t> nack(uint32_t mediaSsrc, uint16_t pid, uint16_t blp) {
  std::vector<uint8_t> p = {0x81, 205};
  wr16(p, 3);
  wr32(p, 0x11111111);
  wr32(p, mediaSsrc);
  wr16(p, pid);
  // Bit 0 of the mask asks for pid + 1, bit 1 for pid + 2 and so on; with 0 only pid itself is
  // requested.
  wr16(p, blp);
  return p;
}
inline std::vector<uint8_t> pli(uint32_t mediaSsrc) {
  std::vector<uint8_t> p = {0x81, 206};
  wr16(p, 2);
  wr32(p, 0x11111111);
  wr32(p, mediaSsrc);
  return p;
}

}  // namespace mk::rtc::test
