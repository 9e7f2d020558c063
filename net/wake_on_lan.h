#pragma once
// The Wake-on-LAN magic packet, its sending as a UDP broadcast to port 9, and the local half of a wake
// request: sending it on the first cached LAN entry of the target that shares a LAN with this machine.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/lan.h"

namespace mk {

inline constexpr uint16_t kWakeOnLANPort = 9;

// 6 bytes 0xFF, then the 6 MAC bytes 16 times: 102 bytes. None when the MAC text is refused.
std::optional<std::vector<uint8_t>> magicPacket(std::string_view mac);

// A non-empty broadcast text must be a usable broadcast that is exactly "255.255.255.255" or the broadcast
// address of one of `local`.
bool isValidWakeBroadcast(std::string_view broadcast, const std::vector<LANInterface>& local);

// What a wake sends and where: the packet, and the given broadcast (checked as above) or, without one, every
// distinct broadcast of `local`, and always 255.255.255.255. PlatformError 400 for a refused MAC or broadcast.
struct WakePlan {
  std::vector<uint8_t> packet;
  std::vector<std::string> targets;
};
WakePlan planWakeOnLAN(const std::string& mac, const std::optional<std::string>& broadcast,
                       const std::vector<LANInterface>& local);
// Sends the plan's packet to UDP port 9 of each target. Succeeds when at least one send went out whole;
// PlatformError 500 otherwise.
void sendWakePlan(const WakePlan& plan);
// planWakeOnLAN with `local` (default: lanInterfaces() read now), then sendWakePlan.
void sendWakeOnLAN(const std::string& mac, const std::optional<std::string>& broadcast,
                   const std::optional<std::vector<LANInterface>>& local = std::nullopt);

// What sends one packet for a local wake: MAC and broadcast (none: every local broadcast).
using WakeSender = std::function<void(const std::string& mac, const std::optional<std::string>& broadcast)>;

struct LocalWake {
  std::string mac;
  std::string via;
};

// Sends through the first target entry that shares a LAN with a local interface; nothing when none does.
// PlatformError 404 without entries, 400 for an unusable broadcast override; the sender's errors pass.
std::optional<LocalWake> wakeOnLocalLAN(const std::vector<LANInterface>& targets,
                                        const std::optional<std::string>& broadcastOverride,
                                        const std::string& label,
                                        const std::optional<std::vector<LANInterface>>& local = std::nullopt,
                                        const WakeSender& sender = {});

}  // namespace mk
