#pragma once
// A scripted browser for an ICE agent in virtual time: its binding requests to the host, its answers to the
// host's checks, and what the agent hands back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "rtc/ice.h"
#include "rtc_test_util.h"

namespace mk::rtc::test {

inline constexpr const char* kHostUfrag = "HOSTUFRG";
inline constexpr const char* kHostPwd = "hostpasswordhostpassword";
inline constexpr const char* kPeerUfrag = "brow";
inline constexpr const char* kPeerPwd = "browserpassword";
inline constexpr uint64_t kMs = 1000;
inline constexpr uint64_t kT0 = 1'000'000'000;

inline SocketAddress addr(const char* text, uint16_t port) {
  SocketAddress a;
  EXPECT_TRUE(SocketAddress::fromText(text, port, false, &a));
  return a;
}

struct IceHarness {
  IceAgent& agent;
  uint8_t nextId = 1;

  // Gives `agent` the harness's credentials and the browser's candidates.
  explicit IceHarness(IceAgent& a, std::vector<SocketAddress> candidates = {}) : agent(a) {
    const uint8_t tie[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    agent.setLocalCredentials(kHostUfrag, kHostPwd, tie);
    agent.setRemoteCredentials(kPeerUfrag, kPeerPwd);
    agent.setRemoteCandidates(candidates.data(), static_cast<int>(candidates.size()));
  }

  std::vector<IceTransmit> sent() {
    std::vector<IceTransmit> out;
    IceTransmit t;
    while (agent.pollTransmit(&t)) out.push_back(t);
    return out;
  }
  std::vector<IceEvent> events() {
    std::vector<IceEvent> out;
    IceEvent e;
    while (agent.pollEvent(&e)) out.push_back(e);
    return out;
  }
  static bool has(const std::vector<IceEvent>& ev, IceEventType type) {
    for (const auto& e : ev)
      if (e.type == type) return true;
    return false;
  }

  // The browser's binding request to the host.
  int request(uint64_t now, const SocketAddress& from, bool useCandidate) {
    Msg m(0x0001, nextId);
    nextId = static_cast<uint8_t>(nextId + 16);
    m.text(0x0006, std::string(kHostUfrag) + ":" + kPeerUfrag);
    if (useCandidate) m.attr(0x0025, {});
    m.integrity(kHostPwd).fingerprint();
    return agent.handleInput(now, m.b.data(), m.b.size(), from);
  }
  // The browser answers one of the host's checks, from `from` (normally the check's destination).
  int answer(uint64_t now, const IceTransmit& check, const SocketAddress& from) {
    uint8_t response[kStunResponseCapacity];
    mk::rtc::StunResult r;
    int n = mk::rtc::handleStun(check.data, check.length, from.sa(), from.length, kPeerUfrag, kPeerPwd, kHostUfrag,
                                "", nullptr, response, &r);
    EXPECT_GT(n, 0) << "the host's check must authenticate at the browser";
    return agent.handleInput(now, response, static_cast<size_t>(n), from);
  }
  int error(uint64_t now, const IceTransmit& check, const SocketAddress& from, int code) {
    Msg m(0x0111);
    std::memcpy(m.b.data() + 8, check.data + 8, 12);
    m.attr(0x0009, {0, 0, static_cast<uint8_t>(code / 100), static_cast<uint8_t>(code % 100)});
    m.integrity(kPeerPwd).fingerprint();
    return agent.handleInput(now, m.b.data(), m.b.size(), from);
  }
};

}  // namespace mk::rtc::test
