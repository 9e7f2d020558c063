#pragma once
// The DTLS identity of one engine: a P-256 key pair and a self-signed certificate made for the session, and
// the SHA-256 fingerprint text that the SDP answer carries.
#include <mbedtls/pk.h>
#include <mbedtls/x509_crt.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace mk::rtc {

constexpr size_t kFingerprintTextLength = 95;  // 32 upper-case hex pairs joined by ':'

class DtlsIdentity {
 public:
  // Key pair, certificate (CN "KiteRTC", valid 2020-01-01 to 2049-12-31, no extensions) and fingerprint.
  // Null when any step fails.
  static std::unique_ptr<DtlsIdentity> create();
  // An identity made elsewhere (the engine's): certificate DER and ECPrivateKey DER. Null when either fails
  // to parse.
  static std::unique_ptr<DtlsIdentity> fromDer(std::span<const uint8_t> certificate, std::span<const uint8_t> key);
  ~DtlsIdentity();
  DtlsIdentity(const DtlsIdentity&) = delete;
  DtlsIdentity& operator=(const DtlsIdentity&) = delete;

  mbedtls_pk_context* key() { return &key_; }
  mbedtls_x509_crt* certificate() { return &cert_; }
  std::span<const uint8_t> der() const { return {cert_.raw.p, cert_.raw.len}; }
  const std::string& fingerprint() const { return fingerprint_; }

 private:
  DtlsIdentity();
  mbedtls_pk_context key_;
  mbedtls_x509_crt cert_;
  std::string fingerprint_;
};

// "AB:CD:..." over SHA-256 of `der`.
std::string sha256FingerprintText(std::span<const uint8_t> der);

}  // namespace mk::rtc
