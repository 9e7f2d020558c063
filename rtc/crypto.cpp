// The low-level digest records are used on purpose: they are plain structs that can be copied, which is what
// lets an HMAC start from its precomputed pads without the per-message allocation that copying a provider
// digest context costs in libcrypto 3.0.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include "rtc/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <cstring>
#include <type_traits>

namespace mk::rtc {

static_assert(sizeof(SHA_CTX) <= 128 && sizeof(SHA256_CTX) <= 128);

bool randomBytes(void* out, size_t length) {
  auto* p = static_cast<unsigned char*>(out);
  while (length > 0) {
    int n = length > 1 << 20 ? 1 << 20 : static_cast<int>(length);
    if (RAND_bytes(p, n) != 1) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

int mbedtlsRandom(void*, unsigned char* out, size_t length) { return randomBytes(out, length) ? 0 : -1; }

bool constantTimeEqual(const void* a, const void* b, size_t length) { return CRYPTO_memcmp(a, b, length) == 0; }

uint32_t crc32(const uint8_t* data, size_t length) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < length; ++i) c = table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// ---- AES

Aes::Aes() : ctx_(EVP_CIPHER_CTX_new()) {}

Aes::~Aes() {
  clear();
  EVP_CIPHER_CTX_free(ctx_);
}

void Aes::clear() {
  if (ctx_) EVP_CIPHER_CTX_reset(ctx_);
  keyed_ = false;
  OPENSSL_cleanse(counters_, sizeof counters_);
  OPENSSL_cleanse(stream_, sizeof stream_);
}

int Aes::setKey(const uint8_t* key, unsigned bits) {
  const EVP_CIPHER* cipher = nullptr;
  switch (bits) {
    case 128: cipher = EVP_aes_128_ecb(); break;
    case 192: cipher = EVP_aes_192_ecb(); break;
    case 256: cipher = EVP_aes_256_ecb(); break;
    default: return kAesInvalidKeyLength;
  }
  if (!key || !ctx_) return kAesInvalidKeyLength;
  EVP_CIPHER_CTX_reset(ctx_);
  keyed_ = false;
  if (EVP_EncryptInit_ex(ctx_, cipher, nullptr, key, nullptr) != 1) return kAesInvalidKeyLength;
  EVP_CIPHER_CTX_set_padding(ctx_, 0);
  keyed_ = true;
  return 0;
}

bool Aes::encryptBlocks(const uint8_t* in, uint8_t* out, size_t length) {
  int outLength = 0;
  return EVP_EncryptUpdate(ctx_, out, &outLength, in, static_cast<int>(length)) == 1 &&
         static_cast<size_t>(outLength) == length;
}

int Aes::cryptEcb(int mode, const uint8_t in[16], uint8_t out[16]) {
  if (mode != kEncrypt || !in || !out || !keyed_) return kAesBadInputData;
  return encryptBlocks(in, out, 16) ? 0 : kAesBadInputData;
}

static inline void incrementCounter(uint8_t c[16]) {
  for (int i = 15; i >= 0; --i)
    if (++c[i] != 0) break;
}

int Aes::cryptCtr(size_t length, size_t* offset, uint8_t counter[16], uint8_t streamBlock[16], const uint8_t* in,
                  uint8_t* out) {
  if (!offset || *offset > 15 || !counter || !streamBlock || (length && (!in || !out)) || !keyed_)
    return kAesBadInputData;
  size_t n = *offset;
  // The rest of the current key-stream block.
  while (n != 0 && length > 0) {
    *out++ = *in++ ^ streamBlock[n];
    n = (n + 1) & 15;
    --length;
  }
  while (length > 0) {
    size_t blocks = (length + 15) / 16;
    if (blocks > kBatch / 16) blocks = kBatch / 16;
    for (size_t b = 0; b < blocks; ++b) {
      std::memcpy(counters_ + 16 * b, counter, 16);
      incrementCounter(counter);
    }
    if (!encryptBlocks(counters_, stream_, blocks * 16)) return kAesBadInputData;
    size_t take = blocks * 16 < length ? blocks * 16 : length;
    for (size_t i = 0; i < take; ++i) out[i] = in[i] ^ stream_[i];
    in += take;
    out += take;
    length -= take;
    if (take % 16 != 0) {
      std::memcpy(streamBlock, stream_ + (take / 16) * 16, 16);
      n = take % 16;
    }
  }
  *offset = n;
  return 0;
}

bool Aes::ctrXor(const uint8_t iv[16], uint8_t* data, size_t length) {
  if (!keyed_) return false;
  alignas(16) uint8_t counter[16];
  std::memcpy(counter, iv, 16);
  while (length > 0) {
    size_t blocks = (length + 15) / 16;
    if (blocks > kBatch / 16) blocks = kBatch / 16;
    for (size_t b = 0; b < blocks; ++b) {
      std::memcpy(counters_ + 16 * b, counter, 16);
      incrementCounter(counter);
    }
    if (!encryptBlocks(counters_, stream_, blocks * 16)) return false;
    size_t take = blocks * 16 < length ? blocks * 16 : length;
    size_t i = 0;
    for (; i + 8 <= take; i += 8) {
      uint64_t a, k;
      std::memcpy(&a, data + i, 8);
      std::memcpy(&k, stream_ + i, 8);
      a ^= k;
      std::memcpy(data + i, &a, 8);
    }
    for (; i < take; ++i) data[i] ^= stream_[i];
    data += take;
    length -= take;
  }
  return true;
}

// ---- SHA

int Sha1::start() { return SHA1_Init(reinterpret_cast<SHA_CTX*>(state_)) == 1 ? 0 : kSha1BadInputData; }
int Sha1::update(const void* data, size_t length) {
  if (length && !data) return kSha1BadInputData;
  return SHA1_Update(reinterpret_cast<SHA_CTX*>(state_), data, length) == 1 ? 0 : kSha1BadInputData;
}
int Sha1::finish(uint8_t out[kSize]) {
  if (!out) return kSha1BadInputData;
  return SHA1_Final(out, reinterpret_cast<SHA_CTX*>(state_)) == 1 ? 0 : kSha1BadInputData;
}

int Sha256::start(bool is224) {
  if (is224) return kSha256BadInputData;
  return SHA256_Init(reinterpret_cast<SHA256_CTX*>(state_)) == 1 ? 0 : kSha256BadInputData;
}
int Sha256::update(const void* data, size_t length) {
  if (length && !data) return kSha256BadInputData;
  return SHA256_Update(reinterpret_cast<SHA256_CTX*>(state_), data, length) == 1 ? 0 : kSha256BadInputData;
}
int Sha256::finish(uint8_t out[kSize]) {
  if (!out) return kSha256BadInputData;
  return SHA256_Final(out, reinterpret_cast<SHA256_CTX*>(state_)) == 1 ? 0 : kSha256BadInputData;
}
void Sha256::digest(const void* data, size_t length, uint8_t out[kSize]) {
  SHA256(static_cast<const unsigned char*>(data), length, out);
}

// ---- HMAC

namespace {
template <typename Ctx, size_t Block, size_t Out, int (*Init)(Ctx*), int (*Update)(Ctx*, const void*, size_t),
          int (*Final)(unsigned char*, Ctx*)>
struct HmacImpl {
  static void setKey(uint8_t* inner, uint8_t* outer, const uint8_t* key, size_t length) {
    uint8_t block[Block] = {};
    if (length > Block) {
      Ctx c;
      Init(&c);
      Update(&c, key, length);
      Final(block, &c);
      OPENSSL_cleanse(&c, sizeof c);
    } else if (length) {
      std::memcpy(block, key, length);
    }
    uint8_t pad[Block];
    for (size_t i = 0; i < Block; ++i) pad[i] = block[i] ^ 0x36;
    Init(reinterpret_cast<Ctx*>(inner));
    Update(reinterpret_cast<Ctx*>(inner), pad, Block);
    for (size_t i = 0; i < Block; ++i) pad[i] = block[i] ^ 0x5c;
    Init(reinterpret_cast<Ctx*>(outer));
    Update(reinterpret_cast<Ctx*>(outer), pad, Block);
    OPENSSL_cleanse(block, sizeof block);
    OPENSSL_cleanse(pad, sizeof pad);
  }
  static void begin(uint8_t* work, const uint8_t* inner) { std::memcpy(work, inner, sizeof(Ctx)); }
  static void update(uint8_t* work, const void* data, size_t length) {
    Update(reinterpret_cast<Ctx*>(work), data, length);
  }
  static void finish(uint8_t* work, const uint8_t* outer, uint8_t* out) {
    uint8_t innerHash[Out];
    Final(innerHash, reinterpret_cast<Ctx*>(work));
    std::memcpy(work, outer, sizeof(Ctx));
    Update(reinterpret_cast<Ctx*>(work), innerHash, Out);
    Final(out, reinterpret_cast<Ctx*>(work));
  }
};
using Sha1Hmac = HmacImpl<SHA_CTX, 64, 20, SHA1_Init, SHA1_Update, SHA1_Final>;
using Sha256Hmac = HmacImpl<SHA256_CTX, 64, 32, SHA256_Init, SHA256_Update, SHA256_Final>;
}  // namespace

template <HmacHash H>
using HmacFor = std::conditional_t<H == HmacHash::Sha1, Sha1Hmac, Sha256Hmac>;

template <HmacHash H>
void Hmac<H>::setKey(const uint8_t* key, size_t length) {
  HmacFor<H>::setKey(inner_, outer_, key, length);
}
template <HmacHash H>
void Hmac<H>::begin() {
  HmacFor<H>::begin(work_, inner_);
}
template <HmacHash H>
void Hmac<H>::update(const void* data, size_t length) {
  HmacFor<H>::update(work_, data, length);
}
template <HmacHash H>
void Hmac<H>::finish(uint8_t out[kSize]) {
  HmacFor<H>::finish(work_, outer_, out);
}
template <HmacHash H>
void Hmac<H>::compute(const void* data, size_t length, uint8_t out[kSize]) {
  begin();
  update(data, length);
  finish(out);
}
template <HmacHash H>
void Hmac<H>::clear() {
  OPENSSL_cleanse(inner_, sizeof inner_);
  OPENSSL_cleanse(outer_, sizeof outer_);
  OPENSSL_cleanse(work_, sizeof work_);
}

template class Hmac<HmacHash::Sha1>;
template class Hmac<HmacHash::Sha256>;

// ---- P-256

namespace {
EVP_PKEY* publicKeyFromPoint(const uint8_t point[65]) {
  if (!point || point[0] != 0x04) return nullptr;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  if (!bld) return nullptr;
  EVP_PKEY* key = nullptr;
  OSSL_PARAM* params = nullptr;
  if (OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) == 1 &&
      OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point, 65) == 1 &&
      (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    if (ctx && EVP_PKEY_fromdata_init(ctx) == 1) {
      if (EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) key = nullptr;
    }
    EVP_PKEY_CTX_free(ctx);
  }
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  if (key) {
    // Reject points that are not on the curve.
    EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    bool ok = check && EVP_PKEY_public_check(check) == 1;
    EVP_PKEY_CTX_free(check);
    if (!ok) {
      EVP_PKEY_free(key);
      key = nullptr;
    }
  }
  return key;
}
}  // namespace

EcP256::~EcP256() { EVP_PKEY_free(key_); }

int EcP256::checkGroup(int groupId) { return groupId == kGroupSecp256r1 ? 0 : kEcpFeatureUnavailable; }

int EcP256::generate() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!key) return kEcpRandomFailed;
  size_t length = 0;
  uint8_t point[65];
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &length) != 1 ||
      length != 65 || point[0] != 0x04) {
    EVP_PKEY_free(key);
    return kEcpRandomFailed;
  }
  EVP_PKEY_free(key_);
  key_ = key;
  std::memcpy(pub_, point, 65);
  return 0;
}

