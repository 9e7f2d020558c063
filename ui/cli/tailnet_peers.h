#pragma once
// The command line's peer discovery and Wake-on-LAN on the network layer: each operation runs to its end on
// a loop of the calling thread, since the command line has nothing else to do meanwhile.
#include "ui/cli/peer_services.h"

namespace mk::cli {

class TailnetPeerServices : public PeerServices {
 public:
  std::vector<TSAccess::Node> fetchTailnetNodes() override;
  std::vector<DesktopPeer> findDesktopPeers(const std::filesystem::path& settingsFile) override;
  std::vector<LANInterface> lanTargetsForWake(const std::string& target,
                                              const std::filesystem::path& settingsFile) override;
  std::variant<std::monostate, WakeResult, std::string> wakeFromCommandLine(
      const std::vector<LANInterface>& entries, const std::optional<std::string>& broadcast,
      const std::string& senderName) override;
  void sendWakeOnLAN(const std::string& mac, const std::optional<std::string>& broadcast) override;
};

}  // namespace mk::cli
