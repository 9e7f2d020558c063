// STUN parsing on arbitrary datagrams, as a request, as a response to known checks, and through the ICE agent.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "rtc/ice.h"
#include "rtc/stun.h"

namespace {
bool fixedRandom(void* out, size_t n) {
  std::memset(out, 0x5A, n);
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mk::rtc::SocketAddress from;
  mk::rtc::SocketAddress::fromText((size && (data[0] & 1)) ? "::1" : "127.0.0.1", 5000, true, &from);

  // Checks whose transaction IDs match whatever the input carries, so responses reach integrity checking.
  mk::rtc::StunChecks checks{};
  if (size >= 20) {
    std::memcpy(checks.entries[0].transaction_id, data + 8, 12);
    checks.entries[0].address = from.storage;
    checks.entries[0].address_length = from.length;
    checks.entries[0].sent_us = 1;
    checks.fill = 1;
  }
  uint8_t response[mk::rtc::kStunResponseCapacity];
  mk::rtc::StunResult r;
  mk::rtc::handleStun(data, size, from.sa(), from.length, "evtj", "VOkJxbRl1RmTxUk/WvJxBt", "h6vY",
                      "VOkJxbRl1RmTxUk/WvJxBt", &checks, response, &r);

  static mk::rtc::IceAgent agent(&fixedRandom);
  static bool configured = [] {
    const uint8_t tie[8] = {};
    agent.setLocalCredentials("evtj", "VOkJxbRl1RmTxUk/WvJxBt", tie);
    agent.setRemoteCredentials("h6vY", "VOkJxbRl1RmTxUk/WvJxBt");
    return true;
  }();
  (void)configured;
  static uint64_t now = 1'000'000;
  now += 10'000;
  agent.handleInput(now, data, size, from);
  agent.handleTimeout(now);
  mk::rtc::IceTransmit t;
  while (agent.pollTransmit(&t)) {
  }
  mk::rtc::IceEvent e;
  while (agent.pollEvent(&e)) {
  }
  return 0;
}
