#pragma once
// What the command line needs of peer discovery and Wake-on-LAN (the network layer's form is
// TailnetPeerServices; tests give their own).
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "net/desktop_peer.h"
#include "net/lan.h"
#include "net/ts_access.h"

namespace mk::cli {

struct WakeResult {
  std::string via;
  std::string mac;
};

class PeerServices {
 public:
  virtual ~PeerServices() = default;
  // The tailnet's nodes; throws with a user-facing message.
  virtual std::vector<TSAccess::Node> fetchTailnetNodes() = 0;
  // The other desktops of the tailnet, storing their wake data in the settings file; throws likewise.
  virtual std::vector<DesktopPeer> findDesktopPeers(const std::filesystem::path& settingsFile) = 0;
  // The cached LAN entries of a peer name, node id or MAC address; none without a cached record.
  virtual std::vector<LANInterface> lanTargetsForWake(const std::string& target,
                                                      const std::filesystem::path& settingsFile) = 0;
  // Wakes a cached peer directly or through a relay: the result, an error text, or neither.
  virtual std::variant<std::monostate, WakeResult, std::string> wakeFromCommandLine(
      const std::vector<LANInterface>& entries, const std::optional<std::string>& broadcast,
      const std::string& senderName) = 0;
  // Sends the magic packet from this machine; throws with a user-facing message.
  virtual void sendWakeOnLAN(const std::string& mac, const std::optional<std::string>& broadcast) = 0;
};

}  // namespace mk::cli
