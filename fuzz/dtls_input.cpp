// Datagrams from the network into a fresh DTLS server endpoint before and around the handshake: the
// ClientHello reassembly and the library behind it must take anything without harm.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "rtc/dtls_endpoint.h"

namespace {

// One identity for the whole run: making a key pair per input would only slow the fuzzer down.
std::unique_ptr<mk::rtc::DtlsIdentity> copyOfIdentity() {
  static std::unique_ptr<mk::rtc::DtlsIdentity> base = mk::rtc::DtlsIdentity::create();
  static std::vector<uint8_t> key = [] {
    std::vector<uint8_t> der(512);
    const int n = mbedtls_pk_write_key_der(base->key(), der.data(), der.size());
    return std::vector<uint8_t>(der.end() - n, der.end());
  }();
  return mk::rtc::DtlsIdentity::fromDer(base->der(), key);
}

}  // namespace

// Input: datagrams, each preceded by a 2-byte length; a length of 0 advances the clock by a second.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto ep = mk::rtc::DtlsEndpoint::create(copyOfIdentity());
  if (!ep || ep->start(true, ep->fingerprint()) != 0) return 0;
  mk::rtc::DtlsSrtpKeys keys;
  uint64_t now = 1000;
  size_t off = 0;
  while (off + 2 <= size) {
    const size_t n = (size_t(data[off]) << 8) | data[off + 1];
    off += 2;
    if (n == 0) {
      now += 1000;
      ep->handleTimeout(now, keys);
    } else {
      const size_t take = n < size - off ? n : size - off;
      if (ep->handleInput(now, {data + off, take}, keys) == mk::rtc::kDtlsAppData) {
        uint8_t buf[2048];
        while (ep->read(now, buf, sizeof buf) > 0) {
        }
      }
      off += take;
    }
    while (ep->hasTransmit()) ep->popTransmit();
  }
  return 0;
}
