#pragma once
// The engine's DTLS 1.2 server endpoint, on mbedTLS. A pure component: it never reads a clock or a socket.
// The caller hands it datagrams (handleInput) and the time (handleTimeout), drains the datagrams it wants to
// send (frontTransmit/popTransmit), and asks it when it next wants time (nextDeadlineMs).
//
// Results of handleInput/handleTimeout/step: 1 handshake completed (keys filled), 2 application data is
// waiting (call read), 0 nothing to report, negative on failure (the session ends).
#include <mbedtls/ssl.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "rtc/cert.h"

namespace mk::rtc {

constexpr uint16_t kSrtpAes128CmHmacSha1_80 = 0x0001;

// The SRTP keying material of one session: 30-byte master key || master salt for each direction.
struct DtlsSrtpKeys {
  uint16_t profile = 0;
  uint8_t outbound[30] = {};  // what the host protects with (server write key and salt)
  uint8_t inbound[30] = {};   // what the browser protects with (client write key and salt)
  // The raw exporter output: client key 16, server key 16, client salt 14, server salt 14.
  uint8_t material[60] = {};
  void wipe();
};

enum DtlsResult : int {
  kDtlsNothing = 0,
  kDtlsConnected = 1,
  kDtlsAppData = 2,
  kDtlsNotStarted = -1,
  kDtlsHandshakeError = -2,
  kDtlsNoPeerCertificate = -3,
  kDtlsFingerprintMismatch = -4,
  kDtlsWrongSrtpProfile = -5,
  kDtlsNoExportedSecret = -6,
  kDtlsKeyExportFailed = -7,
};
constexpr int kDtlsReadClosed = -10;
constexpr int kDtlsReadError = -11;

class DtlsEndpoint {
 public:
  static constexpr size_t kMaxDatagram = 2048;
  static constexpr size_t kInboundSlots = 32;
  static constexpr size_t kOutboundSlots = 32;
  static constexpr size_t kMaxOutbound = 1500;
  static constexpr size_t kMaxHelloLength = 8192;
  static constexpr uint16_t kMtu = 1200;
  static constexpr uint64_t kNoDeadline = UINT64_MAX;

  // Makes the identity (key pair, certificate, fingerprint); null on failure.
  static std::unique_ptr<DtlsEndpoint> create();
  // With an identity made elsewhere.
  static std::unique_ptr<DtlsEndpoint> create(std::unique_ptr<DtlsIdentity> identity);
  ~DtlsEndpoint();
  DtlsEndpoint(const DtlsEndpoint&) = delete;
  DtlsEndpoint& operator=(const DtlsEndpoint&) = delete;

  const std::string& fingerprint() const { return identity_->fingerprint(); }
  DtlsIdentity& identity() { return *identity_; }

  // Configures the library for one session. The client role is refused (-1). The expected fingerprint is the
  // offer's "AB:CD:..." text; it is upper-cased and compared exactly.
  int start(bool server, std::string_view expectedPeerFingerprint);

  int handleInput(uint64_t nowMs, std::span<const uint8_t> datagram, DtlsSrtpKeys& keys);
  // Steps the handshake when the retransmission timer has expired; 0 otherwise.
  int handleTimeout(uint64_t nowMs, DtlsSrtpKeys& keys);
  int step(DtlsSrtpKeys& keys);
  // When the retransmission timer next wants a handleTimeout, kNoDeadline when it does not.
  uint64_t nextDeadlineMs() const;

  // Application data after the handshake: bytes (> 0), 0 when nothing is waiting, kDtlsReadClosed on
  // close_notify, kDtlsReadError otherwise (the endpoint is then failed).
  int read(uint64_t nowMs, uint8_t* buffer, size_t capacity);
  // Sends one application record: the length, or -1. A record the library could not hand to the output queue
  // yet counts as sent and stays for flush().
  int write(uint64_t nowMs, const uint8_t* data, size_t length);
  // 1 nothing pending or written, 0 still pending, -1 failed.
  int flush(uint64_t nowMs);
  // Our end of the connection: a close_notify alert goes into the datagrams to send, once. 0, or -1 when
  // there is no connection to close (handshake not done, failed, or already closed).
  int closeNotify(uint64_t nowMs);
  bool hasPendingWrite() const { return pendingLength_ > 0; }
  // Datagrams received but not yet consumed by the library.
  bool hasQueuedInput() const { return inRead_ != inWrite_; }

