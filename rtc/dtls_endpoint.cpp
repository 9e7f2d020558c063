#include "rtc/dtls_endpoint.h"

#include <mbedtls/platform_util.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "rtc/mbedtls_compat.h"
#include "rtc/dtls_random.h"
#include "rtc/big_endian.h"

namespace mk::rtc {

namespace {

constexpr int kNotFragmented = -1000;  // internal: the datagram goes the normal way


}  // namespace

void DtlsSrtpKeys::wipe() { mbedtls_platform_zeroize(this, sizeof *this); }

DtlsEndpoint::DtlsEndpoint() {
  mbedtls_ssl_config_init(&conf_);
  mbedtls_ssl_init(&ssl_);
}

DtlsEndpoint::~DtlsEndpoint() {
  mbedtls_ssl_free(&ssl_);
  mbedtls_ssl_config_free(&conf_);
  mbedtls_platform_zeroize(masterSecret_, sizeof masterSecret_);
  mbedtls_platform_zeroize(randoms_, sizeof randoms_);
}

std::unique_ptr<DtlsEndpoint> DtlsEndpoint::create() { return create(DtlsIdentity::create()); }

std::unique_ptr<DtlsEndpoint> DtlsEndpoint::create(std::unique_ptr<DtlsIdentity> identity) {
  if (!identity) return nullptr;
  std::unique_ptr<DtlsEndpoint> ep(new DtlsEndpoint());
  ep->identity_ = std::move(identity);
  return ep;
}

void DtlsEndpoint::resetSession() {
  if (sslReady_) {
    mbedtls_ssl_free(&ssl_);
    mbedtls_ssl_config_free(&conf_);
    mbedtls_ssl_config_init(&conf_);
    mbedtls_ssl_init(&ssl_);
    sslReady_ = false;
  }
  started_ = done_ = failed_ = closed_ = false;
  exported_ = false;
  mbedtls_platform_zeroize(masterSecret_, sizeof masterSecret_);
  mbedtls_platform_zeroize(randoms_, sizeof randoms_);
  timerStartMs_ = 0;
  timerIntMs_ = timerFinMs_ = 0;
  inWrite_ = inRead_ = 0;
  outWrite_ = outRead_ = 0;
  pendingLength_ = 0;
  if (hello_) {
    hello_->active = hello_->complete = hello_->ready = false;
  }
}

void DtlsEndpoint::fail() {
  failed_ = true;
  exported_ = false;
  mbedtls_platform_zeroize(masterSecret_, sizeof masterSecret_);
  mbedtls_platform_zeroize(randoms_, sizeof randoms_);
}

int DtlsEndpoint::start(bool server, std::string_view expectedPeerFingerprint) {
  if (!server) return -1;
  resetSession();
  expectedFingerprint_.assign(expectedPeerFingerprint.substr(0, kFingerprintTextLength));
  for (char& c : expectedFingerprint_) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  if (mbedtls_ssl_config_defaults(&conf_, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_DATAGRAM,
                                  MBEDTLS_SSL_PRESET_DEFAULT) != 0)
    return -1;
  tls::confTls12Only(&conf_);
  static const int suites[] = {MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256, 0};
  mbedtls_ssl_conf_ciphersuites(&conf_, suites);
  tls::confP256Sha256(&conf_);
  mbedtls_ssl_conf_rng(&conf_, dtlsRandom, nullptr);
  // The browser's certificate is requested and parsed but not chained: the fingerprint is the check.
  mbedtls_ssl_conf_authmode(&conf_, MBEDTLS_SSL_VERIFY_OPTIONAL);
  mbedtls_ssl_conf_handshake_timeout(&conf_, 250, 16000);
  if (mbedtls_ssl_conf_own_cert(&conf_, identity_->certificate(), identity_->key()) != 0) return -1;
  static const mbedtls_ssl_srtp_profile profiles[] = {MBEDTLS_TLS_SRTP_AES128_CM_HMAC_SHA1_80,
                                                      MBEDTLS_TLS_SRTP_UNSET};
  if (mbedtls_ssl_conf_dtls_srtp_protection_profiles(&conf_, profiles) != 0) return -1;
  // No HelloVerifyRequest: the library's default cookie callbacks would refuse every hello.
  mbedtls_ssl_conf_dtls_cookies(&conf_, nullptr, nullptr, nullptr);
  mbedtls_ssl_conf_extended_master_secret(&conf_, MBEDTLS_SSL_EXTENDED_MS_ENABLED);
#if MBEDTLS_VERSION_NUMBER < 0x03000000
  mbedtls_ssl_conf_export_keys_ext_cb(&conf_, exportKeys, this);
#endif
  if (mbedtls_ssl_setup(&ssl_, &conf_) != 0) return -1;
  sslReady_ = true;
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
  mbedtls_ssl_set_export_keys_cb(&ssl_, exportKeys, this);
#endif
  mbedtls_ssl_set_mtu(&ssl_, kMtu);
  mbedtls_ssl_set_bio(&ssl_, this, bioSend, bioRecv, nullptr);
  mbedtls_ssl_set_timer_cb(&ssl_, this, timerSet, timerGet);
  started_ = true;
  return 0;
}

// ---- library callbacks ----

int DtlsEndpoint::bioSend(void* ctx, const unsigned char* buf, size_t len) {
  auto* self = static_cast<DtlsEndpoint*>(ctx);
  if (len > kMaxOutbound) return MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
  if (self->outWrite_ - self->outRead_ >= kOutboundSlots) return MBEDTLS_ERR_SSL_WANT_WRITE;
  OutSlot& slot = self->outbound_[self->outWrite_ % kOutboundSlots];
  std::memcpy(slot.bytes, buf, len);
  slot.length = static_cast<uint16_t>(len);
  ++self->outWrite_;
  return static_cast<int>(len);
}

int DtlsEndpoint::bioRecv(void* ctx, unsigned char* buf, size_t len) {
  auto* self = static_cast<DtlsEndpoint*>(ctx);
  if (self->hello_ && self->hello_->ready) {
    self->hello_->ready = false;
    if (self->hello_->recordLength > len) return MBEDTLS_ERR_SSL_WANT_READ;
    std::memcpy(buf, self->hello_->record.data(), self->hello_->recordLength);
    return static_cast<int>(self->hello_->recordLength);
  }
  if (self->inRead_ == self->inWrite_) return MBEDTLS_ERR_SSL_WANT_READ;
  Slot& slot = self->inbound_[self->inRead_ % kInboundSlots];
  ++self->inRead_;
  // One whole datagram per call; the library's buffer always holds a maximum datagram.
  const size_t n = std::min<size_t>(slot.length, len);
  std::memcpy(buf, slot.bytes, n);
  return static_cast<int>(n);
}

void DtlsEndpoint::timerSet(void* ctx, uint32_t intMs, uint32_t finMs) {
  auto* self = static_cast<DtlsEndpoint*>(ctx);
  self->timerStartMs_ = self->nowMs_;
  self->timerIntMs_ = intMs;
  self->timerFinMs_ = finMs;
}

int DtlsEndpoint::timerGet(void* ctx) {
  auto* self = static_cast<DtlsEndpoint*>(ctx);
  if (self->timerFinMs_ == 0) return -1;
  const uint64_t elapsed = self->nowMs_ >= self->timerStartMs_ ? self->nowMs_ - self->timerStartMs_ : 0;
  if (elapsed >= self->timerFinMs_) return 2;
  if (elapsed >= self->timerIntMs_) return 1;
  return 0;
}

#if MBEDTLS_VERSION_NUMBER >= 0x03000000
void DtlsEndpoint::exportKeys(void* ctx, mbedtls_ssl_key_export_type type, const unsigned char* secret,
                              size_t secretLen, const unsigned char clientRandom[32],
                              const unsigned char serverRandom[32], mbedtls_tls_prf_types prf) {
  auto* self = static_cast<DtlsEndpoint*>(ctx);
  if (type != MBEDTLS_SSL_KEY_EXPORT_TLS12_MASTER_SECRET || secretLen != 48) return;
  std::memcpy(self->masterSecret_, secret, 48);
  std::memcpy(self->randoms_, clientRandom, 32);
  std::memcpy(self->randoms_ + 32, serverRandom, 32);
  self->prfType_ = prf;
  self->exported_ = true;
}
#else
int DtlsEndpoint::exportKeys(void* ctx, const unsigned char* ms, const unsigned char*, size_t, size_t, size_t,
                             const unsigned char clientRandom[32], const unsigned char serverRandom[32],
                             mbedtls_tls_prf_types prf) {
  auto* self = static_cast<DtlsEndpoint*>(ctx);
  std::memcpy(self->masterSecret_, ms, 48);
  std::memcpy(self->randoms_, clientRandom, 32);
  std::memcpy(self->randoms_ + 32, serverRandom, 32);
  self->prfType_ = prf;
  self->exported_ = true;
  return 0;
}
#endif

// ---- input and handshake ----

void DtlsEndpoint::enqueueInbound(std::span<const uint8_t> datagram) {
  if (inWrite_ - inRead_ >= kInboundSlots) ++inRead_;  // full: the oldest goes
  Slot& slot = inbound_[inWrite_ % kInboundSlots];
  std::memcpy(slot.bytes, datagram.data(), datagram.size());
  slot.length = static_cast<uint16_t>(datagram.size());
  ++inWrite_;
}

int DtlsEndpoint::feedClientHelloFragments(std::span<const uint8_t> d, bool& carried, DtlsSrtpKeys& keys) {
  carried = false;
  size_t off = 0;
  while (off + 13 <= d.size()) {
    const uint8_t* rec = d.data() + off;
    const uint32_t recLen = be::read16(rec + 11);
    if (off + 13 + recLen > d.size()) break;
    const size_t next = off + 13 + recLen;
    if (rec[0] != 22 || be::read16(rec + 3) != 0 || recLen < 12) {
      off = next;
      continue;
    }
    size_t p = off + 13;
    while (p + 12 <= next) {
      const uint8_t* hs = d.data() + p;
      const uint32_t total = be::read24(hs + 1);
      const uint16_t mseq = static_cast<uint16_t>(be::read16(hs + 4));
      const uint32_t foff = be::read24(hs + 6);
      const uint32_t flen = be::read24(hs + 9);
      if (hs[0] != 1) {
        p += 12 + size_t(flen);
        continue;
      }
      if (foff == 0 && flen == total) return kNotFragmented;
      carried = true;
      if (total < 1 || total > kMaxHelloLength || size_t(foff) + flen > total || p + 12 + flen > next) return 0;
      if (!hello_) hello_ = std::make_unique<HelloReassembly>();
      HelloReassembly& h = *hello_;
      const uint64_t recSeq = be::read48(rec + 5);
      if (!h.active || h.complete || mseq != h.messageSeq || total != h.total) {
        h.active = true;
        h.complete = false;
        h.ready = false;
        h.messageSeq = mseq;
        h.total = total;
        h.received = 0;
        h.bitmap.fill(0);
        std::memcpy(h.recordHeader, rec, 3);
        h.lowestRecordSeq = recSeq;
      } else if (recSeq < h.lowestRecordSeq) {
        h.lowestRecordSeq = recSeq;
      }
      std::memcpy(h.body.data() + foff, hs + 12, flen);
      for (uint32_t i = foff; i < foff + flen; ++i) {
        const uint8_t bit = uint8_t(1u << (i & 7));
        if (!(h.bitmap[i >> 3] & bit)) {
          h.bitmap[i >> 3] |= bit;
          ++h.received;
        }
      }
      if (h.received == h.total) {
        uint8_t* r = h.record.data();
        std::memcpy(r, h.recordHeader, 3);  // content type and version
        be::write16(r + 3, 0);                    // epoch
        for (int i = 0; i < 6; ++i) r[5 + i] = uint8_t(h.lowestRecordSeq >> (8 * (5 - i)));
        be::write16(r + 11, h.total + 12);
        r[13] = 1;  // ClientHello
        be::write24(r + 14, h.total);
        be::write16(r + 17, h.messageSeq);
        be::write24(r + 19, 0);
        be::write24(r + 22, h.total);
        std::memcpy(r + 25, h.body.data(), h.total);
        h.recordLength = 25 + size_t(h.total);
        h.ready = true;
        h.complete = true;
        return step(keys);
      }
      p += 12 + size_t(flen);
    }
    off = next;
  }
  return carried ? 0 : kNotFragmented;
}

int DtlsEndpoint::handleInput(uint64_t nowMs, std::span<const uint8_t> datagram, DtlsSrtpKeys& keys) {
  nowMs_ = nowMs;
  if (!started_ || failed_) return kDtlsNotStarted;
  if (datagram.empty() || datagram.size() > kMaxDatagram) return kDtlsNothing;
  if (!done_ && datagram.size() > 24) {
    bool carried = false;
    const int rc = feedClientHelloFragments(datagram, carried, keys);
    if (rc != kNotFragmented) return rc;
  }
  enqueueInbound(datagram);
  if (done_) return kDtlsAppData;
  return step(keys);
}

int DtlsEndpoint::handleTimeout(uint64_t nowMs, DtlsSrtpKeys& keys) {
  nowMs_ = nowMs;
  if (!started_ || done_ || failed_) return kDtlsNothing;
  if (timerGet(this) != 2) return kDtlsNothing;
  return step(keys);
}

uint64_t DtlsEndpoint::nextDeadlineMs() const {
  if (!started_ || done_ || failed_ || timerFinMs_ == 0) return kNoDeadline;
  return timerStartMs_ + timerFinMs_;
}

int DtlsEndpoint::step(DtlsSrtpKeys& keys) {
  if (!started_ || failed_) return kDtlsNotStarted;
  if (done_) return kDtlsNothing;
  const int rc = mbedtls_ssl_handshake(&ssl_);
  if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) return kDtlsNothing;
  if (rc != 0) {
    fail();
    return kDtlsHandshakeError;
  }
  return finishHandshake(keys);
}

