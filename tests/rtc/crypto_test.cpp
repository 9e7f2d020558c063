// Known answers for the crypto back-ends, and the mbedTLS-facing contracts they keep.
#include <gtest/gtest.h>

#include <cstring>

#include "rtc/crypto.h"
#include "rtc/srtp.h"
#include "rtc_test_util.h"

using namespace mk::rtc;
using mk::rtc::test::bytes;
using mk::rtc::test::hex;
using mk::rtc::test::toHex;

TEST(Crc32, CheckValueOfTheStandardString) {
  const std::string s = "123456789";
  EXPECT_EQ(crc32(reinterpret_cast<const uint8_t*>(s.data()), s.size()), 0xCBF43926u);
  EXPECT_EQ(crc32(nullptr, 0), 0u);
}

TEST(Sha, KnownDigestsAndPiecewiseUpdates) {
  struct Case {
    std::string input, sha256, sha1;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    uint8_t out256[32], out1[20];
    Sha256 h;
    ASSERT_EQ(h.start(), 0);
    // Feed in two pieces: the split must not matter.
    ASSERT_EQ(h.update(c.input.data(), c.input.size() / 2), 0);
    ASSERT_EQ(h.update(c.input.data() + c.input.size() / 2, c.input.size() - c.input.size() / 2), 0);
    ASSERT_EQ(h.finish(out256), 0);
    EXPECT_EQ(toHex(out256, 32), c.sha256);
    Sha1 s1;
    ASSERT_EQ(s1.start(), 0);
    ASSERT_EQ(s1.update(c.input.data(), c.input.size()), 0);
    ASSERT_EQ(s1.finish(out1), 0);
    EXPECT_EQ(toHex(out1, 20), c.sha1);
  }
  Sha256 h;
  EXPECT_EQ(h.start(/*is224=*/true), kSha256BadInputData);
}

