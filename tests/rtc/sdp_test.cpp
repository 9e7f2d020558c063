// The offer parser against offers recorded from Debian's Chromium and a table of hand-made offers, and the
// answer writer's sections.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "rtc/kitertc.h"
#include "rtc/sdp_answer.h"
#include "rtc/sdp_offer.h"

namespace {

std::string readFixture(const std::string& name) {
  std::ifstream in(std::string(MK_RTC_FIXTURES) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const char* kFingerprintLine =
    "a=fingerprint:sha-256 "
    "b1:f8:c4:ad:5a:29:f0:07:8b:b9:01:60:da:49:8e:ea:17:77:ce:9d:b9:05:42:09:67:b7:c1:e0:9a:73:29:87\n";

// A small offer whose parts a case can replace.
struct Offer {
  std::string session = "a=group:BUNDLE 0 1 2\n";
  std::string videoM = "m=video 9 UDP/TLS/RTP/SAVPF 96 97\n";
  std::string videoAttrs = "a=mid:0\na=recvonly\na=rtcp-mux\n";
  std::string credentials = std::string("a=ice-ufrag:abcd\na=ice-pwd:0123456789abcdefghijklmn\n") + kFingerprintLine;
  std::string codecs =
      "a=rtpmap:96 H264/90000\na=rtcp-fb:96 nack\na=rtcp-fb:96 nack pli\na=rtcp-fb:96 transport-cc\n"
      "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\n"
      "a=rtpmap:97 rtx/90000\na=fmtp:97 apt=96\n";
  std::string extra;  // more video attribute lines
  std::string audio =
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\nc=IN IP4 0.0.0.0\na=mid:1\na=recvonly\na=rtpmap:111 opus/48000/2\n"
      "a=fmtp:111 minptime=10;useinbandfec=1\n";
  std::string data = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\nc=IN IP4 0.0.0.0\na=mid:2\na=sctp-port:5000\n";
  std::string tail;

  std::string str() const {
    return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n" + session + videoM + "c=IN IP4 0.0.0.0\n" + credentials +
           "a=setup:actpass\n" + videoAttrs + codecs + extra + audio + data + tail;
  }
};

int parse(const std::string& text, mk::rtc::SdpOffer* o, const char* preferred = nullptr) {
  return mk::rtc::parseSdpOffer(text.c_str(), preferred, o);
}

std::string answerFor(const mk::rtc::SdpOffer& o, std::vector<const char*> hosts = {"192.168.1.2"}, bool audio = true,
                      bool data = true) {
  mk::rtc::AnswerParams p{};
  p.offer = &o;
  p.ice_ufrag = "HOSTUFRG";
  p.ice_pwd = "hostpasswordhostpassword";
  p.fingerprint = "AA:BB";
  p.dtls_server = 1;
  p.video_ssrc = 1111;
  p.rtx_ssrc = 2222;
  p.audio_ssrc = 3333;
  p.audio_wanted = audio;
  p.data_wanted = data;
  p.session_version = 2;
  p.port = 50000;
  p.host_addresses = hosts.data();
  p.host_address_count = hosts.size();
  std::vector<char> buf(16384);
  EXPECT_EQ(mk::rtc::writeSdpAnswer(&p, buf.data(), buf.size()), 0);
  return buf.data();
}

std::vector<std::string> sections(const std::string& sdp) {
  std::vector<std::string> out;
  size_t pos = sdp.find("\r\nm=");
  while (pos != std::string::npos) {
    size_t next = sdp.find("\r\nm=", pos + 2);
    out.push_back(sdp.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos));
    pos = next;
  }
  return out;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

}  // namespace

TEST(ChromiumOffer, ChoosesWhatTheEngineCanSend) {
  const std::string text = readFixture("chromium_offer.sdp");
  ASSERT_FALSE(text.empty());
  for (const char* preferred : {static_cast<const char*>(nullptr), "H264", "H265"}) {
    SCOPED_TRACE(preferred ? preferred : "no preference");
    mk::rtc::SdpOffer o;
    ASSERT_EQ(parse(text, &o, preferred), 0);
    // Chromium offers H.264 in packetization modes 0 and 1; the best mode-1 profile is Main (4d001f).
    EXPECT_FALSE(o.video_hevc);
    EXPECT_EQ(o.video_payload_type, 116);
    EXPECT_EQ(o.h264_payload_type, 116);
    EXPECT_EQ(o.rtx_payload_type, 117);
    EXPECT_STREQ(o.profile_level_id, "4d001f");
    EXPECT_STREQ(o.video_fmtp, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f");
    EXPECT_TRUE(o.fb_nack && o.fb_nack_pli && o.fb_ccm_fir && o.fb_transport_cc);
    EXPECT_EQ(o.twcc_id, 4);
    EXPECT_EQ(o.playout_delay_id, 5);
    EXPECT_TRUE(o.rtcp_mux);
    EXPECT_EQ(o.setup, mk::rtc::kSetupActpass);
    EXPECT_EQ(std::string(o.fingerprint).size(), 95u);
    EXPECT_STREQ(o.video_mid, "0");
    EXPECT_EQ(o.sections[o.video_index].direction, mk::rtc::kDirRecvonly);

    EXPECT_TRUE(o.audio_usable);
    EXPECT_EQ(o.opus_payload_type, 111);
    EXPECT_FALSE(o.audio_stereo);
    EXPECT_STREQ(o.opus_fmtp, "minptime=10;useinbandfec=1");
    EXPECT_STREQ(o.audio_mid, "1");

    EXPECT_TRUE(o.data_present);
    EXPECT_STREQ(o.data_mid, "2");
    EXPECT_EQ(o.sctp_port, 5000);
    EXPECT_EQ(o.max_message_size, 262144u);

    // One host candidate per section, each on its own port.
    ASSERT_EQ(o.candidate_count, 3);
    for (int i = 0; i < 3; ++i) EXPECT_STREQ(o.candidates[i].address, "10.99.0.1");
    EXPECT_EQ(o.candidates[0].port, 50538);
    EXPECT_EQ(o.candidates[1].port, 38328);
    EXPECT_EQ(o.candidates[2].port, 38892);
  }
}

TEST(ChromiumOffer, MdnsCandidatesAreSkipped) {
  const std::string text = readFixture("chromium_offer_mdns.sdp");
  ASSERT_NE(text.find(".local "), std::string::npos);
  mk::rtc::SdpOffer o;
  ASSERT_EQ(parse(text, &o), 0);
  EXPECT_EQ(o.candidate_count, 0);
  EXPECT_EQ(o.video_payload_type, 116);
  EXPECT_TRUE(o.data_present);
}

TEST(SdpOffer, CodecChoice) {
  struct Case {
    const char* name;
    std::string codecs;
    const char* preferred;
    int rc;
    int pt;
    bool hevc;
    const char* profileLevelId;
  };
  const std::string h264Both =
      "a=rtpmap:96 H264/90000\na=fmtp:96 packetization-mode=1;profile-level-id=42e01f\n"
      "a=rtpmap:98 H264/90000\na=fmtp:98 packetization-mode=1;profile-level-id=640c1f\n";
  const std::string hevcTwo =
      "a=rtpmap:100 H265/90000\na=fmtp:100 profile-id=1;level-id=93\n"
      "a=rtpmap:101 H265/90000\na=fmtp:101 profile-id=2;level-id=186\n";
  const Case cases[] = {
      {"mode 0 only is unusable", "a=rtpmap:96 H264/90000\na=fmtp:96 packetization-mode=0;profile-level-id=42e01f\n",
       nullptr, -2, 0, false, ""},
      {"high beats constrained baseline", h264Both, nullptr, 0, 98, false, "640c1f"},
      {"equal scores go to the lower payload type",
       "a=rtpmap:98 H264/90000\na=fmtp:98 packetization-mode=1;profile-level-id=640c1f\n"
       "a=rtpmap:96 H264/90000\na=fmtp:96 packetization-mode=1;profile-level-id=640C1F\n",
       nullptr, 0, 96, false, "640c1f"},
      {"no profile-level-id defaults to 42e01f", "a=rtpmap:96 H264/90000\na=fmtp:96 packetization-mode=1\n", nullptr, 0,
       96, false, "42e01f"},
      {"hevc preferred", h264Both + hevcTwo, "H265", 0, 100, true, ""},
      {"hevc preference by its other name", h264Both + hevcTwo, "hevc", 0, 100, true, ""},
      {"h264 without preference", h264Both + hevcTwo, nullptr, 0, 98, false, "640c1f"},
      {"hevc when it is all there is", hevcTwo, nullptr, 0, 100, true, ""},
      {"h264 when hevc is preferred but absent", h264Both, "H265", 0, 98, false, "640c1f"},
      {"hevc max-recv-level-id outranks level-id",
       "a=rtpmap:100 H265/90000\na=fmtp:100 profile-id=1;level-id=93\n"
       "a=rtpmap:102 HEVC/90000\na=fmtp:102 profile-id=1;level-id=90;max-recv-level-id=120\n",
       nullptr, 0, 102, true, ""},
      {"unknown encodings only", "a=rtpmap:96 VP8/90000\n", nullptr, -2, 0, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Offer offer;
    offer.codecs = c.codecs;
    mk::rtc::SdpOffer o;
    ASSERT_EQ(parse(offer.str(), &o, c.preferred), c.rc);
    if (c.rc != 0) continue;
    EXPECT_EQ(o.video_payload_type, c.pt);
    EXPECT_EQ(static_cast<bool>(o.video_hevc), c.hevc);
    EXPECT_STREQ(o.profile_level_id, c.profileLevelId);
    EXPECT_EQ(o.rtx_payload_type, 0);
  }
}

TEST(SdpOffer, SectionsCandidatesAndDataChannel) {
  {
    Offer offer;
    offer.videoM = "m=video 0 UDP/TLS/RTP/SAVPF 96 97\n";
    offer.videoAttrs = "a=mid:0\na=bundle-only\na=recvonly\n";
    mk::rtc::SdpOffer o;
    EXPECT_EQ(parse(offer.str(), &o), 0) << "bundle-only and listed in the group";
    offer.videoAttrs = "a=mid:0\na=recvonly\n";
    EXPECT_EQ(parse(offer.str(), &o), -2) << "port 0 without bundle-only";
    offer.session = "";
    offer.videoAttrs = "a=mid:0\na=bundle-only\na=recvonly\n";
    EXPECT_EQ(parse(offer.str(), &o), -2) << "bundle-only but not in a group";
  }
  {
    Offer offer;
    offer.extra =
        "a=candidate:1 1 udp 2113937151 10.0.0.5 5000 typ host\n"
        "a=candidate:1 1 UDP 2113937151 10.0.0.5 5000 typ host\n"  // same address and port
        "a=candidate:2 1 udp 2113937151 fd00::5 5002 typ host\n"
        "a=candidate:3 2 udp 2113937151 10.0.0.5 5003 typ host\n"  // RTCP component
        "a=candidate:4 1 tcp 2113937151 10.0.0.5 9 typ host\n"
        "a=candidate:5 1 udp 2113937151 abc.local 5004 typ host\n"
        "a=candidate:6 1 udp 2113937151 10.0.0.6 0 typ host\n"
        "a=candidate:7 1 udp 2113937151 10.0.0.7 5005 typ\n"  // a field missing
        "a=candidate:8 1 udp 1 10.0.0.8 5006 typ srflx raddr 0.0.0.0 rport 0\n";
    offer.data = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\na=mid:2\na=max-message-size:0\n";
    mk::rtc::SdpOffer o;
    ASSERT_EQ(parse(offer.str(), &o), 0);
    ASSERT_EQ(o.candidate_count, 3);
    EXPECT_STREQ(o.candidates[0].address, "10.0.0.5");
    EXPECT_STREQ(o.candidates[1].address, "fd00::5");
    EXPECT_STREQ(o.candidates[2].address, "10.0.0.8");
    EXPECT_EQ(o.max_message_size, 262144u);
    EXPECT_EQ(o.sctp_port, 5000);
  }
  {
    Offer offer;
    for (int i = 0; i < 20; ++i) offer.extra += "a=candidate:1 1 udp 1 10.0.1." + std::to_string(i) + " 5000 typ host\n";
    offer.data = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\na=sctp-port:6000\na=max-message-size:1000\n";
    mk::rtc::SdpOffer o;
    ASSERT_EQ(parse(offer.str(), &o), 0);
    EXPECT_EQ(o.candidate_count, 16);
    EXPECT_EQ(o.sctp_port, 6000);
    EXPECT_EQ(o.max_message_size, 1000u);
    EXPECT_STREQ(o.data_mid, "2");  // the default when the section has no mid
  }
  {
    Offer offer;
    offer.credentials = "a=ice-ufrag:abcd\na=ice-pwd:0123456789abcdefghijklmn\na=fingerprint:sha-1 AA:BB\n";
    mk::rtc::SdpOffer o;
    EXPECT_EQ(parse(offer.str(), &o), -2) << "only a SHA-1 fingerprint";
    offer.credentials += kFingerprintLine;
    ASSERT_EQ(parse(offer.str(), &o), 0);
    EXPECT_EQ(std::string(o.fingerprint).substr(0, 5), "B1:F8");
  }
  {
    Offer offer;
    offer.audio = "m=audio 9 UDP/TLS/RTP/SAVPF 111\na=mid:1\na=sendrecv\na=rtpmap:111 opus/48000/2\n"
                  "a=fmtp:111 minptime=10; Stereo=1\n";
    mk::rtc::SdpOffer o;
    ASSERT_EQ(parse(offer.str(), &o), 0);
    EXPECT_TRUE(o.audio_usable);
    EXPECT_TRUE(o.audio_stereo);
    offer.audio = "m=audio 9 UDP/TLS/RTP/SAVPF 111\na=mid:1\na=sendonly\na=rtpmap:111 opus/48000/2\n";
    ASSERT_EQ(parse(offer.str(), &o), 0);
    EXPECT_FALSE(o.audio_usable);
    EXPECT_EQ(o.opus_payload_type, 111);
  }
}

TEST(SdpOffer, MalformedOffersAreRefusedWithoutHarm) {
  Offer base;
  std::string noVideo = base.str();
  noVideo.replace(noVideo.find("m=video"), 7, "m=vidio");
  std::string hugeUfrag = base.str();
  hugeUfrag.replace(hugeUfrag.find("a=ice-ufrag:abcd"), 16, "a=ice-ufrag:" + std::string(300, 'u'));
  std::string passive = base.str();
  passive.replace(passive.find("a=setup:actpass"), 15, "a=setup:PASSIVE");
  Offer noPwd;
  noPwd.credentials = std::string("a=ice-ufrag:abcd\n") + kFingerprintLine;
  Offer badPt;
  badPt.codecs = "a=rtpmap:200 H264/90000\na=fmtp:200 packetization-mode=1\n";
  Offer brokenM;
  brokenM.videoM = "m=video notaport UDP/TLS/RTP/SAVPF 96\n";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"not sdp", "hello world"},
      {"only session lines", "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\n"},
      {"no video section", noVideo},
      {"ufrag over 256 characters", hugeUfrag},
      {"passive setup", passive},
      {"no ice password", noPwd.str()},
      {"payload type above 127", badPt.str()},
      {"unreadable m-line", brokenM.str()},
      {"line feeds only", std::string(5000, '\n')},
      {"one huge line", "m=video 9 " + std::string(100000, 'x')},
      {"nine video sections", [] {
         std::string s = "v=0\n";
         for (int i = 0; i < 9; ++i) s += "m=video 0 RTP/AVP 96\n";
         return s;
       }()},
  };
  kitertc_engine* engine = kitertc_create(nullptr);
  ASSERT_NE(engine, nullptr);
  const char* hosts[] = {"127.0.0.1"};
  std::vector<char> answer(8192);
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(kitertc_negotiate(engine, text.c_str(), hosts, 1, answer.data(), answer.size()), -3);
  }
  // None of them used up the one negotiation.
  EXPECT_EQ(kitertc_negotiate(engine, base.str().c_str(), hosts, 1, answer.data(), answer.size()), 0);
  kitertc_destroy(engine);
}

TEST(SdpAnswer, VideoAudioAndDataWithTwoHostAddresses) {
  mk::rtc::SdpOffer o;
  ASSERT_EQ(parse(Offer().str(), &o), 0);
  const std::string a = answerFor(o, {"192.168.1.2", "10.0.0.2"});
  EXPECT_EQ(a.substr(0, 5), "v=0\r\n");
  EXPECT_NE(a.find("a=group:BUNDLE 0 1 2\r\n"), std::string::npos);
  auto s = sections(a);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].substr(0, 36), "m=video 50000 UDP/TLS/RTP/SAVPF 96 9");
  EXPECT_NE(s[0].find("a=candidate:1 1 udp 2122260223 192.168.1.2 50000 typ host generation 0\r\n"), std::string::npos);
  EXPECT_NE(s[0].find("a=candidate:2 1 udp 2122259967 10.0.0.2 50000 typ host generation 0\r\n"), std::string::npos);
  for (const auto& sec : s) {
    EXPECT_EQ(sec.substr(sec.size() - 21), "a=end-of-candidates\r\n");
    EXPECT_NE(sec.find("a=setup:passive\r\n"), std::string::npos);
    EXPECT_NE(sec.find("a=fingerprint:sha-256 AA:BB\r\n"), std::string::npos);
  }
  EXPECT_EQ(count(a, "a=candidate:"), 2u);
  EXPECT_NE(s[0].find("a=sendonly\r\n"), std::string::npos);
  EXPECT_NE(s[0].find("a=rtcp-fb:96 nack\r\n"), std::string::npos);
  EXPECT_NE(s[0].find("a=rtcp-fb:96 transport-cc\r\n"), std::string::npos);
  EXPECT_NE(s[0].find("a=ssrc-group:FID 1111 2222\r\n"), std::string::npos);
  EXPECT_NE(s[0].find("a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"),
            std::string::npos);
  EXPECT_NE(s[1].find("m=audio 50000 UDP/TLS/RTP/SAVPF 111\r\n"), std::string::npos);
  EXPECT_NE(s[1].find("a=ssrc:3333 cname:kitertc\r\n"), std::string::npos);
  EXPECT_NE(s[2].find("m=application 50000 UDP/DTLS/SCTP webrtc-datachannel\r\n"), std::string::npos);
  EXPECT_NE(s[2].find("a=max-message-size:262144\r\n"), std::string::npos);
  EXPECT_EQ(s[2].find("a=rtcp:"), std::string::npos);
}

