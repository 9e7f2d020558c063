// SRTP and SRTCP checked whole against libsrtp2 as an independent implementation.
#include <gtest/gtest.h>
#include <srtp2/srtp.h>

#include <cstring>
#include <vector>

#include "rtc/srtp.h"
#include "rtc_test_util.h"

using mk::rtc::test::hex;
using mk::rtc::test::toHex;

namespace {

const std::vector<uint8_t> kHostKey = hex("E1F97A0D3E018BE0D64FA32C06DE41390EC675AD498AFEEBB6960B3AABE6");
const std::vector<uint8_t> kBrowserKey = hex("2B7E151628AED2A6ABF7158809CF4F3CF0F1F2F3F4F5F6F7F8F9FAFBFCFD");

struct LibSrtp {
  srtp_t session = nullptr;
  LibSrtp(const std::vector<uint8_t>& key, bool outbound, bool encryptRtcp = true) {
    static const bool initialised = srtp_init() == srtp_err_status_ok;
    EXPECT_TRUE(initialised);
    srtp_policy_t policy;
    std::memset(&policy, 0, sizeof policy);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    if (!encryptRtcp) policy.rtcp.sec_serv = sec_serv_auth;
    policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
    policy.key = const_cast<uint8_t*>(key.data());
    policy.window_size = 128;
    EXPECT_EQ(srtp_create(&session, &policy), srtp_err_status_ok);
  }
  ~LibSrtp() { srtp_dealloc(session); }
  std::vector<uint8_t> protect(std::vector<uint8_t> p) {
    int len = static_cast<int>(p.size());
    p.resize(p.size() + SRTP_MAX_TRAILER_LEN);
    EXPECT_EQ(srtp_protect(session, p.data(), &len), srtp_err_status_ok);
    p.resize(static_cast<size_t>(len));
    return p;
  }
  std::vector<uint8_t> protectRtcp(std::vector<uint8_t> p) {
    int len = static_cast<int>(p.size());
    p.resize(p.size() + SRTP_MAX_TRAILER_LEN + 4);
    EXPECT_EQ(srtp_protect_rtcp(session, p.data(), &len), srtp_err_status_ok);
    p.resize(static_cast<size_t>(len));
    return p;
  }
  srtp_err_status_t unprotect(std::vector<uint8_t>& p) {
    int len = static_cast<int>(p.size());
    srtp_err_status_t rc = srtp_unprotect(session, p.data(), &len);
    if (rc == srtp_err_status_ok) p.resize(static_cast<size_t>(len));
    return rc;
  }
  srtp_err_status_t unprotectRtcp(std::vector<uint8_t>& p) {
    int len = static_cast<int>(p.size());
    srtp_err_status_t rc = srtp_unprotect_rtcp(session, p.data(), &len);
    if (rc == srtp_err_status_ok) p.resize(static_cast<size_t>(len));
    return rc;
  }
};

struct Ours {
  mk::rtc::SrtpSession* ctx = nullptr;
  Ours() {
    mk::rtc::SrtpKeying k{};
    std::memcpy(k.outbound, kHostKey.data(), 30);
    std::memcpy(k.inbound, kBrowserKey.data(), 30);
    k.outbound_length = k.inbound_length = 30;
    ctx = mk::rtc::srtpCreate(&k);
    EXPECT_NE(ctx, nullptr);
  }
  ~Ours() { mk::rtc::srtpDestroy(ctx); }
  int protect(std::vector<uint8_t>& p) {
    size_t len = p.size();
    p.resize(len + 10);
    int rc = mk::rtc::srtpProtect(ctx, p.data(), &len, p.size());
    p.resize(len);  // unchanged on refusal
    return rc;
  }
  int protectRtcp(std::vector<uint8_t>& p) {
    size_t len = p.size();
    p.resize(len + 14);
    int rc = mk::rtc::srtcpProtect(ctx, p.data(), &len, p.size());
    if (rc != 0) p.resize(p.size() - 14);
    return rc;
  }
  int unprotectRtcp(std::vector<uint8_t>& p) {
    size_t len = p.size();
    int rc = mk::rtc::srtcpUnprotect(ctx, p.data(), &len);
    if (rc == 0) p.resize(len);
    return rc;
  }
};

// An RTP packet with `csrc` contributing sources and an optional one-byte header extension.
std::vector<uint8_t> rtp(uint16_t seq, uint32_t ssrc, size_t payload, int csrc = 0, bool extension = false) {
  std::vector<uint8_t> p = {static_cast<uint8_t>(0x80 | (extension ? 0x10 : 0) | csrc), 96,
                            static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), 0x12, 0x34, 0x56, 0x78,
                            static_cast<uint8_t>(ssrc >> 24), static_cast<uint8_t>(ssrc >> 16),
                            static_cast<uint8_t>(ssrc >> 8), static_cast<uint8_t>(ssrc)};
  for (int i = 0; i < csrc; ++i) p.insert(p.end(), {0xC0, 0, 0, static_cast<uint8_t>(i)});
  if (extension) p.insert(p.end(), {0xBE, 0xDE, 0, 2, 0x22, 0, 0x05, 0x31, 0x00, 0x07, 0, 0});
  for (size_t i = 0; i < payload; ++i) p.push_back(static_cast<uint8_t>(i * 7 + seq));
  return p;
}

