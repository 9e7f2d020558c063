#include "rtc/cert.h"

#include <mbedtls/ecp.h>
#include <mbedtls/x509_crt.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "rtc/mbedtls_compat.h"
#include "rtc/dtls_random.h"

namespace mk::rtc {

std::string sha256FingerprintText(std::span<const uint8_t> der) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der.data(), der.size(), digest);
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(kFingerprintTextLength);
  for (size_t i = 0; i < sizeof digest; ++i) {
    if (i) out.push_back(':');
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

DtlsIdentity::DtlsIdentity() {
  mbedtls_pk_init(&key_);
  mbedtls_x509_crt_init(&cert_);
}

DtlsIdentity::~DtlsIdentity() {
  mbedtls_x509_crt_free(&cert_);
  mbedtls_pk_free(&key_);
}

std::unique_ptr<DtlsIdentity> DtlsIdentity::fromDer(std::span<const uint8_t> certificate,
                                                   std::span<const uint8_t> key) {
  std::unique_ptr<DtlsIdentity> id(new DtlsIdentity());
  if (mbedtls_x509_crt_parse_der(&id->cert_, certificate.data(), certificate.size()) != 0) return nullptr;
  if (tls::pkParseKey(&id->key_, key.data(), key.size(), dtlsRandom, nullptr) != 0) return nullptr;
  id->fingerprint_ = sha256FingerprintText(id->der());
  return id;
}

std::unique_ptr<DtlsIdentity> DtlsIdentity::create() {
  std::unique_ptr<DtlsIdentity> id(new DtlsIdentity());
  if (mbedtls_pk_setup(&id->key_, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY)) != 0) return nullptr;
  if (mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(id->key_), dtlsRandom, nullptr) != 0)
    return nullptr;

  // Positive, odd, never zero.
  unsigned char serial[8];
  if (dtlsRandom(nullptr, serial, sizeof serial) != 0) return nullptr;
  serial[0] = static_cast<unsigned char>((serial[0] & 0x7E) | 0x01);

  mbedtls_x509write_cert crt;
  mbedtls_x509write_crt_init(&crt);
  mbedtls_x509write_crt_set_version(&crt, MBEDTLS_X509_CRT_VERSION_3);
  mbedtls_x509write_crt_set_md_alg(&crt, MBEDTLS_MD_SHA256);
  mbedtls_x509write_crt_set_subject_key(&crt, &id->key_);
  mbedtls_x509write_crt_set_issuer_key(&crt, &id->key_);
  unsigned char der[640];
  int len = -1;
  if (mbedtls_x509write_crt_set_subject_name(&crt, "CN=KiteRTC") == 0 &&
      mbedtls_x509write_crt_set_issuer_name(&crt, "CN=KiteRTC") == 0 &&
      tls::setSerial(&crt, serial, sizeof serial) == 0 &&
      mbedtls_x509write_crt_set_validity(&crt, "20200101000000", "20491231235959") == 0) {
    len = mbedtls_x509write_crt_der(&crt, der, sizeof der, dtlsRandom, nullptr);
  }
  mbedtls_x509write_crt_free(&crt);
  if (len <= 0) return nullptr;
  // The DER is written at the end of the buffer.
  const unsigned char* start = der + sizeof der - static_cast<size_t>(len);
  if (mbedtls_x509_crt_parse_der(&id->cert_, start, static_cast<size_t>(len)) != 0) return nullptr;
  id->fingerprint_ = sha256FingerprintText(id->der());
  return id;
}

}  // namespace mk::rtc