TEST(SdpAnswer, SectionVariants) {
  {  // a send-only audio section is declined in place
    Offer offer;
    offer.audio = "m=audio 9 UDP/TLS/RTP/SAVPF 111\na=mid:1\na=sendonly\na=rtpmap:111 opus/48000/2\n";
    mk::rtc::SdpOffer o;
    ASSERT_EQ(parse(offer.str(), &o), 0);
    auto s = sections(answerFor(o));
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[1].substr(0, 41), "m=audio 50000 UDP/TLS/RTP/SAVPF 111\r\nc=IN");
    EXPECT_NE(s[1].find("a=inactive\r\na=rtcp-mux\r\na=rtpmap:111 opus/48000/2\r\n"), std::string::npos);
    EXPECT_EQ(s[1].find("a=ssrc"), std::string::npos);
  }
  {  // a second video section is switched off
    Offer offer;
    offer.tail = "m=video 9 UDP/TLS/RTP/SAVPF 96\na=mid:3\na=rtpmap:96 H264/90000\n";
    mk::rtc::SdpOffer o;
    ASSERT_EQ(parse(offer.str(), &o), 0);
    auto s = sections(answerFor(o));
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s[3], "m=video 0 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=mid:3\r\na=inactive\r\n");
  }
  {  // HEVC parameters come back item by item
    Offer offer;
    offer.codecs = "a=rtpmap:100 H265/90000\na=fmtp:100 level-id=93; profile-id=1;;sprop-max-don-diff=2 ;tx-mode=SRST\n";
    mk::rtc::SdpOffer o;
    ASSERT_EQ(parse(offer.str(), &o), 0);
    const std::string a = answerFor(o);
    EXPECT_NE(a.find("a=rtpmap:100 H265/90000\r\n"), std::string::npos);
    EXPECT_NE(a.find("a=fmtp:100 level-id=93;profile-id=1;sprop-max-don-diff=0;tx-mode=SRST\r\n"), std::string::npos);
  }
  {  // without RTX: one payload type and no plain nack
    Offer offer;
    offer.codecs = "a=rtpmap:96 H264/90000\na=rtcp-fb:96 nack\na=rtcp-fb:96 nack pli\na=fmtp:96 packetization-mode=1\n";
    mk::rtc::SdpOffer o;
    ASSERT_EQ(parse(offer.str(), &o), 0);
    const std::string a = answerFor(o);
    EXPECT_NE(a.find("m=video 50000 UDP/TLS/RTP/SAVPF 96\r\n"), std::string::npos);
    EXPECT_NE(a.find("a=rtcp-fb:96 nack pli\r\n"), std::string::npos);
    EXPECT_EQ(a.find("a=rtcp-fb:96 nack\r\n"), std::string::npos);
    EXPECT_EQ(a.find("ssrc-group"), std::string::npos);
  }
  {  // an IPv6 first address
    mk::rtc::SdpOffer o;
    ASSERT_EQ(parse(Offer().str(), &o), 0);
    const std::string a = answerFor(o, {"fd00::2"});
    EXPECT_NE(a.find("c=IN IP6 fd00::2\r\na=rtcp:50000 IN IP6 fd00::2\r\n"), std::string::npos);
  }
  {  // BUNDLE follows the offer's group order
    Offer offer;
    offer.session = "a=group:BUNDLE 2 0 1\n";
    mk::rtc::SdpOffer o;
    ASSERT_EQ(parse(offer.str(), &o), 0);
    EXPECT_NE(answerFor(o).find("a=group:BUNDLE 2 0 1\r\n"), std::string::npos);
    EXPECT_NE(answerFor(o, {"1.2.3.4"}, false, false).find("a=group:BUNDLE 0\r\n"), std::string::npos);
  }
}

