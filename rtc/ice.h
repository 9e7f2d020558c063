#pragma once
// The host's ICE agent: host candidates only, controlled role. A pure component: the engine loop hands it
// datagrams and the time (handleInput / handleTimeout) and drains what it wants sent (pollTransmit) and what
// happened (pollEvent); it never reads a clock or a socket. All storage is inside the object.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "rtc/stun.h"

namespace mk::rtc {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&storage); }
  bool empty() const { return length == 0; }
  bool operator==(const SocketAddress& o) const { return sameAddress(sa(), length, o.sa(), o.length); }
  // From an IPv4 or IPv6 text; `dualStack` maps IPv4 to IPv4-mapped IPv6 (the dual-stack socket's form).
  static bool fromText(const char* text, uint16_t port, bool dualStack, SocketAddress* out);
  // Converts to the socket's form: IPv4-mapped IPv6 on the dual-stack socket, plain IPv4 on an IPv4 one.
  bool canonical(bool dualStack, SocketAddress* out) const;
};

struct IceTransmit {
  SocketAddress to;
  size_t length = 0;
  uint8_t data[640];
};

enum class IceEventType {
  kSelected,       // a (new) remote address is selected for everything sent
  kConnected,      // ICE connected became 1
  kRttReset,       // a new address was selected before DTLS connected: forget the RTT
  kRtt,            // a check round trip measured on the selected address (rttMs)
  kDisconnect,     // 403 from the selected address, or consent lapsed
};

struct IceEvent {
  IceEventType type;
  double rttMs = 0;
};

class IceAgent {
 public:
  static constexpr int kMaxCandidates = 16;
  static constexpr uint64_t kCheckIntervalUs = 50'000;
  static constexpr uint64_t kKeepaliveIntervalUs = 5'000'000;
  static constexpr uint64_t kConsentTimeoutUs = 30'000'000;
  using RandomFn = bool (*)(void* out, size_t length);

  explicit IceAgent(RandomFn random = nullptr);

  void setLocalCredentials(const char* ufrag, const char* pwd, const uint8_t tieBreaker[8]);
  void setRemoteCredentials(const char* ufrag, const char* pwd);
  // At most 16; addresses in the socket's form.
  void setRemoteCandidates(const SocketAddress* candidates, int count);
  void setTailnetOnly(bool on) { tailnetOnly_ = on; }
  // The session is connected (DTLS and SRTP up): switches need a successful check, consent is enforced.
  void setConnected(bool on) { connected_ = on; }

  // One STUN datagram (first byte 0..3) from `from`. Gives handleStun's result.
  int handleInput(uint64_t nowUs, const uint8_t* data, size_t length, const SocketAddress& from);
  // Check rounds and consent.
  void handleTimeout(uint64_t nowUs);
  // When handleTimeout next has work.
  uint64_t nextTimeoutUs() const;

  bool pollTransmit(IceTransmit* out);
  bool pollEvent(IceEvent* out);

  // Sends one check to `address` (refused under tailnet-only for other addresses).
  bool sendCheck(uint64_t nowUs, const SocketAddress& address);
  // 0 or -1 (empty address, or not a Tailscale address under tailnet-only).
  int select(const SocketAddress& address);

  bool iceConnected() const { return iceConnected_; }
  bool nominated() const { return nominated_; }
  bool hasPending() const { return pendingActive_; }
  const SocketAddress& selected() const { return selected_; }
  const SocketAddress& pending() const { return pending_; }
  uint64_t lastSeenUs() const { return lastSeenUs_; }
  void touch(uint64_t nowUs) { lastSeenUs_ = nowUs; }

 private:
  void pushEvent(IceEvent e);
  IceTransmit* reserveTransmit();
  bool allowed(const SocketAddress& a) const;
  void checkRound(uint64_t nowUs);

  RandomFn random_;
  char localUfrag_[9] = {};
  char localPwd_[25] = {};
  uint8_t tieBreaker_[8] = {};
  char remoteUfrag_[257] = {};
  char remotePwd_[257] = {};
  SocketAddress candidates_[kMaxCandidates];
  int candidateCount_ = 0;
  bool tailnetOnly_ = false;
  bool connected_ = false;

  SocketAddress selected_;
  SocketAddress pending_;
  bool pendingActive_ = false;
  bool nominated_ = false;
  bool iceConnected_ = false;
  uint64_t lastSeenUs_ = 0;
  uint64_t lastRoundUs_ = 0;
  bool roundDone_ = false;

  StunChecks checks_{};

  static constexpr int kTransmitSlots = 40;
  IceTransmit transmits_[kTransmitSlots];
  int txHead_ = 0, txCount_ = 0;
  static constexpr int kEventSlots = 16;
  IceEvent events_[kEventSlots];
  int evHead_ = 0, evCount_ = 0;
};

}  // namespace mk::rtc
