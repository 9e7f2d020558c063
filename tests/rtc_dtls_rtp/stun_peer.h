#pragma once
// The browser's side of ICE for engine tests: a controlling binding request with USE-CANDIDATE,
// MESSAGE-INTEGRITY (HMAC-SHA1 keyed with the engine's password) and FINGERPRINT.
#include <cstdint>
#include <string>
#include <vector>

namespace mk::rtc::test {

std::vector<uint8_t> stunBindingRequest(const std::string& engineUfrag, const std::string& peerUfrag,
                                        const std::string& enginePwd, bool useCandidate);
bool isStunSuccess(const uint8_t* data, size_t length);

}  // namespace mk::rtc::test