TEST(SdpAnswer, FailsRatherThanTruncates) {
  mk::rtc::SdpOffer o;
  ASSERT_EQ(parse(Offer().str(), &o), 0);
  const std::string full = answerFor(o);
  const char* hosts[] = {"192.168.1.2"};
  mk::rtc::AnswerParams p{};
  p.offer = &o;
  p.ice_ufrag = "HOSTUFRG";
  p.ice_pwd = "hostpasswordhostpassword";
  p.fingerprint = "AA:BB";
  p.dtls_server = 1;
  p.video_ssrc = 1111;
  p.rtx_ssrc = 2222;
  p.audio_ssrc = 3333;
  p.audio_wanted = p.data_wanted = 1;
  p.port = 50000;
  p.host_addresses = hosts;
  p.host_address_count = 1;
  std::vector<char> buf(full.size() + 1);
  EXPECT_EQ(mk::rtc::writeSdpAnswer(&p, buf.data(), buf.size()), 0);
  EXPECT_EQ(std::string(buf.data()), full);
  EXPECT_EQ(mk::rtc::writeSdpAnswer(&p, buf.data(), full.size()), -1);
  EXPECT_EQ(mk::rtc::writeSdpAnswer(&p, buf.data(), 255), -1);
  p.host_address_count = 0;
  EXPECT_EQ(mk::rtc::writeSdpAnswer(&p, buf.data(), buf.size()), -1);
}
