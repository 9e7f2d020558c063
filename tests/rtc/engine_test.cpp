// The flat interface's lifecycle and return codes, and the identity the engine is created with.
#include <gtest/gtest.h>
#include <mbedtls/x509_crt.h>

#include <cstring>
#include <string>
#include <vector>

#include "rtc/crypto.h"
#include "rtc/engine.h"
#include "rtc/identity.h"
#include "rtc/kitertc.h"
#include "rtc/mbedtls_compat.h"

namespace {

std::string offer(const std::string& videoPt = "96", bool withAudio = true, bool withData = true,
                  const std::string& candidates = "") {
  std::string s =
      "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1 2\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF " + videoPt + " 97\r\nc=IN IP4 0.0.0.0\r\n"
      "a=ice-ufrag:abcd\r\na=ice-pwd:0123456789abcdefghijklmn\r\n"
      "a=fingerprint:sha-256 AA:BB:CC\r\na=setup:actpass\r\na=mid:0\r\na=recvonly\r\na=rtcp-mux\r\n"
      "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
      "a=rtpmap:" + videoPt + " H264/90000\r\na=rtcp-fb:" + videoPt + " nack\r\n"
      "a=fmtp:" + videoPt + " level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
      "a=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=" + videoPt + "\r\n" + candidates;
  if (withAudio)
    s += "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:1\r\na=recvonly\r\na=rtpmap:111 opus/48000/2\r\n"
         "a=fmtp:111 minptime=10;stereo=1\r\n";
  if (withData) s += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:2\r\na=max-message-size:100000\r\n";
  return s;
}

struct Engine {
  kitertc_engine* e;
  explicit Engine(const kitertc_config* config = nullptr) : e(kitertc_create(config)) {}
  ~Engine() { kitertc_destroy(e); }
};

const char* kHosts[] = {"127.0.0.1"};

}  // namespace

