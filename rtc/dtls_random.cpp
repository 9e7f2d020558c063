#include "rtc/dtls_random.h"

#include "rtc/crypto.h"

namespace mk::rtc {

// The engine's one random source (the crypto back-end) behind mbedTLS's RNG callback.
int dtlsRandom(void*, unsigned char* out, size_t len) { return randomBytes(out, len) ? 0 : -1; }

}  // namespace mk::rtc