// A receiver report with one report block.
std::vector<uint8_t> rtcp(uint32_t ssrc, uint8_t fill) {
  std::vector<uint8_t> p = {0x81, 201, 0, 7, static_cast<uint8_t>(ssrc >> 24), static_cast<uint8_t>(ssrc >> 16),
                            static_cast<uint8_t>(ssrc >> 8), static_cast<uint8_t>(ssrc)};
  for (int i = 0; i < 24; ++i) p.push_back(static_cast<uint8_t>(fill + i));
  return p;
}

}  // namespace

TEST(Srtp, PacketsMatchLibsrtpByteForByteAcrossTheRolloverCounterWrap) {
  Ours ours;
  LibSrtp theirs(kHostKey, /*outbound=*/true);
  LibSrtp receiver(kHostKey, /*outbound=*/false);
  struct Case {
    uint16_t seq;
    size_t payload;
    int csrc;
    bool extension;
  };
  // Two interleaved streams; the first wraps from 65,535 to 0 (ROC 0 -> 1) and then sends one late packet.
  const std::vector<std::pair<uint32_t, Case>> packets = {
      {0xCAFEBABE, {65533, 1188, 0, false}}, {0x11223344, {7, 500, 0, true}},
      {0xCAFEBABE, {65534, 100, 2, false}},  {0xCAFEBABE, {65535, 37, 0, true}},
      {0xCAFEBABE, {0, 1200, 0, true}},      {0x11223344, {8, 17, 3, false}},
      {0xCAFEBABE, {2, 64, 0, false}},       {0xCAFEBABE, {1, 0, 1, true}},
  };
  for (const auto& [ssrc, c] : packets) {
    SCOPED_TRACE(testing::Message() << std::hex << ssrc << " seq " << std::dec << c.seq);
    const auto plain = rtp(c.seq, ssrc, c.payload, c.csrc, c.extension);
    auto mine = plain;
    ASSERT_EQ(ours.protect(mine), 0);
    EXPECT_EQ(mine.size(), plain.size() + 10);
    EXPECT_EQ(toHex(mine), toHex(theirs.protect(plain)));
    auto back = mine;
    ASSERT_EQ(receiver.unprotect(back), srtp_err_status_ok);
    EXPECT_EQ(toHex(back), toHex(plain));
  }
}