TEST(Hmac, Rfc2202AndRfc4231Vectors) {
  struct Case {
    std::vector<uint8_t> key, data;
    std::string sha1, sha256;  // empty: vector not part of that RFC
  };
  const std::vector<uint8_t> k20(20, 0x0b), aa20(20, 0xaa), dd50(50, 0xdd), aa80(80, 0xaa), aa131(131, 0xaa);
  const Case cases[] = {
      {k20, bytes("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {bytes("Jefe"), bytes("what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {aa20, dd50, "125d7342b9ac11cd91a39af48aa17b4f63f175d3",
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      // Keys longer than a block are hashed first.
      {aa80, bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "aa4ae5e15272d00e95705637ce8a3b55ed402112", ""},
      {aa80, bytes("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91", ""},
      {aa131, bytes("Test Using Larger Than Block-Size Key - Hash Key First"), "",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {aa131,
       bytes("This is a test using a larger than block-size key and a larger than block-size data. The key needs "
             "to be hashed before being used by the HMAC algorithm."),
       "", "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.data.begin(), c.data.end()));
    if (!c.sha1.empty()) {
      HmacSha1 h;
      h.setKey(c.key.data(), c.key.size());
      uint8_t out[20];
      // Twice with the same key: each message must start from the clean pads.
      for (int round = 0; round < 2; ++round) {
        h.compute(c.data.data(), c.data.size(), out);
        EXPECT_EQ(toHex(out, 20), c.sha1);
      }
    }
    if (!c.sha256.empty()) {
      HmacSha256 h;
      h.setKey(c.key.data(), c.key.size());
      uint8_t out[32];
      h.begin();
      h.update(c.data.data(), 3);
      h.update(c.data.data() + 3, c.data.size() - 3);
      h.finish(out);
      EXPECT_EQ(toHex(out, 32), c.sha256);
    }
  }
}

TEST(Aes, Fips197BlocksAndKeySizes) {
  struct Case {
    std::string key, plain, cipher;
  };
  const Case cases[] = {
      {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
       "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "00112233445566778899aabbccddeeff",
       "8ea2b7ca516745bfeafc49904b496089"},
  };
  for (const Case& c : cases) {
    Aes aes;
    auto key = hex(c.key), plain = hex(c.plain);
    ASSERT_EQ(aes.setKey(key.data(), static_cast<unsigned>(key.size() * 8)), 0);
    uint8_t out[16];
    ASSERT_EQ(aes.cryptEcb(Aes::kEncrypt, plain.data(), out), 0);
    EXPECT_EQ(toHex(out, 16), c.cipher);
  }
  Aes aes;
  const uint8_t key[32] = {};
  uint8_t block[16] = {};
  EXPECT_EQ(aes.setKey(key, 64), kAesInvalidKeyLength);
  EXPECT_EQ(aes.setKey(nullptr, 128), kAesInvalidKeyLength);
  ASSERT_EQ(aes.setKey(key, 128), 0);
  EXPECT_EQ(aes.cryptEcb(0, block, block), kAesBadInputData);  // decryption is not offered
}

TEST(Aes, Sp80038aCounterModeAcrossCallsAndCarry) {
  const auto key = hex("2b7e151628aed2a6abf7158809cf4f3c");
  const auto plain = hex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  const std::string expected =
      "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
      "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee";
  Aes aes;
  ASSERT_EQ(aes.setKey(key.data(), 128), 0);
  // The same 64 bytes in one call and cut into 3 + 20 + 41: the key stream must continue seamlessly
  // (the counter also carries from ...feff to ...ff00 here).
  for (std::vector<size_t> cuts : {std::vector<size_t>{64}, std::vector<size_t>{3, 20, 41}}) {
    auto counter = hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    uint8_t stream[16] = {};
    size_t offset = 0;
    std::vector<uint8_t> out(64);
    size_t pos = 0;
    for (size_t n : cuts) {
      ASSERT_EQ(aes.cryptCtr(n, &offset, counter.data(), stream, plain.data() + pos, out.data() + pos), 0);
      pos += n;
    }
    EXPECT_EQ(toHex(out), expected);
  }
  size_t bad = 16;
  uint8_t counter[16] = {}, stream[16] = {}, buf[4] = {};
  EXPECT_EQ(aes.cryptCtr(4, &bad, counter, stream, buf, buf), kAesBadInputData);
}

TEST(SrtpKeys, Rfc3711KeystreamAndKeyDerivation) {
  // B.2: AES-CM key stream for SSRC 0, index 0.
  const auto sessionKey = hex("2B7E151628AED2A6ABF7158809CF4F3C");
  const auto iv = hex("F0F1F2F3F4F5F6F7F8F9FAFBFCFD0000");
  Aes aes;
  ASSERT_EQ(aes.setKey(sessionKey.data(), 128), 0);
  std::vector<uint8_t> stream(16 * 0xFF02, 0);
  ASSERT_TRUE(aes.ctrXor(iv.data(), stream.data(), stream.size()));
  const std::pair<size_t, std::string> blocks[] = {
      {0x0000, "E03EAD0935C95E80E166B16DD92B4EB4"}, {0x0001, "D23513162B02D0F72A43A2FE4A5F97AB"},
      {0x0002, "41E95B3BB0A2E8DD477901E4FCA894C0"}, {0xFEFF, "EC8CDF7398607CB0F2D21675EA9EA1E4"},
      {0xFF00, "362B7C3C6773516318A077D7FC5073AE"}, {0xFF01, "6A2CC3787889374FBEB4C81B17BA6C44"},
  };
  for (const auto& [index, want] : blocks) {
    SCOPED_TRACE(index);
    EXPECT_EQ(toHex(hex(toHex(stream.data() + 16 * index, 16))), toHex(hex(want)));
  }

  // B.3: session keys from the master key and salt.
  const auto masterKey = hex("E1F97A0D3E018BE0D64FA32C06DE4139");
  const auto masterSalt = hex("0EC675AD498AFEEBB6960B3AABE6");
  uint8_t key[16], salt[14], auth[20];
  ASSERT_TRUE(srtpDeriveKey(masterKey.data(), masterSalt.data(), 0, key, 16));
  ASSERT_TRUE(srtpDeriveKey(masterKey.data(), masterSalt.data(), 1, auth, 20));
  ASSERT_TRUE(srtpDeriveKey(masterKey.data(), masterSalt.data(), 2, salt, 14));
  EXPECT_EQ(toHex(key, 16), toHex(hex("C61E7A93744F39EE10734AFE3FF7A087")));
  EXPECT_EQ(toHex(salt, 14), toHex(hex("30CBBC08863D8C85D49DB34A9AE1")));
  EXPECT_EQ(toHex(auth, 20), toHex(hex("CEBE321F6FF7716B6FD4AB49AF256A156D38BAA4")));
}

TEST(EcP256, SignVerifyEcdhAndTheirRefusals) {
  EXPECT_EQ(EcP256::checkGroup(EcP256::kGroupSecp256r1), 0);
  EXPECT_EQ(EcP256::checkGroup(4), kEcpFeatureUnavailable);  // secp384r1

  EcP256 a, b;
  uint8_t der[80], hash[32], secretA[32], secretB[32];
  size_t derLength = 0;
  EXPECT_EQ(a.sign(hash, 32, der, sizeof der, &derLength), kEcpInvalidKey);  // no key yet
  ASSERT_EQ(a.generate(), 0);
  ASSERT_EQ(b.generate(), 0);
  EXPECT_EQ(a.publicPoint()[0], 0x04);

  Sha256::digest("message", 7, hash);
  ASSERT_EQ(a.sign(hash, 32, der, sizeof der, &derLength), 0);
  EXPECT_EQ(EcP256::verify(a.publicPoint(), hash, 32, der, derLength), 0);
  EXPECT_EQ(EcP256::verify(b.publicPoint(), hash, 32, der, derLength), kEcpVerifyFailed);
  der[derLength - 1] ^= 0x01;
  EXPECT_EQ(EcP256::verify(a.publicPoint(), hash, 32, der, derLength), kEcpVerifyFailed);

  ASSERT_EQ(a.ecdh(b.publicPoint(), secretA), 0);
  ASSERT_EQ(b.ecdh(a.publicPoint(), secretB), 0);
  EXPECT_EQ(toHex(secretA, 32), toHex(secretB, 32));

  uint8_t offCurve[65];
  std::memcpy(offCurve, b.publicPoint(), 65);
  offCurve[64] ^= 0x01;
  EXPECT_EQ(a.ecdh(offCurve, secretA), kEcpInvalidKey);
}

TEST(Random, FillsAndServesTheTlsCallback) {
  uint8_t a[32] = {}, b[32] = {};
  ASSERT_TRUE(randomBytes(a, sizeof a));
  ASSERT_EQ(mbedtlsRandom(nullptr, b, sizeof b), 0);
  EXPECT_NE(toHex(a, 32), toHex(b, 32));
  EXPECT_NE(toHex(a, 32), std::string(64, '0'));
}