  // Datagrams to send, oldest first. The span is valid until popTransmit().
  bool hasTransmit() const { return outRead_ != outWrite_; }
  std::span<const uint8_t> frontTransmit() const;
  void popTransmit();

  bool started() const { return started_; }
  bool handshakeDone() const { return done_; }
  bool failed() const { return failed_; }

 private:
  DtlsEndpoint();
  void resetSession();
  void fail();
  int feedClientHelloFragments(std::span<const uint8_t> datagram, bool& carriedFragments, DtlsSrtpKeys& keys);
  int finishHandshake(DtlsSrtpKeys& keys);
  void enqueueInbound(std::span<const uint8_t> datagram);

  static int bioSend(void* ctx, const unsigned char* buf, size_t len);
  static int bioRecv(void* ctx, unsigned char* buf, size_t len);
  static void timerSet(void* ctx, uint32_t intMs, uint32_t finMs);
  static int timerGet(void* ctx);
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
  static void exportKeys(void* ctx, mbedtls_ssl_key_export_type type, const unsigned char* secret,
                         size_t secretLen, const unsigned char clientRandom[32],
                         const unsigned char serverRandom[32], mbedtls_tls_prf_types prf);
#else
  static int exportKeys(void* ctx, const unsigned char* ms, const unsigned char* kb, size_t maclen,
                        size_t keylen, size_t ivlen, const unsigned char clientRandom[32],
                        const unsigned char serverRandom[32], mbedtls_tls_prf_types prf);
#endif

  std::unique_ptr<DtlsIdentity> identity_;
  mbedtls_ssl_config conf_;
  mbedtls_ssl_context ssl_;
  bool sslReady_ = false;
  bool started_ = false;
  bool done_ = false;
  bool failed_ = false;
  bool closed_ = false;  // close_notify sent
  std::string expectedFingerprint_;

  uint64_t nowMs_ = 0;
  uint64_t timerStartMs_ = 0;
  uint32_t timerIntMs_ = 0;
  uint32_t timerFinMs_ = 0;  // 0: cancelled

  // ClientHello reassembly: allocated on first need.
  struct HelloReassembly {
    bool active = false;
    bool complete = false;
    uint16_t messageSeq = 0;
    uint32_t total = 0;
    uint8_t recordHeader[3] = {};  // content type and version of the first record
    uint64_t lowestRecordSeq = 0;  // 48-bit
    uint32_t received = 0;
    std::array<uint8_t, kMaxHelloLength> body{};
    std::array<uint8_t, kMaxHelloLength / 8> bitmap{};
    bool ready = false;
    size_t recordLength = 0;
    std::array<uint8_t, kMaxHelloLength + 25> record{};
  };
  std::unique_ptr<HelloReassembly> hello_;

  struct Slot {
    uint16_t length = 0;
    uint8_t bytes[kMaxDatagram];
  };
  std::array<Slot, kInboundSlots> inbound_{};
  uint64_t inWrite_ = 0, inRead_ = 0;
  struct OutSlot {
    uint16_t length = 0;
    uint8_t bytes[kMaxOutbound];
  };
  std::array<OutSlot, kOutboundSlots> outbound_{};
  uint64_t outWrite_ = 0, outRead_ = 0;

  uint8_t pending_[kMaxOutbound] = {};
  size_t pendingLength_ = 0;

  bool exported_ = false;
  mbedtls_tls_prf_types prfType_{};
  uint8_t masterSecret_[48] = {};
  uint8_t randoms_[64] = {};  // client random || server random
};

}  // namespace mk::rtc
