#pragma once
// A wake that this machine sends itself when it shares a LAN with the target, or asks an online peer on the
// target's LAN to send (POST "api/wake" to that peer).
#include <asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "net/desktop_peer.h"
#include "net/lan.h"
#include "net/peer_discovery.h"
#include "net/peer_http.h"
#include "net/wake_on_lan.h"

namespace mk {

struct WakeResult {
  std::string mac;
  std::string via;  // the device that sent the packet
  bool relayed = false;
  bool operator==(const WakeResult&) const = default;
};

// Asks the peer at `peerURL` to send the packet; gives the name of the device that sent it. PlatformError
// 502 when the peer answered with another status; an unreachable peer fails as well.
using RelayRequest = std::function<asio::awaitable<std::string>(std::string peerURL, std::string mac,
                                                                std::optional<std::string> broadcast)>;

asio::awaitable<std::string> relayWakeRequest(std::string peerURL, std::string mac,
                                              std::optional<std::string> broadcast, PeerClient client = {});

// Local first (wakeOnLocalLAN); otherwise, target entry by target entry, the first online candidate with a LAN
// entry on that entry's LAN and a web-client URL relays it. PlatformError 409 "Not on ..." when nothing
// worked; relay failures are dropped and the next candidate is tried.
asio::awaitable<WakeResult> relayWake(std::vector<LANInterface> targets, std::optional<std::string> broadcastOverride,
                                      std::vector<DesktopPeer> candidates, std::string label,
                                      std::optional<std::vector<LANInterface>> local = std::nullopt,
                                      WakeSender sender = {}, RelayRequest relay = {}, PeerClient client = {});

// The command line's wake, sent as "this computer": from here when a target entry is on one of the local LANs
// (`local`, default: lanInterfaces() read once), otherwise relayed through the hosts a discovery finds now
// (none when it fails).
asio::awaitable<WakeResult> wakeFromCommandLine(std::vector<LANInterface> targets,
                                                std::optional<std::string> broadcastOverride,
                                                std::filesystem::path settingsFile, PeerDiscoveryOptions options = {},
                                                std::optional<std::vector<LANInterface>> local = std::nullopt,
                                                WakeSender sender = {});

}  // namespace mk