TEST(Srtp, RefusesReplayAndMalformedPackets) {
  Ours ours;
  auto p = rtp(100, 1, 50);
  auto again = p;
  ASSERT_EQ(ours.protect(p), 0);
  EXPECT_EQ(ours.protect(again), -1);  // same SSRC and sequence number
  auto old = rtp(100 - 64, 1, 10);
  EXPECT_EQ(ours.protect(old), -1);  // behind the window

  std::vector<uint8_t> shortPacket(11, 0x80), wrongVersion = rtp(5, 2, 10);
  wrongVersion[0] = 0x40;
  auto extensionPastEnd = rtp(5, 3, 0, 0, true);
  extensionPastEnd[15] = 40;
  for (auto* bad : {&shortPacket, &wrongVersion, &extensionPastEnd}) EXPECT_EQ(ours.protect(*bad), -1);
  auto fits = rtp(200, 4, 20);
  size_t len = fits.size();
  EXPECT_EQ(mk::rtc::srtpProtect(ours.ctx, fits.data(), &len, len + 9), -1);  // no room for the tag
}

TEST(Srtcp, ProtectMatchesLibsrtpAndLibsrtpReadsIt) {
  Ours ours;
  LibSrtp theirs(kHostKey, true);
  LibSrtp receiver(kHostKey, false);
  // libsrtp2 numbers its first SRTCP packet 1; ours start at 0, so index 0 goes to the receiver only.
  auto zero = rtcp(0xAABBCCDD, 0);
  ASSERT_EQ(ours.protectRtcp(zero), 0);
  EXPECT_EQ(toHex(zero.data() + zero.size() - 14, 4), "80000000");
  ASSERT_EQ(receiver.unprotectRtcp(zero), srtp_err_status_ok);
  for (uint8_t fill : {1, 2, 3}) {
    const auto plain = rtcp(0xAABBCCDD, fill);
    auto mine = plain;
    ASSERT_EQ(ours.protectRtcp(mine), 0);
    EXPECT_EQ(toHex(mine), toHex(theirs.protectRtcp(plain)));
    ASSERT_EQ(receiver.unprotectRtcp(mine), srtp_err_status_ok);
    EXPECT_EQ(toHex(mine), toHex(plain));
  }
}

TEST(Srtcp, UnprotectsLibsrtpPacketsAndRefusesReplaysAndForgeries) {
  Ours ours;
  LibSrtp browser(kBrowserKey, true);
  std::vector<std::vector<uint8_t>> sent;
  for (uint8_t fill = 0; fill < 4; ++fill) sent.push_back(browser.protectRtcp(rtcp(0x01020304, fill)));

  auto p1 = sent[0];
  ASSERT_EQ(ours.unprotectRtcp(p1), 0);
  EXPECT_EQ(toHex(p1), toHex(rtcp(0x01020304, 0)));
  auto replay = sent[0];
  EXPECT_EQ(ours.unprotectRtcp(replay), -1);

  // A flipped tag bit is refused and does not mark the index as seen.
  auto forged = sent[2];
  forged.back() ^= 0x01;
  EXPECT_EQ(ours.unprotectRtcp(forged), -1);
  auto p3 = sent[2];
  ASSERT_EQ(ours.unprotectRtcp(p3), 0);
  // Out of order within the window is fine, once.
  auto p2 = sent[1];
  ASSERT_EQ(ours.unprotectRtcp(p2), 0);
  auto p2again = sent[1];
  EXPECT_EQ(ours.unprotectRtcp(p2again), -1);

  std::vector<uint8_t> tooShort(21, 0x80);
  EXPECT_EQ(ours.unprotectRtcp(tooShort), -1);
}

TEST(Srtcp, AcceptsAuthenticatedUnencryptedPackets) {
  Ours ours;
  LibSrtp browser(kBrowserKey, true, /*encryptRtcp=*/false);
  const auto plain = rtcp(0x05060708, 9);
  auto p = browser.protectRtcp(plain);
  EXPECT_EQ(p[p.size() - 14] & 0x80, 0);  // E flag clear
  ASSERT_EQ(ours.unprotectRtcp(p), 0);
  EXPECT_EQ(toHex(p), toHex(plain));
}

TEST(Srtp, CreationNeedsBothKeys) {
  mk::rtc::SrtpKeying k{};
  k.outbound_length = 30;
  k.inbound_length = 29;
  EXPECT_EQ(mk::rtc::srtpCreate(&k), nullptr);
  EXPECT_EQ(mk::rtc::srtpCreate(nullptr), nullptr);
}
