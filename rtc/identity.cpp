#include "rtc/identity.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdio>

#include "rtc/crypto.h"

namespace mk::rtc {

namespace {

class SelfSigned final : public Identity {
 public:
  const char* fingerprint() const override { return fingerprint_; }
  const std::vector<uint8_t>& certificateDer() const override { return cert_; }
  const std::vector<uint8_t>& privateKeyDer() const override { return key_; }
  ~SelfSigned() override {
    if (!key_.empty()) OPENSSL_cleanse(key_.data(), key_.size());
  }

  char fingerprint_[96] = {};
  std::vector<uint8_t> cert_;
  std::vector<uint8_t> key_;
};

template <typename T, void (*Free)(T*)>
struct Owned {
  T* p = nullptr;
  ~Owned() { if (p) Free(p); }
};

}  // namespace

void fingerprintText(const uint8_t* der, size_t length, char out[96]) {
  uint8_t digest[32];
  Sha256::digest(der, length, digest);
  static const char kHex[] = "0123456789ABCDEF";
  for (int i = 0; i < 32; ++i) {
    out[3 * i] = kHex[digest[i] >> 4];
    out[3 * i + 1] = kHex[digest[i] & 15];
    out[3 * i + 2] = i == 31 ? '\0' : ':';
  }
}

std::unique_ptr<Identity> makeIdentity() {
  Owned<EVP_PKEY, EVP_PKEY_free> key{EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")};
  Owned<X509, X509_free> cert{X509_new()};
  if (!key.p || !cert.p) return nullptr;

  uint8_t serialBytes[8];
  if (!randomBytes(serialBytes, sizeof serialBytes)) return nullptr;
  serialBytes[0] = static_cast<uint8_t>((serialBytes[0] & 0x7E) | 0x01);
  Owned<BIGNUM, BN_free> serialBn{BN_bin2bn(serialBytes, sizeof serialBytes, nullptr)};
  Owned<X509_NAME, X509_NAME_free> name{X509_NAME_new()};
  if (!serialBn.p || !name.p) return nullptr;

  static const unsigned char kCommonName[] = "KiteRTC";
  bool ok = X509_set_version(cert.p, 2) == 1 &&
            BN_to_ASN1_INTEGER(serialBn.p, X509_get_serialNumber(cert.p)) != nullptr &&
            X509_NAME_add_entry_by_txt(name.p, "CN", MBSTRING_UTF8, kCommonName, 7, -1, 0) == 1 &&
            X509_set_issuer_name(cert.p, name.p) == 1 && X509_set_subject_name(cert.p, name.p) == 1 &&
            ASN1_TIME_set_string(X509_getm_notBefore(cert.p), "200101000000Z") == 1 &&
            ASN1_TIME_set_string(X509_getm_notAfter(cert.p), "491231235959Z") == 1 &&
            X509_set_pubkey(cert.p, key.p) == 1 && X509_sign(cert.p, key.p, EVP_sha256()) > 0;
  if (!ok) return nullptr;

  auto id = std::make_unique<SelfSigned>();
  int certLength = i2d_X509(cert.p, nullptr);
  int keyLength = i2d_PrivateKey(key.p, nullptr);
  if (certLength <= 0 || keyLength <= 0) return nullptr;
  id->cert_.resize(static_cast<size_t>(certLength));
  id->key_.resize(static_cast<size_t>(keyLength));
  unsigned char* c = id->cert_.data();
  unsigned char* k = id->key_.data();
  if (i2d_X509(cert.p, &c) != certLength || i2d_PrivateKey(key.p, &k) != keyLength) return nullptr;
  fingerprintText(id->cert_.data(), id->cert_.size(), id->fingerprint_);
  return id;
}

}  // namespace mk::rtc
