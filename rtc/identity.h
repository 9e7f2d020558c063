#pragma once
// The engine's DTLS identity: a self-signed P-256 certificate made at engine creation, and the SHA-256
// fingerprint text that the answer carries. The DTLS endpoint takes the certificate and key from here.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace mk::rtc {

class Identity {
 public:
  virtual ~Identity() = default;
  // 32 upper-case hex pairs joined by ":" (95 characters).
  virtual const char* fingerprint() const = 0;
  virtual const std::vector<uint8_t>& certificateDer() const = 0;
  // The private key as a DER ECPrivateKey, for the TLS library.
  virtual const std::vector<uint8_t>& privateKeyDer() const = 0;
};

// Common name "KiteRTC", valid 2020-01-01 00:00:00 to 2049-12-31 23:59:59 UTC, a positive odd 8-byte serial,
// ecdsa-with-SHA256, no extensions. Null on failure.
std::unique_ptr<Identity> makeIdentity();

// SHA-256 fingerprint text of DER bytes; `out` holds at least 96 characters.
void fingerprintText(const uint8_t* der, size_t length, char out[96]);

}  // namespace mk::rtc
