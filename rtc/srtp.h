#pragma once
// SRTP and SRTCP with AES_CM_128_HMAC_SHA1_80 (key derivation rate 0). Outbound protects what the host
// sends; inbound verifies and decrypts the browser's SRTCP. Everything works in place on packet buffers and
// the context is allocated once per session.
#include <cstddef>
#include <cstdint>

namespace mk::rtc {

// Exported keying material: master key (16) followed by master salt (14), one per direction.
struct SrtpKeying {
  uint8_t outbound[30];  // the host's keys
  uint32_t outbound_length;
  uint8_t inbound[30];  // the browser's keys
  uint32_t inbound_length;
};

struct SrtpSession;

// Null when either length is below 30, on allocation failure or when derivation fails.
SrtpSession* srtpCreate(const SrtpKeying* keys);
// Wipes every key and cipher state.
void srtpDestroy(SrtpSession* ctx);

// 0: the packet carries its 10-byte tag (length grew by 10); -1 refused.
int srtpProtect(SrtpSession* ctx, uint8_t* packet, size_t* length, size_t capacity);
// 0: index and tag appended (length grew by 14); -1 refused.
int srtcpProtect(SrtpSession* ctx, uint8_t* packet, size_t* length, size_t capacity);
// 0: verified and decrypted in place (length shrank by 14); -1 refused.
int srtcpUnprotect(SrtpSession* ctx, uint8_t* packet, size_t* length);

// Key derivation with rate 0: the first `n` bytes of the AES-CM key stream under the master key with the
// counter block (master salt with byte 7 XOR label) || 00 00. False when the cipher fails.
bool srtpDeriveKey(const uint8_t masterKey[16], const uint8_t masterSalt[14], uint8_t label, uint8_t* out,
                   size_t n);

}  // namespace mk::rtc