int DtlsEndpoint::finishHandshake(DtlsSrtpKeys& keys) {
  const mbedtls_x509_crt* peer = mbedtls_ssl_get_peer_cert(&ssl_);
  if (!peer || peer->raw.len == 0) {
    fail();
    return kDtlsNoPeerCertificate;
  }
  if (expectedFingerprint_.empty() ||
      sha256FingerprintText({peer->raw.p, peer->raw.len}) != expectedFingerprint_) {
    fail();
    return kDtlsFingerprintMismatch;
  }
  if (tls::negotiatedSrtpProfile(&ssl_) != MBEDTLS_TLS_SRTP_AES128_CM_HMAC_SHA1_80) {
    fail();
    return kDtlsWrongSrtpProfile;
  }
  if (!exported_) {
    fail();
    return kDtlsNoExportedSecret;
  }
  uint8_t material[60];
  if (mbedtls_ssl_tls_prf(prfType_, masterSecret_, sizeof masterSecret_, "EXTRACTOR-dtls_srtp", randoms_,
                          sizeof randoms_, material, sizeof material) != 0) {
    mbedtls_platform_zeroize(material, sizeof material);
    fail();
    return kDtlsKeyExportFailed;
  }
  keys.profile = kSrtpAes128CmHmacSha1_80;
  std::memcpy(keys.material, material, 60);
  // Server side: outbound = server key + server salt, inbound = client key + client salt.
  std::memcpy(keys.outbound, material + 16, 16);
  std::memcpy(keys.outbound + 16, material + 46, 14);
  std::memcpy(keys.inbound, material, 16);
  std::memcpy(keys.inbound + 16, material + 32, 14);
  mbedtls_platform_zeroize(material, sizeof material);
  mbedtls_platform_zeroize(masterSecret_, sizeof masterSecret_);
  mbedtls_platform_zeroize(randoms_, sizeof randoms_);
  exported_ = false;
  done_ = true;
  return kDtlsConnected;
}

