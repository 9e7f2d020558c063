#include "rtc/dtls_random.h"

#include <openssl/rand.h>

#include <climits>

namespace mk::rtc {

int dtlsRandom(void*, unsigned char* out, size_t len) {
  while (len > 0) {
    const int chunk = len > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(len);
    if (RAND_bytes(out, chunk) != 1) return -1;
    out += chunk;
    len -= static_cast<size_t>(chunk);
  }
  return 0;
}

}  // namespace mk::rtc
