#pragma once
// The random source of the DTLS endpoint and its certificate: one function, shaped as mbedTLS's RNG callback.
#include <cstddef>
#include <cstdint>

namespace mk::rtc {

// Fills `out` with `len` random bytes from the platform's generator. Returns 0, or nonzero when the generator
// failed (mbedTLS then fails the operation that asked).
int dtlsRandom(void* ctx, unsigned char* out, size_t len);

}  // namespace mk::rtc
