// The engine thread with the test as the browser over loopback: libsrtp2 reads the engine's SRTP and SRTCP
// and protects the test's RTCP; an in-memory DTLS client carries a client-role SCTP association. Shows
// sender reports, NACKs answered with RTX, PLI and unanswerable NACKs turned into keyframe requests,
// receiver reports counted, the loss hook, and data-channel messages both ways through the engine.
// Real-socket smoke tests: they wait on their own socket, never for a fixed time.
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

namespace mk::rtc {
namespace {

using test::nowMs;

uint16_t rd16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t rd32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void wr16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(uint8_t(x >> 8));
  v.push_back(uint8_t(x));
}
void wr32(std::vector<uint8_t>& v, uint32_t x) {
  wr16(v, uint16_t(x >> 16));
  wr16(v, uint16_t(x));
}

struct LibSrtp {
  srtp_t session = nullptr;
  LibSrtp(const std::vector<uint8_t>& key, bool outbound) {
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

struct Peer {
  test::Udp socket;
  test::DtlsTestClient dtls;
  kitertc_engine* engine = nullptr;
  std::string answer;
  uint16_t enginePort = 0;
  std::atomic<int> connected{0}, keyframes{0};
  std::mutex mutex;
  std::vector<std::string> opened, messages;
  std::unique_ptr<LibSrtp> outbound, inbound;
  kitertc_sctp* sctp = nullptr;
  std::vector<std::string> sctpMessages;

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
    std::string offer = test::offerFor(dtls.fingerprint(), socket.port);
    if (data) {
      offer.replace(offer.find("BUNDLE 0"), 8, "BUNDLE 0 1");
      offer += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\n"
               "a=ice-ufrag:peer\r\na=ice-pwd:peerpasswordpeerpassword\r\na=fingerprint:sha-256 " +
               dtls.fingerprint() + "\r\na=setup:actpass\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n";
    }
    char buf[8192];
    const char* hosts[] = {"127.0.0.1"};
    EXPECT_EQ(kitertc_negotiate(engine, offer.c_str(), hosts, 1, buf, sizeof buf), 0);
    answer = buf;
    enginePort = test::answerPort(answer);
  }
  ~Peer() {
    kitertc_destroy(engine);
    kitertc_sctp_destroy(sctp);
  }

  bool connect() {
    const auto req = test::stunBindingRequest(test::answerField(answer, "ice-ufrag"), "peer",
                                              test::answerField(answer, "ice-pwd"), true);
    bool nominated = false;
    for (int i = 0; i < 50 && !nominated; ++i) {
      socket.sendTo(enginePort, req);
      for (auto d = socket.receive(100); !d.empty(); d = socket.receive(0))
        if (test::isStunSuccess(d.data(), d.size())) nominated = true;
    }
    if (!nominated) return false;
    const uint64_t giveUp = nowMs() + 10000;
    while (!(dtls.done() && connected.load()) && nowMs() < giveUp) {
      dtls.step(nowMs());
      for (auto& d : dtls.takeOutput()) socket.sendTo(enginePort, d);
      for (auto d = socket.receive(20); !d.empty(); d = socket.receive(0))
        if (d[0] >= 20 && d[0] <= 63) dtls.deliver(d);
    }
    if (!dtls.done() || connected.load() != 1) return false;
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
    p.resize(p.size() + SRTP_MAX_TRAILER_LEN + 4);
    ASSERT_EQ(srtp_protect_rtcp(outbound->session, p.data(), &len), srtp_err_status_ok);
    p.resize(size_t(len));
    socket.sendTo(enginePort, p);
  }

  // The next RTP or RTCP packet within `ms`; DTLS records go to the DTLS client (and SCTP), STUN is skipped.
  bool next(Received& out, int ms) {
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
      out.rtcp = d[1] >= 192 && d[1] <= 223;
      const auto rc = out.rtcp ? srtp_unprotect_rtcp(inbound->session, d.data(), &len)
                               : srtp_unprotect(inbound->session, d.data(), &len);
      if (rc != srtp_err_status_ok) continue;
      d.resize(size_t(len));
      out.bytes = std::move(d);
      return true;
    }
  }

