#pragma once
// STUN as ICE needs it: binding requests and responses with MESSAGE-INTEGRITY (HMAC-SHA1) or
// MESSAGE-INTEGRITY-SHA256, FINGERPRINT, USERNAME, USE-CANDIDATE, PRIORITY, ICE-CONTROLLED,
// XOR-MAPPED-ADDRESS and ERROR-CODE. Pure functions over byte buffers.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace mk::rtc {

inline constexpr uint32_t kStunMagicCookie = 0x2112A442;
inline constexpr size_t kStunResponseCapacity = 128;
inline constexpr int kStunMaxChecks = 32;

// One outstanding connectivity check.
struct StunCheck {
  uint8_t transaction_id[12];
  sockaddr_storage address;
  socklen_t address_length;  // 0: entry unused
  uint64_t sent_us;          // monotonic µs, 0 when unknown
};

// A ring of outstanding checks; the oldest entry is overwritten.
struct StunChecks {
  StunCheck entries[kStunMaxChecks];
  int write_index;
  int fill;
};

struct StunResult {
  int authenticated_request;
  int use_candidate;
  int success_response;
  int matched_index;  // -1 when none
  int error_code;     // from an error response, else 0
};

// The response length (> 0) for an answered request (written to `response`, 128 bytes); 0 for a handled
// response or a message of another type; -1 malformed (or an error response without a valid ERROR-CODE);
// -2 USERNAME mismatch; -3 integrity missing or wrong; -4 FINGERPRINT missing, wrong, or followed by another
// attribute; -5 a response that matches no outstanding check.
int handleStun(const uint8_t* datagram, size_t length, const sockaddr* source, socklen_t source_length,
                        const char* local_ufrag, const char* local_pwd, const char* remote_ufrag,
                        const char* remote_pwd, const StunChecks* checks, uint8_t* response,
                        StunResult* result);

// A binding request from the controlled side: USERNAME "remote:local", PRIORITY, ICE-CONTROLLED,
// MESSAGE-INTEGRITY keyed with the remote password, FINGERPRINT. Length or -1.
int buildStunRequest(const char* remote_ufrag, const char* local_ufrag, const char* remote_pwd,
                               const uint8_t tie_breaker[8], const uint8_t transaction_id[12], uint8_t* buffer,
                               size_t capacity);

// IPv4 100.64.0.0/10, IPv6 fd7a:115c:a1e0::/48, and IPv4-mapped IPv6 of 100.64.0.0/10.
bool isTailnetAddress(const sockaddr* address);

// Same family, address and port (flow labels and scopes aside).
bool sameAddress(const sockaddr* a, socklen_t aLength, const sockaddr* b, socklen_t bLength);

}  // namespace mk::rtc