int EcP256::privateScalar(uint8_t out[32]) const {
  if (!key_ || !out) return kEcpBadInputData;
  BIGNUM* d = nullptr;
  if (EVP_PKEY_get_bn_param(key_, OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1) return kEcpInvalidKey;
  int rc = BN_bn2binpad(d, out, 32) == 32 ? 0 : kEcpInvalidKey;
  BN_clear_free(d);
  return rc;
}

int EcP256::sign(const uint8_t* hash, size_t hashLength, uint8_t* der, size_t capacity, size_t* derLength) const {
  if (!key_) return kEcpInvalidKey;
  if (!hash || !hashLength || !der || !derLength) return kEcpBadInputData;
  if (hashLength > 32) hashLength = 32;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key_, nullptr);
  int rc = kEcpRandomFailed;
  size_t length = capacity;
  if (ctx && EVP_PKEY_sign_init(ctx) == 1) {
    size_t need = 0;
    if (EVP_PKEY_sign(ctx, nullptr, &need, hash, hashLength) == 1 && need > capacity) {
      // A maximal DER signature is 72 bytes; smaller buffers may still hold the actual one.
      uint8_t tmp[80];
      size_t t = sizeof tmp;
      if (EVP_PKEY_sign(ctx, tmp, &t, hash, hashLength) == 1) {
        if (t > capacity) {
          rc = kEcpBufferTooSmall;
        } else {
          std::memcpy(der, tmp, t);
          *derLength = t;
          rc = 0;
        }
      }
    } else if (EVP_PKEY_sign(ctx, der, &length, hash, hashLength) == 1) {
      *derLength = length;
      rc = 0;
    }
  }
  EVP_PKEY_CTX_free(ctx);
  return rc;
}

int EcP256::verify(const uint8_t point[65], const uint8_t* hash, size_t hashLength, const uint8_t* der,
                   size_t derLength) {
  if (!hash || !hashLength || !der || !derLength) return kEcpBadInputData;
  if (hashLength > 32) hashLength = 32;
  EVP_PKEY* key = publicKeyFromPoint(point);
  if (!key) return kEcpVerifyFailed;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  bool ok = ctx && EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_verify(ctx, der, derLength, hash, hashLength) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok ? 0 : kEcpVerifyFailed;
}

int EcP256::ecdh(const uint8_t peerPoint[65], uint8_t secret[32]) const {
  if (!key_) return kEcpInvalidKey;
  if (!peerPoint || !secret) return kEcpBadInputData;
  EVP_PKEY* peer = publicKeyFromPoint(peerPoint);
  if (!peer) return kEcpInvalidKey;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key_, nullptr);
  size_t length = 32;
  bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
            EVP_PKEY_derive(ctx, secret, &length) == 1 && length == 32;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  return ok ? 0 : kEcpInvalidKey;
}

}  // namespace mk::rtc