  // The client-role association over the DTLS client.
  void startSctp() {
    kitertc_sctp_config c{};
    c.client = 1;
    c.user = this;
    c.send_packet = [](void* u, const uint8_t* b, size_t n) {
      auto* p = static_cast<Peer*>(u);
      p->dtls.write(std::string(reinterpret_cast<const char*>(b), n));
      for (auto& d : p->dtls.takeOutput()) p->socket.sendTo(p->enginePort, d);
      return int(n);
    };
    c.on_channel_message = [](void* u, const uint8_t* b, size_t n) {
      static_cast<Peer*>(u)->sctpMessages.emplace_back(reinterpret_cast<const char*>(b), n);
    };
    sctp = kitertc_sctp_create(&c);
    ASSERT_NE(sctp, nullptr);
    kitertc_sctp_start(sctp, nowMs());
  }
  void pumpSctp() {
    dtls.step(nowMs());
    for (auto& d : dtls.takeOutput()) socket.sendTo(enginePort, d);
    auto records = std::move(dtls.received);
    dtls.received.clear();
    for (auto& r : records)
      if (sctp) kitertc_sctp_input(sctp, reinterpret_cast<const uint8_t*>(r.data()), r.size(), nowMs());
    if (sctp) kitertc_sctp_timers(sctp, nowMs());
  }
  // Runs the link until `done` holds or `ms` pass.
  template <typename F>
  bool pumpUntil(F done, int ms) {
    const uint64_t giveUp = nowMs() + uint64_t(ms);
    Received r;
    while (!done() && nowMs() < giveUp) {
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
      socket.receive(5);
    }
    return true;
  }
};

uint32_t videoSsrc(const std::string& answer) {
  return uint32_t(std::stoul(test::answerField(answer, "ssrc-group").substr(4)));
}
uint32_t rtxSsrc(const std::string& answer) {
  const std::string g = test::answerField(answer, "ssrc-group");
  return uint32_t(std::stoul(g.substr(g.rfind(' ') + 1)));
}

// An access unit that becomes `packets` FU-A packets.
std::vector<uint8_t> accessUnit(int packets) {
  const size_t n = size_t(packets) * 1100;
  std::vector<uint8_t> au(4 + n);
  au[0] = uint8_t(n >> 24);
  au[1] = uint8_t(n >> 16);
  au[2] = uint8_t(n >> 8);
  au[3] = uint8_t(n);
  au[4] = 0x41;
  for (size_t i = 5; i < au.size(); ++i) au[i] = uint8_t(i * 7);
  return au;
}

int sendVideo(kitertc_engine* e, const std::vector<uint8_t>& au, uint32_t timestamp) {
  kitertc_video_frame f{};
  f.data = au.data();
  f.length = au.size();
  f.length_prefixed = 1;
  f.rtp_timestamp = timestamp;
  return kitertc_send_video(e, &f);
}

std::vector<uint8_t> receiverReport(uint32_t mediaSsrc) {
  std::vector<uint8_t> p = {0x81, 201};
  wr16(p, 7);
  wr32(p, 0x11111111);
  wr32(p, mediaSsrc);
  for (int i = 0; i < 5; ++i) wr32(p, 0);
  return p;
}
std::vector<uint8_t> nack(uint32_t mediaSsrc, uint16_t pid, uint16_t blp) {
  std::vector<uint8_t> p = {0x81, 205};
  wr16(p, 3);
  wr32(p, 0x11111111);
  wr32(p, mediaSsrc);
  wr16(p, pid);
  wr16(p, blp);
  return p;
}
std::vector<uint8_t> pli(uint32_t mediaSsrc) {
  std::vector<uint8_t> p = {0x81, 206};
  wr16(p, 2);
  wr32(p, 0x11111111);
  wr32(p, mediaSsrc);
  return p;
}

// Receives the frame's packets (by sequence number) and the first sender report.
struct Capture {
  std::vector<std::vector<uint8_t>> media, rtx, senderReports;
};
void capture(Peer& p, Capture& c, size_t mediaWanted, size_t rtxWanted, bool wantReport, uint32_t rtx) {
  Received r;
  while ((c.media.size() < mediaWanted || c.rtx.size() < rtxWanted || (wantReport && c.senderReports.empty())) &&
         p.next(r, 2000)) {
    if (r.rtcp) {
      if (r.bytes[1] == 200) c.senderReports.push_back(r.bytes);
    } else if (rd32(r.bytes.data() + 8) == rtx) {
      c.rtx.push_back(r.bytes);
    } else {
      c.media.push_back(r.bytes);
    }
  }
}

TEST(EngineFeedback, SenderReportThenNackAnsweredWithRtx) {
  Peer p(false);
  ASSERT_TRUE(p.connect());
  const uint32_t video = videoSsrc(p.answer), rtx = rtxSsrc(p.answer);
  const int packets = sendVideo(p.engine, accessUnit(5), 9000);
  ASSERT_GE(packets, 5);
  Capture c;
  capture(p, c, size_t(packets), 0, true, rtx);
  ASSERT_EQ(c.media.size(), size_t(packets));
  ASSERT_FALSE(c.senderReports.empty());
  const auto& sr = c.senderReports[0];
  ASSERT_GE(sr.size(), 28u);
  EXPECT_EQ(rd32(sr.data() + 4), video);
  // The frame's timestamp carried forward on the 90 kHz clock to when the report left (well within 500 ms).
  EXPECT_GE(rd32(sr.data() + 16), 9000u);
  EXPECT_LE(rd32(sr.data() + 16), 9000u + 45000u);
  EXPECT_EQ(rd32(sr.data() + 20), uint32_t(packets));

  // The browser lost the second packet and reports it with a receiver report in front.
  const auto& lost = c.media[1];
  const uint16_t seq = rd16(lost.data() + 2);
  auto compound = receiverReport(video);
  const auto n = nack(video, seq, 0);
  compound.insert(compound.end(), n.begin(), n.end());
  p.sendRtcp(compound);
  capture(p, c, 0, 1, false, rtx);
  ASSERT_EQ(c.rtx.size(), 1u);
  const auto& r = c.rtx[0];
  EXPECT_EQ(r[1] & 0x7F, 103);
  const size_t header = 12 + 4 + 4 * size_t(rd16(lost.data() + 14));  // fixed header and extension block
  ASSERT_EQ(r.size(), lost.size() + 2);
  EXPECT_EQ(rd16(r.data() + header), seq);  // the original sequence number leads the payload
  EXPECT_TRUE(std::equal(lost.begin() + long(header), lost.end(), r.begin() + long(header) + 2));
  ASSERT_TRUE(p.statsUntil([](const kitertc_stats& st) { return st.retransmitted_packets_sent == 1; }));
  const auto st = p.stats();
  EXPECT_EQ(st.nack_count, 1u);
  EXPECT_EQ(st.receiver_reports_received, 1u);
  EXPECT_EQ(st.packets_sent, uint64_t(packets) + 1);
  EXPECT_EQ(p.keyframes.load(), 0);
}

// Feedback that can only be answered with a new keyframe.
struct KeyframeCase {
  const char* name;
  bool pli;
  uint16_t nackOffset;  // a NACK for the first sequence number plus this (never sent)
};

TEST(EngineFeedback, PliAndNacksForPacketsNotHeldAskForAKeyframe) {
  const KeyframeCase cases[] = {{"pli", true, 0}, {"nack never sent", false, 5000}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Peer p(false);
    ASSERT_TRUE(p.connect());
    const uint32_t video = videoSsrc(p.answer), rtx = rtxSsrc(p.answer);
    const int packets = sendVideo(p.engine, accessUnit(2), 3000);
    Capture c;
    capture(p, c, size_t(packets), 0, false, rtx);
    ASSERT_EQ(c.media.size(), size_t(packets));
    const uint16_t first = rd16(c.media[0].data() + 2);
    p.sendRtcp(k.pli ? pli(video) : nack(video, uint16_t(first + k.nackOffset), 0));
    ASSERT_TRUE(p.statsUntil([&](const kitertc_stats& st) { return (k.pli ? st.pli_count : st.nack_count) == 1; }));
    // The keyframe request comes right after the counters, on the same round.
    const uint64_t giveUp = nowMs() + 2000;
    while (p.keyframes.load() == 0 && nowMs() < giveUp) p.socket.receive(5);
    EXPECT_EQ(p.keyframes.load(), 1);
    EXPECT_EQ(p.stats().retransmitted_packets_sent, 0u);
  }
}

TEST(EngineFeedback, LossHookDropsEveryNthVideoPacket) {
  Peer p(false);
  ASSERT_TRUE(p.connect());
  engineSetTestVideoDrop(p.engine, 3);
  const int packets = sendVideo(p.engine, accessUnit(9), 3000);
  ASSERT_GE(packets, 9);
  Capture c;
  capture(p, c, size_t(packets - packets / 3), 0, false, rtxSsrc(p.answer));
  ASSERT_EQ(c.media.size(), size_t(packets - packets / 3));
  ASSERT_TRUE(p.statsUntil([&](const kitertc_stats& st) { return st.packets_sent == uint64_t(packets); }));
  // The engine counts the lost packets as sent; the 3rd, 6th, 9th... never arrived.
  const uint16_t first = rd16(c.media[0].data() + 2);
  for (size_t i = 0; i < c.media.size(); ++i) {
    const uint16_t k = uint16_t(rd16(c.media[i].data() + 2) - first);
    EXPECT_NE((k + 1) % 3, 0) << "packet " << k;
  }
}

TEST(EngineFeedback, DataChannelMessagesBothWays) {
  Peer p(true);
  ASSERT_TRUE(p.connect());
  const uint8_t early[] = {'x'};
  EXPECT_EQ(kitertc_send_data(p.engine, early, 1), -2);  // no channel open yet
  p.startSctp();
  ASSERT_TRUE(p.pumpUntil([&] { return p.stats().sctp_established == 1; }, 5000));
  EXPECT_EQ(kitertc_send_data(p.engine, early, 1), -2);
  // DATA_CHANNEL_OPEN for "input" on stream 0, then a message on it.
  std::vector<uint8_t> open = {3, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 'i', 'n', 'p', 'u', 't'};
  ASSERT_EQ(kitertc_sctp_queue_message(p.sctp, 0, kPpidDcep, open.data(), open.size()), 0);
  const std::string hello = "hello engine";
  ASSERT_EQ(kitertc_sctp_queue_message(p.sctp, 0, kPpidString,
                                       reinterpret_cast<const uint8_t*>(hello.data()), hello.size()),
            0);
  ASSERT_TRUE(p.pumpUntil(
      [&] {
        std::lock_guard<std::mutex> g(p.mutex);
        return p.messages.size() == 1;
      },
      5000));
  {
    std::lock_guard<std::mutex> g(p.mutex);
    EXPECT_EQ(p.opened, std::vector<std::string>{"input"});
    EXPECT_EQ(p.messages[0], hello);
  }
  EXPECT_EQ(p.stats().data_channel_open, 1u);
  const std::string reply(3000, 'r');  // three DATA chunks
  EXPECT_EQ(kitertc_send_data(p.engine, reinterpret_cast<const uint8_t*>(reply.data()), reply.size()), 0);
  EXPECT_EQ(kitertc_send_data(p.engine, nullptr, 0), 0);
  ASSERT_TRUE(p.pumpUntil([&] { return p.sctpMessages.size() == 2; }, 5000));
  EXPECT_EQ(p.sctpMessages[0], reply);
  EXPECT_EQ(p.sctpMessages[1], "");
}

}  // namespace
}  // namespace mk::rtc
