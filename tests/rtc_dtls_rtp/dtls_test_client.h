#pragma once
// An in-memory DTLS 1.2 client on mbedTLS for driving the endpoint in virtual time. It offers the SRTP
// profile, presents its own P-256 certificate and derives the exporter output from its side.
#include <mbedtls/ssl.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "rtc/cert.h"

namespace mk::rtc::test {

class DtlsTestClient {
 public:
  explicit DtlsTestClient(bool presentCertificate = true, uint32_t retransmitMinMs = 100);
  ~DtlsTestClient();

  const std::string& fingerprint() const { return identity_->fingerprint(); }
  // Steps the handshake (or reads application data once it is done). Gives the mbedTLS result.
  int step(uint64_t nowMs);
  void deliver(std::span<const uint8_t> datagram) { inbound_.emplace_back(datagram.begin(), datagram.end()); }
  std::vector<std::vector<uint8_t>> takeOutput() { return std::exchange(outbound_, {}); }
  bool done() const { return done_; }
  // 60 bytes of "EXTRACTOR-dtls_srtp" from the client's side; empty before the handshake completes.
  std::vector<uint8_t> exported() const;
  int write(const std::string& text);
  std::vector<std::string> received;
  uint64_t nextDeadlineMs() const { return finMs_ ? startMs_ + finMs_ : UINT64_MAX; }

 private:
  static int send(void* ctx, const unsigned char* buf, size_t len);
  static int recv(void* ctx, unsigned char* buf, size_t len);
  static void setTimer(void* ctx, uint32_t i, uint32_t f);
  static int getTimer(void* ctx);
  static int exportKeys(void* ctx, const unsigned char* ms, const unsigned char*, size_t, size_t, size_t,
                        const unsigned char cr[32], const unsigned char sr[32], mbedtls_tls_prf_types prf);

  std::unique_ptr<DtlsIdentity> identity_;
  mbedtls_ssl_config conf_;
  mbedtls_ssl_context ssl_;
  std::deque<std::vector<uint8_t>> inbound_;
  std::vector<std::vector<uint8_t>> outbound_;
  uint64_t nowMs_ = 0, startMs_ = 0;
  uint32_t intMs_ = 0, finMs_ = 0;
  bool done_ = false;
  unsigned char ms_[48] = {}, randoms_[64] = {};
  mbedtls_tls_prf_types prf_{};
};

// Splits a datagram holding one record with a whole ClientHello into records with one fragment each, cut at
// `cuts` (offsets into the message body, ascending). Record sequence numbers count up from the original's.
std::vector<std::vector<uint8_t>> splitClientHello(std::span<const uint8_t> datagram,
                                                   const std::vector<uint32_t>& cuts);
bool isClientHello(std::span<const uint8_t> datagram);

}  // namespace mk::rtc::test
