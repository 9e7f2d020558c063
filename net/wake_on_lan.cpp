/*
 * Builds Wake-on-LAN packets and broadcasts them over UDP. Planning is kept apart from sending:
 * planWakeOnLAN checks the input and picks the targets without opening a socket, and sendWakePlan
 * does the network part. On top, wakeOnLocalLAN picks one cached entry on a shared LAN and hands
 * it to the given sender or, without one, to sendWakeOnLAN.
 */
#include "net/wake_on_lan.h"

#include <algorithm>
#include <cstring>

#include "sys/errors.h"
#include "sys/net/udp_broadcast.h"

namespace mk {

std::optional<std::vector<uint8_t>> magicPacket(std::string_view mac) {
  auto bytes = parseMACBytes(mac);
  if (!bytes) return std::nullopt;
  std::vector<uint8_t> packet(6, 0xFF);
  // 6 + 16 * 6 = 102 bytes, reserved at once so the inserts do not reallocate.
  packet.reserve(102);
  for (int i = 0; i < 16; ++i) packet.insert(packet.end(), bytes->begin(), bytes->end());
  return packet;
}

bool isValidWakeBroadcast(std::string_view broadcast, const std::vector<LANInterface>& local) {
  if (!isUsableBroadcastIPv4(broadcast)) return false;
  if (broadcast == "255.255.255.255") return true;
  for (const auto& l : local)
    if (l.broadcast == broadcast) return true;
  return false;
}

WakePlan planWakeOnLAN(const std::string& mac, const std::optional<std::string>& broadcast,
                       const std::vector<LANInterface>& local) {
  auto packet = magicPacket(mac);
  if (!packet) throw PlatformError("Invalid MAC address. Expected XX:XX:XX:XX:XX:XX.", 400);
  WakePlan plan;
  plan.packet = std::move(*packet);
  auto& targets = plan.targets;
  if (broadcast && !broadcast->empty()) {
    if (!isValidWakeBroadcast(*broadcast, local))
      throw PlatformError("Broadcast address must match a local LAN broadcast address or 255.255.255.255.", 400);
    targets.push_back(*broadcast);
  } else {
    for (const auto& l : local)
      if (std::find(targets.begin(), targets.end(), l.broadcast) == targets.end()) targets.push_back(l.broadcast);
  }
  if (std::find(targets.begin(), targets.end(), "255.255.255.255") == targets.end())
    targets.push_back("255.255.255.255");
  return plan;
}

void sendWakePlan(const WakePlan& plan) {
  sys::UDPBroadcastSocket socket;
  if (socket.failure() == sys::UDPBroadcastSocket::Failure::create)
    throw PlatformError(std::string("Could not create UDP socket: ") + std::strerror(socket.error()), 500);
  if (socket.failure() == sys::UDPBroadcastSocket::Failure::enableBroadcast)
    throw PlatformError(std::string("Could not enable UDP broadcast: ") + std::strerror(socket.error()), 500);

  bool sent = false;
  int lastError = 0;
  for (const auto& t : plan.targets) {
    auto address = parseStrictIPv4(t);
    // A target that does not parse is skipped without setting lastError. If that happens to all of
    // them, the error below falls back to "UDP send failed".
    if (!address) continue;
    // The result is 0 or an error number. A failure does not stop the loop, since another target
    // may still reach the machine.
    int e = socket.sendTo(*address, kWakeOnLANPort, plan.packet.data(), plan.packet.size());
    if (e == 0)
      sent = true;
    else
      lastError = e;
  }
  if (!sent)
    throw PlatformError(std::string("Could not send Wake-on-LAN packet: ") +
                            (lastError ? std::strerror(lastError) : "UDP send failed"),
                        500);
}

void sendWakeOnLAN(const std::string& mac, const std::optional<std::string>& broadcast,
                   const std::optional<std::vector<LANInterface>>& local) {
  sendWakePlan(planWakeOnLAN(mac, broadcast, local ? *local : lanInterfaces()));
}

std::optional<LocalWake> wakeOnLocalLAN(const std::vector<LANInterface>& targets,
                                        const std::optional<std::string>& broadcastOverride,
                                        const std::string& label,
                                        const std::optional<std::vector<LANInterface>>& local,
                                        const WakeSender& sender) {
  if (targets.empty()) throw PlatformError("No cached LAN interfaces available for Wake-on-LAN.", 404);
  const bool hasOverride = broadcastOverride && !broadcastOverride->empty();
  // Checked before the entries, so an unusable override fails with 400 even when no entry is on a
  // local LAN.
  if (hasOverride && !isUsableBroadcastIPv4(*broadcastOverride))
    throw PlatformError("Invalid broadcast IPv4 address.", 400);
  const std::vector<LANInterface> interfaces = local ? *local : lanInterfaces();
  for (const auto& entry : targets) {
    // With neither a subnet nor an IP there is nothing to match against the local interfaces.
    if (entry.subnet.empty() && entry.ip.empty()) continue;
    if (!isOnLocalLAN(interfaces, entry.subnet, entry.ip)) continue;
    // The override wins over the entry's own broadcast; when both are missing this stays unset,
    // which asks the sender for every local broadcast.
    std::optional<std::string> broadcast;
    if (hasOverride)
      broadcast = *broadcastOverride;
    else if (!entry.broadcast.empty())
      broadcast = entry.broadcast;
    if (sender)
      sender(entry.mac, broadcast);
    else
      sendWakeOnLAN(entry.mac, broadcast);
    // The first matching entry ends the search. If its sender throws, the error passes to the
    // caller and later entries are not tried.
    return LocalWake{entry.mac, label};
  }
  return std::nullopt;
}

}  // namespace mk
