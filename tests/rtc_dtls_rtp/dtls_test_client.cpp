/*
 * Runs an mbedTLS client session without a socket or a real clock. The transport callbacks take
 * datagrams from inbound_ and append them to outbound_, and the timer callbacks measure against
 * nowMs_, so nothing moves until the caller delivers datagrams and calls step() with a time.
 * During the handshake exportKeys() saves the secrets from which exported() later derives the
 * keying material. The free functions work on raw record bytes instead and cut one ClientHello
 * into several fragment records.
 */
#include "dtls_test_client.h"

#include <cstring>
#include <stdexcept>

#include "rtc/dtls_random.h"

namespace mk::rtc::test {

// The configuration is filled in before mbedtls_ssl_setup() ties the session to it. `this` is
// registered as the callback context, so the object has to stay at its address.
DtlsTestClient::DtlsTestClient(bool presentCertificate, uint32_t retransmitMinMs) : identity_(DtlsIdentity::create()) {
  if (!identity_) throw std::runtime_error("identity");
  mbedtls_ssl_config_init(&conf_);
  mbedtls_ssl_init(&ssl_);
  if (mbedtls_ssl_config_defaults(&conf_, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_DATAGRAM,
                                  MBEDTLS_SSL_PRESET_DEFAULT) != 0)
    throw std::runtime_error("config");
  mbedtls_ssl_conf_rng(&conf_, dtlsRandom, nullptr);
  // The server's certificate is self-signed, and without this mode the handshake would fail for
  // lack of a trusted CA.
  mbedtls_ssl_conf_authmode(&conf_, MBEDTLS_SSL_VERIFY_NONE);
  mbedtls_ssl_conf_min_version(&conf_, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
  if (presentCertificate) mbedtls_ssl_conf_own_cert(&conf_, identity_->certificate(), identity_->key());
  // mbedTLS keeps the pointer to this list and not a copy, hence static. The UNSET entry marks its
  // end.
  static const mbedtls_ssl_srtp_profile profiles[] = {MBEDTLS_TLS_SRTP_AES128_CM_HMAC_SHA1_80,
                                                      MBEDTLS_TLS_SRTP_UNSET};
  mbedtls_ssl_conf_dtls_srtp_protection_profiles(&conf_, profiles);
  mbedtls_ssl_conf_export_keys_ext_cb(&conf_, exportKeys, this);
  // The retransmission wait doubles from the minimum to the maximum: 100 gives 100, 200, 400, 800,
  // 1600 and 3200 ms.
  mbedtls_ssl_conf_handshake_timeout(&conf_, retransmitMinMs, 32 * retransmitMinMs);
  if (mbedtls_ssl_setup(&ssl_, &conf_) != 0) throw std::runtime_error("setup");
  mbedtls_ssl_set_mtu(&ssl_, 1200);
  mbedtls_ssl_set_bio(&ssl_, this, send, recv, nullptr);
  mbedtls_ssl_set_timer_cb(&ssl_, this, setTimer, getTimer);
}

// The session points into the configuration, so it goes first. identity_, whose certificate and
// key the configuration may refer to, is destroyed after this body.
DtlsTestClient::~DtlsTestClient() {
  mbedtls_ssl_free(&ssl_);
  mbedtls_ssl_config_free(&conf_);
}

int DtlsTestClient::send(void* ctx, const unsigned char* buf, size_t len) {
  static_cast<DtlsTestClient*>(ctx)->outbound_.emplace_back(buf, buf + len);
  return static_cast<int>(len);
}

// WANT_READ on an empty queue makes mbedTLS return to step() instead of blocking. One call
// consumes one datagram, and what doesn't fit in the buffer is lost, as with a UDP socket.
int DtlsTestClient::recv(void* ctx, unsigned char* buf, size_t len) {
  auto* self = static_cast<DtlsTestClient*>(ctx);
  if (self->inbound_.empty()) return MBEDTLS_ERR_SSL_WANT_READ;
  auto d = std::move(self->inbound_.front());
  self->inbound_.pop_front();
  const size_t n = std::min(len, d.size());
  std::memcpy(buf, d.data(), n);
  return static_cast<int>(n);
}

void DtlsTestClient::setTimer(void* ctx, uint32_t i, uint32_t f) {
  auto* self = static_cast<DtlsTestClient*>(ctx);
  self->startMs_ = self->nowMs_;
  self->intMs_ = i;
  self->finMs_ = f;
}

// Gives -1 for a cancelled timer, 0 while running, 1 past the intermediate delay and 2 past the
// final one. Started at 1000 with delays 25 and 100, it gives 1 at 1030 and 2 at 1100.
int DtlsTestClient::getTimer(void* ctx) {
  auto* self = static_cast<DtlsTestClient*>(ctx);
  if (self->finMs_ == 0) return -1;
  const uint64_t e = self->nowMs_ - self->startMs_;
  return e >= self->finMs_ ? 2 : e >= self->intMs_ ? 1 : 0;
}

int DtlsTestClient::exportKeys(void* ctx, const unsigned char* ms, const unsigned char*, size_t, size_t, size_t,
                               const unsigned char cr[32], const unsigned char sr[32],
                               mbedtls_tls_prf_types prf) {
  auto* self = static_cast<DtlsTestClient*>(ctx);
  // The client random goes before the server random, the order in which the TLS exporter takes its
  // seed.
  std::memcpy(self->ms_, ms, 48);
  std::memcpy(self->randoms_, cr, 32);
  std::memcpy(self->randoms_ + 32, sr, 32);
  self->prf_ = prf;
  return 0;
}

int DtlsTestClient::step(uint64_t nowMs) {
  // Set before any mbedTLS call, because getTimer() and setTimer() read it from inside the
  // handshake.
  nowMs_ = nowMs;
  if (!done_) {
    const int rc = mbedtls_ssl_handshake(&ssl_);
    if (rc == 0) done_ = true;
    if (rc != 0) return rc;
  }
  unsigned char buf[2048];
  for (;;) {
    const int rc = mbedtls_ssl_read(&ssl_, buf, sizeof buf);
    if (rc > 0) {
      received.emplace_back(reinterpret_cast<char*>(buf), static_cast<size_t>(rc));
      continue;
    }
    // Running out of input is the normal end and becomes 0. During the handshake, by contrast,
    // WANT_READ is returned as it is.
    return rc == MBEDTLS_ERR_SSL_WANT_READ ? 0 : rc;
  }
}

std::vector<uint8_t> DtlsTestClient::exported() const {
  if (!done_) return {};
  std::vector<uint8_t> out(60);
  if (mbedtls_ssl_tls_prf(prf_, ms_, 48, "EXTRACTOR-dtls_srtp", randoms_, 64, out.data(), 60) != 0) return {};
  return out;
}

int DtlsTestClient::write(const std::string& text) {
  return mbedtls_ssl_write(&ssl_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

// The 25 bytes cover the record and handshake headers; d[13] is the message type.
bool isClientHello(std::span<const uint8_t> d) {
  return d.size() >= 25 && d[0] == 22 && d[3] == 0 && d[4] == 0 && d[13] == 1;
}

// With a total of 200 and a cut at 90 the bounds are 0, 90 and 200, giving lengths 90 and 110. No
// cut may exceed the total, since the lengths are unsigned.
std::vector<std::vector<uint8_t>> splitClientHello(std::span<const uint8_t> d, const std::vector<uint32_t>& cuts) {
  if (!isClientHello(d)) throw std::runtime_error("not a ClientHello");
  const uint8_t* hs = d.data() + 13;
  const uint32_t total = (uint32_t(hs[1]) << 16) | (uint32_t(hs[2]) << 8) | hs[3];
  uint64_t seq = 0;
  for (int i = 0; i < 6; ++i) seq = (seq << 8) | d[5 + i];
  std::vector<uint32_t> bounds{0};
  bounds.insert(bounds.end(), cuts.begin(), cuts.end());
  bounds.push_back(total);
  std::vector<std::vector<uint8_t>> out;
  for (size_t i = 0; i + 1 < bounds.size(); ++i) {
    const uint32_t off = bounds[i], len = bounds[i + 1] - bounds[i];
    std::vector<uint8_t> r(d.begin(), d.begin() + 13);
    // Each piece needs a sequence number of its own, or the receiver's replay check would drop the
    // later ones as duplicates.
    const uint64_t s = seq + i;
    for (int k = 0; k < 6; ++k) r[5 + k] = uint8_t(s >> (8 * (5 - k)));
    // The record length counts the 12-byte handshake header too: a fragment of 90 bytes makes a
    // record length of 102.
    r[11] = uint8_t((len + 12) >> 8);
    r[12] = uint8_t(len + 12);
    r.insert(r.end(), hs, hs + 6);  // type, total length, message sequence
    r.push_back(uint8_t(off >> 16));
    r.push_back(uint8_t(off >> 8));
    r.push_back(uint8_t(off));
    r.push_back(uint8_t(len >> 16));
    r.push_back(uint8_t(len >> 8));
    r.push_back(uint8_t(len));
    r.insert(r.end(), hs + 12 + off, hs + 12 + off + len);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace mk::rtc::test
