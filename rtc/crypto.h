#pragma once
// The engine's crypto back-ends, on libcrypto. Every context is set up once (key schedules, HMAC pads)
// and used in place afterwards: nothing here allocates per packet. Error codes are mbedTLS's, so that the
// back-ends keep that library's contract where its code calls them.
#include <cstddef>
#include <cstdint>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;
typedef struct evp_pkey_st EVP_PKEY;

namespace mk::rtc {

inline constexpr int kAesInvalidKeyLength = -0x0020;
inline constexpr int kAesBadInputData = -0x0021;
inline constexpr int kSha1BadInputData = -0x0073;
inline constexpr int kSha256BadInputData = -0x0074;
inline constexpr int kEcpBadInputData = -0x4F80;
inline constexpr int kEcpBufferTooSmall = -0x4F00;
inline constexpr int kEcpFeatureUnavailable = -0x4E80;
inline constexpr int kEcpVerifyFailed = -0x4E00;
inline constexpr int kEcpAllocFailed = -0x4D80;
inline constexpr int kEcpRandomFailed = -0x4D00;
inline constexpr int kEcpInvalidKey = -0x4C80;

// Fills `out` from the system's random generator. False only when the generator fails.
bool randomBytes(void* out, size_t length);
// The same source in mbedTLS's f_rng form (0 or -1); `ctx` is unused.
int mbedtlsRandom(void* ctx, unsigned char* out, size_t length);

// Constant-time comparison of two equally long buffers.
bool constantTimeEqual(const void* a, const void* b, size_t length);

// CRC-32 (IEEE, reflected 0xEDB88320, initial and final complement).
uint32_t crc32(const uint8_t* data, size_t length);

// AES in ECB encryption mode on one preallocated cipher context.
class Aes {
 public:
  static constexpr int kEncrypt = 1;
  Aes();
  ~Aes();
  Aes(const Aes&) = delete;
  Aes& operator=(const Aes&) = delete;

  bool valid() const { return ctx_ != nullptr; }
  // 128, 192 or 256 bits; else kAesInvalidKeyLength.
  int setKey(const uint8_t* key, unsigned bits);
  // One block; only kEncrypt is offered.
  int cryptEcb(int mode, const uint8_t in[16], uint8_t out[16]);
  // Counter mode with mbedTLS's contract: `*offset` (0..15) is the used part of `streamBlock`, the counter
  // is a 128-bit big-endian number incremented after each block. A partial last block leaves its key stream
  // and offset for the next call.
  int cryptCtr(size_t length, size_t* offset, uint8_t counter[16], uint8_t streamBlock[16], const uint8_t* in,
               uint8_t* out);
  // XORs the key stream that starts at counter block `iv` into `data` (SRTP's AES-CM, stateless).
  bool ctrXor(const uint8_t iv[16], uint8_t* data, size_t length);
  void clear();

 private:
  bool encryptBlocks(const uint8_t* in, uint8_t* out, size_t length);
  static constexpr size_t kBatch = 1536;
  EVP_CIPHER_CTX* ctx_ = nullptr;
  bool keyed_ = false;
  alignas(16) uint8_t counters_[kBatch];
  alignas(16) uint8_t stream_[kBatch];
};

// Streaming SHA-1 and SHA-256 on plain state records.
class Sha1 {
 public:
  static constexpr size_t kSize = 20;
  int start();
  int update(const void* data, size_t length);
  int finish(uint8_t out[kSize]);

 private:
  alignas(8) uint8_t state_[128];
};

class Sha256 {
 public:
  static constexpr size_t kSize = 32;
  // is224 = true asks for SHA-224, which this back-end does not offer.
  int start(bool is224 = false);
  int update(const void* data, size_t length);
  int finish(uint8_t out[kSize]);
  static void digest(const void* data, size_t length, uint8_t out[kSize]);

 private:
  alignas(8) uint8_t state_[128];
};

// HMAC with the key's inner and outer states computed once; each message starts from copies of them.
enum class HmacHash { Sha1, Sha256 };

template <HmacHash H>
class Hmac {
 public:
  static constexpr size_t kSize = H == HmacHash::Sha1 ? 20 : 32;
  void setKey(const uint8_t* key, size_t length);
  void begin();
  void update(const void* data, size_t length);
  void finish(uint8_t out[kSize]);
  void compute(const void* data, size_t length, uint8_t out[kSize]);
  void clear();

 private:
  alignas(8) uint8_t inner_[128];
  alignas(8) uint8_t outer_[128];
  alignas(8) uint8_t work_[128];
};

extern template class Hmac<HmacHash::Sha1>;
extern template class Hmac<HmacHash::Sha256>;
using HmacSha1 = Hmac<HmacHash::Sha1>;
using HmacSha256 = Hmac<HmacHash::Sha256>;

// A P-256 key pair generated in this process. Only secp256r1 exists.
class EcP256 {
 public:
  static constexpr int kGroupSecp256r1 = 3;  // mbedTLS's group id
  EcP256() = default;
  ~EcP256();
  EcP256(const EcP256&) = delete;
  EcP256& operator=(const EcP256&) = delete;

  static int checkGroup(int groupId);  // 0 or kEcpFeatureUnavailable
  int generate();
  bool hasKey() const { return key_ != nullptr; }
  // Uncompressed point 0x04 || X || Y.
  const uint8_t* publicPoint() const { return pub_; }
  // The private scalar, 32 bytes big-endian (for handing the key to the TLS library).
  int privateScalar(uint8_t out[32]) const;
  // ECDSA over a hash (cut to 32 bytes); writes the DER signature.
  int sign(const uint8_t* hash, size_t hashLength, uint8_t* der, size_t capacity, size_t* derLength) const;
  // Verifies a DER signature against an uncompressed public point.
  static int verify(const uint8_t point[65], const uint8_t* hash, size_t hashLength, const uint8_t* der,
                    size_t derLength);
  // ECDH with the peer's uncompressed point; 32-byte shared secret.
  int ecdh(const uint8_t peerPoint[65], uint8_t secret[32]) const;

 private:
  EVP_PKEY* key_ = nullptr;
  uint8_t pub_[65] = {};
};

}  // namespace mk::rtc