// ---- application data ----

int DtlsEndpoint::read(uint64_t nowMs, uint8_t* buffer, size_t capacity) {
  nowMs_ = nowMs;
  if (!done_ || failed_) return inRead_ == inWrite_ ? 0 : kDtlsReadError;
  const int rc = mbedtls_ssl_read(&ssl_, buffer, capacity);
  if (rc > 0) return rc;
  if (rc == 0 || rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) return 0;
  if (rc == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) return kDtlsReadClosed;
  fail();
  return kDtlsReadError;
}

int DtlsEndpoint::write(uint64_t nowMs, const uint8_t* data, size_t length) {
  nowMs_ = nowMs;
  if (!done_ || failed_ || closed_ || (!data && length)) return -1;
  if (pendingLength_ > 0 && flush(nowMs) != 1) return -1;
  const int maxPayload = mbedtls_ssl_get_max_out_record_payload(&ssl_);
  if (length > kMaxOutbound || maxPayload < 0 || length > static_cast<size_t>(maxPayload)) return -1;
  std::memcpy(pending_, data, length);
  pendingLength_ = length;
  const int rc = mbedtls_ssl_write(&ssl_, pending_, pendingLength_);
  if (rc >= 0) {
    pendingLength_ = 0;
    return static_cast<int>(length);
  }
  if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) return static_cast<int>(length);
  pendingLength_ = 0;
  if (rc != MBEDTLS_ERR_SSL_BAD_INPUT_DATA) fail();
  return -1;
}

int DtlsEndpoint::flush(uint64_t nowMs) {
  nowMs_ = nowMs;
  if (pendingLength_ == 0) return 1;
  if (failed_) {
    pendingLength_ = 0;
    return -1;
  }
  const int rc = mbedtls_ssl_write(&ssl_, pending_, pendingLength_);
  if (rc >= 0) {
    pendingLength_ = 0;
    return 1;
  }
  if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) return 0;
  pendingLength_ = 0;
  fail();
  return -1;
}

int DtlsEndpoint::closeNotify(uint64_t nowMs) {
  nowMs_ = nowMs;
  if (!done_ || failed_ || closed_) return -1;
  closed_ = true;
  const int rc = mbedtls_ssl_close_notify(&ssl_);
  return rc == 0 || rc == MBEDTLS_ERR_SSL_WANT_WRITE ? 0 : -1;
}

// ---- output ----

std::span<const uint8_t> DtlsEndpoint::frontTransmit() const {
  if (outRead_ == outWrite_) return {};
  const OutSlot& slot = outbound_[outRead_ % kOutboundSlots];
  return {slot.bytes, slot.length};
}

void DtlsEndpoint::popTransmit() {
  if (outRead_ != outWrite_) ++outRead_;
}

}  // namespace mk::rtc