TEST(Engine, CreatedWithDefaultsAndFreshCredentials) {
  Engine a, b;
  ASSERT_NE(a.e, nullptr);
  ASSERT_NE(b.e, nullptr);
  EXPECT_EQ(a.e->config.mtu, 1200);
  EXPECT_EQ(a.e->config.max_bitrate_bps, 25'000'000u);
  EXPECT_EQ(a.e->config.min_bitrate_bps, 300'000u);
  EXPECT_NE(a.e->local_port, 0);
  EXPECT_EQ(std::strlen(a.e->ice_ufrag), 8u);
  EXPECT_EQ(std::strlen(a.e->ice_pwd), 24u);
  EXPECT_STRNE(a.e->ice_pwd, b.e->ice_pwd);
  EXPECT_NE(a.e->video_ssrc, a.e->rtx_ssrc);
  EXPECT_NE(a.e->audio_ssrc, a.e->video_ssrc);
  EXPECT_NE(a.e->audio_ssrc, a.e->rtx_ssrc);
  kitertc_stats s;
  std::memset(&s, 0xFF, sizeof s);
  EXPECT_EQ(kitertc_get_stats(a.e, &s), 0);
  EXPECT_EQ(s.connected, 0u);
  EXPECT_EQ(s.packets_sent, 0u);
  std::memset(&s, 0xFF, sizeof s);
  EXPECT_EQ(kitertc_get_stats(nullptr, &s), -1);
  EXPECT_EQ(s.packets_sent, 0u);  // zeroed all the same
  kitertc_destroy(nullptr);
}

TEST(Engine, NegotiationArgumentsAndOnce) {
  Engine engine;
  std::vector<char> answer(8192);
  const std::string text = offer();
  struct Case {
    const char* name;
    kitertc_engine* e;
    const char* offer;
    const char* const* hosts;
    size_t count;
    char* buf;
    size_t capacity;
  };
  const Case cases[] = {
      {"null engine", nullptr, text.c_str(), kHosts, 1, answer.data(), answer.size()},
      {"null offer", engine.e, nullptr, kHosts, 1, answer.data(), answer.size()},
      {"null hosts", engine.e, text.c_str(), nullptr, 1, answer.data(), answer.size()},
      {"no hosts", engine.e, text.c_str(), kHosts, 0, answer.data(), answer.size()},
      {"null answer", engine.e, text.c_str(), kHosts, 1, nullptr, answer.size()},
      {"capacity 255, even for garbage", engine.e, "garbage", kHosts, 1, answer.data(), 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kitertc_negotiate(c.e, c.offer, c.hosts, c.count, c.buf, c.capacity), -1);
  }
  // An answer that does not fit leaves the engine free to negotiate again.
  EXPECT_EQ(kitertc_negotiate(engine.e, text.c_str(), kHosts, 1, answer.data(), 400), -5);
  ASSERT_EQ(kitertc_negotiate(engine.e, text.c_str(), kHosts, 1, answer.data(), answer.size()), 0);
  const std::string first = answer.data();
  EXPECT_NE(first.find(std::string("a=fingerprint:sha-256 ") + engine.e->identity->fingerprint() + "\r\n"),
            std::string::npos);
  EXPECT_NE(first.find(std::string("a=ice-ufrag:") + engine.e->ice_ufrag + "\r\n"), std::string::npos);
  EXPECT_NE(first.find("m=video " + std::to_string(engine.e->local_port) + " "), std::string::npos);
  EXPECT_NE(first.find(" 127.0.0.1 " + std::to_string(engine.e->local_port) + " typ host"), std::string::npos);
  EXPECT_EQ(kitertc_negotiate(engine.e, text.c_str(), kHosts, 1, answer.data(), answer.size()), -2);
  EXPECT_EQ(std::string(answer.data()), first);

  kitertc_stats s;
  kitertc_get_stats(engine.e, &s);
  EXPECT_EQ(s.video_payload_type, 96);
  EXPECT_EQ(s.h264_payload_type, 96);
  EXPECT_EQ(s.rtx_payload_type, 97);
  EXPECT_EQ(s.twcc_extension_id, 3);
  EXPECT_STREQ(s.profile_level_id, "42e01f");
  EXPECT_STREQ(s.video_fmtp, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f");
  EXPECT_EQ(s.audio_enabled, 1u);
  EXPECT_EQ(s.audio_payload_type, 111);
  EXPECT_EQ(s.audio_stereo, 1u);
  EXPECT_EQ(s.target_bitrate_bps, 4'000'000u);
  EXPECT_EQ(s.available_bitrate_bps, 4'000'000u);
  EXPECT_EQ(engine.e->peer_max_message_size.load(), 100000u);
}

TEST(Engine, StartTargetFollowsTheBounds) {
  kitertc_config c{};
  c.max_bitrate_bps = 2'000'000;
  Engine engine(&c);
  std::vector<char> answer(8192);
  ASSERT_EQ(kitertc_negotiate(engine.e, offer().c_str(), kHosts, 1, answer.data(), answer.size()), 0);
  kitertc_stats s;
  kitertc_get_stats(engine.e, &s);
  EXPECT_EQ(s.target_bitrate_bps, 2'000'000u);
  EXPECT_EQ(mk::rtc::initialTargetBitrate(6'000'000, 25'000'000), 6'000'000u);
}

TEST(Engine, SendingBeforeTheSessionIsUp) {
  Engine engine;
  std::vector<uint8_t> bytes(300'000, 'x');
  const uint8_t frame[] = {0, 0, 0, 1, 0x65, 1, 2, 3};
  kitertc_video_frame v{};
  v.data = frame;
  v.length = sizeof frame;

  // No association before negotiation.
  EXPECT_EQ(kitertc_send_data(engine.e, bytes.data(), 10), -1);
  EXPECT_EQ(kitertc_send_audio(engine.e, bytes.data(), 481, 0), -1);
  EXPECT_EQ(kitertc_send_audio(engine.e, bytes.data(), 0, 0), -1);
  EXPECT_EQ(kitertc_send_audio(engine.e, nullptr, 10, 0), -1);
  EXPECT_EQ(kitertc_send_audio(engine.e, bytes.data(), 480, 0), 0);
  EXPECT_EQ(kitertc_send_video(engine.e, nullptr), -1);
  EXPECT_EQ(kitertc_send_video(engine.e, &v), 0);
  v.length = 0;
  EXPECT_EQ(kitertc_send_video(engine.e, &v), -1);

  std::vector<char> answer(8192);
  ASSERT_EQ(kitertc_negotiate(engine.e, offer().c_str(), kHosts, 1, answer.data(), answer.size()), 0);
  EXPECT_EQ(kitertc_send_data(engine.e, bytes.data(), 100), -2);  // not connected
  EXPECT_EQ(kitertc_send_data(engine.e, bytes.data(), 0), -2);
  EXPECT_EQ(kitertc_send_data(engine.e, nullptr, 5), -1);
  EXPECT_EQ(kitertc_send_data(engine.e, bytes.data(), 100'001), -1);  // above the peer's maximum
  EXPECT_EQ(kitertc_send_data(engine.e, bytes.data(), 262'145), -1);

  Engine noData;
  ASSERT_EQ(kitertc_negotiate(noData.e, offer("96", true, false).c_str(), kHosts, 1, answer.data(), answer.size()), 0);
  EXPECT_EQ(kitertc_send_data(noData.e, bytes.data(), 10), -1);
}

TEST(Engine, RenegotiationKeepsVideoAndMovesAudio) {
  Engine engine;
  std::vector<char> answer(8192);
  EXPECT_EQ(kitertc_renegotiate(engine.e, offer().c_str(), kHosts, 1, answer.data(), answer.size()), -2);
  ASSERT_EQ(kitertc_negotiate(engine.e, offer("96", false).c_str(), kHosts, 1, answer.data(), answer.size()), 0);
  kitertc_stats s;
  kitertc_get_stats(engine.e, &s);
  EXPECT_EQ(s.audio_enabled, 0u);

  ASSERT_EQ(kitertc_renegotiate(engine.e, offer("96", true).c_str(), kHosts, 1, answer.data(), answer.size()), 0);
  std::string a = answer.data();
  EXPECT_NE(a.find("o=- 4219847261 3 IN IP4 127.0.0.1\r\n"), std::string::npos);
  EXPECT_NE(a.find("m=audio "), std::string::npos);
  kitertc_get_stats(engine.e, &s);
  EXPECT_EQ(s.audio_enabled, 1u);
  EXPECT_EQ(s.audio_payload_type, 111);

  // Another video payload type is refused and audio stays as it was.
  EXPECT_EQ(kitertc_renegotiate(engine.e, offer("98", false).c_str(), kHosts, 1, answer.data(), answer.size()), -4);
  kitertc_get_stats(engine.e, &s);
  EXPECT_EQ(s.audio_enabled, 1u);
  EXPECT_EQ(kitertc_renegotiate(engine.e, "nonsense", kHosts, 1, answer.data(), answer.size()), -3);

  ASSERT_EQ(kitertc_renegotiate(engine.e, offer("96", false).c_str(), kHosts, 1, answer.data(), answer.size()), 0);
  EXPECT_NE(std::string(answer.data()).find("o=- 4219847261 4 IN IP4"), std::string::npos);
  kitertc_get_stats(engine.e, &s);
  EXPECT_EQ(s.audio_enabled, 0u);
  EXPECT_EQ(s.audio_payload_type, 0);
}

TEST(Engine, TailnetOnlyKeepsOnlyTailscaleCandidates) {
  const std::string candidates =
      "a=candidate:1 1 udp 1 192.168.1.10 5000 typ host\r\n"
      "a=candidate:2 1 udp 1 100.100.1.1 5000 typ host\r\n"
      "a=candidate:3 1 udp 1 fd7a:115c:a1e0::5 5000 typ host\r\n";
  for (bool tailnet : {false, true}) {
    Engine engine;
    kitertc_set_tailnet_only(engine.e, tailnet ? 7 : 0);
    std::vector<char> answer(8192);
    ASSERT_EQ(kitertc_negotiate(engine.e, offer("96", true, true, candidates).c_str(), kHosts, 1, answer.data(),
                                answer.size()),
              0);
    const int usable = engine.e->dual_stack ? 3 : 2;  // IPv6 needs the dual-stack socket
    EXPECT_EQ(engine.e->remote_candidate_count, tailnet ? usable - 1 : usable);
    EXPECT_EQ(engine.e->config.tailnet_only, tailnet ? 1u : 0u);
  }
}

TEST(Engine, SettersRecordTheirValues) {
  Engine engine;
  EXPECT_EQ(kitertc_set_video_codec(engine.e, "H265-with-a-much-longer-name"), 0);
  EXPECT_STREQ(engine.e->preferred_codec, "H265-with-a-muc");
  EXPECT_EQ(kitertc_set_video_codec(engine.e, nullptr), 0);
  EXPECT_STREQ(engine.e->preferred_codec, "");
  EXPECT_EQ(kitertc_set_bitrate_limits(engine.e, 0, 8'000'000), 0);
  EXPECT_EQ(engine.e->min_bitrate.load(), 300'000u);
  EXPECT_EQ(engine.e->max_bitrate.load(), 8'000'000u);
  EXPECT_EQ(engine.e->limits_changed.load(), 1u);
  EXPECT_EQ(kitertc_set_video_codec(nullptr, "H264"), -1);
  EXPECT_EQ(kitertc_set_bitrate_limits(nullptr, 1, 1), -1);
  EXPECT_EQ(kitertc_set_tailnet_only(nullptr, 1), -1);
}

TEST(EngineIdentity, SelfSignedCertificateReadsBackInTheTlsLibrary) {
  auto id = mk::rtc::makeIdentity();
  ASSERT_NE(id, nullptr);
  const auto& der = id->certificateDer();
  char fingerprint[96];
  mk::rtc::fingerprintText(der.data(), der.size(), fingerprint);
  EXPECT_STREQ(id->fingerprint(), fingerprint);
  EXPECT_EQ(std::strlen(fingerprint), 95u);
  uint8_t digest[32];
  ASSERT_EQ(mk::rtc::tls::sha256(der.data(), der.size(), digest), 0);
  EXPECT_EQ(std::string(fingerprint).substr(0, 2), std::string(1, "0123456789ABCDEF"[digest[0] >> 4]) +
                                                       "0123456789ABCDEF"[digest[0] & 15]);

  mbedtls_x509_crt crt;
  mbedtls_x509_crt_init(&crt);
  ASSERT_EQ(mbedtls_x509_crt_parse_der(&crt, der.data(), der.size()), 0);
  EXPECT_EQ(crt.version, 3);
  EXPECT_EQ(crt.valid_from.year, 2020);
  EXPECT_EQ(crt.valid_from.mon, 1);
  EXPECT_EQ(crt.valid_from.day, 1);
  EXPECT_EQ(crt.valid_from.hour, 0);
  EXPECT_EQ(crt.valid_to.year, 2049);
  EXPECT_EQ(crt.valid_to.mon, 12);
  EXPECT_EQ(crt.valid_to.day, 31);
  EXPECT_EQ(crt.valid_to.hour, 23);
  EXPECT_EQ(crt.valid_to.sec, 59);
  ASSERT_EQ(crt.serial.len, 8u);
  EXPECT_EQ(crt.serial.p[0] & 0x81, 0x01);  // positive and odd
  char name[128];
  ASSERT_GT(mbedtls_x509_dn_gets(name, sizeof name, &crt.subject), 0);
  EXPECT_STREQ(name, "CN=KiteRTC");
  EXPECT_EQ(crt.sig_md, MBEDTLS_MD_SHA256);
  EXPECT_EQ(mbedtls_pk_get_type(&crt.pk), MBEDTLS_PK_ECKEY);

  // The key loads into the TLS library, signs with our random source and verifies against the certificate.
  mbedtls_pk_context key;
  mbedtls_pk_init(&key);
  const auto& keyDer = id->privateKeyDer();
  ASSERT_EQ(mk::rtc::tls::pkParseKey(&key, keyDer.data(), keyDer.size(), mk::rtc::mbedtlsRandom, nullptr), 0);
  unsigned char sig[MBEDTLS_PK_SIGNATURE_MAX_SIZE];
  size_t sigLength = 0;
  ASSERT_EQ(mk::rtc::tls::pkSign(&key, MBEDTLS_MD_SHA256, digest, 32, sig, sizeof sig, &sigLength,
                                 mk::rtc::mbedtlsRandom, nullptr),
            0);
  EXPECT_EQ(mbedtls_pk_verify(&crt.pk, MBEDTLS_MD_SHA256, digest, 32, sig, sigLength), 0);
  sig[sigLength - 1] ^= 1;
  EXPECT_NE(mbedtls_pk_verify(&crt.pk, MBEDTLS_MD_SHA256, digest, 32, sig, sigLength), 0);
  mbedtls_pk_free(&key);
  mbedtls_x509_crt_free(&crt);
}
