#pragma once
// Finding this user's other hosts on the tailnet: every node of a desktop operating system is asked over
// HTTPS for its device document, answers are timed, and what the reachable ones report about their LANs is
// kept in the settings file so that a sleeping one can be woken later.
#include <asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "net/desktop_peer.h"
#include "net/peer_http.h"
#include "net/ts_access.h"
#include "net/wol_peer.h"

namespace mk {

struct PeerDiscoveryOptions {
  PeerClient client;
  // Lists the tailnet's nodes (default: fetchTailnetNodes with `tailscale`).
  std::function<asio::awaitable<std::vector<TSAccess::Node>>()> fetchNodes;
  TailscaleCLI tailscale;
};

using PeerProgress = std::function<void(const std::vector<DesktopPeer>&)>;

// The desktop peers of the given nodes (none: the tailnet's, listed now), probed at once, merged with a
// fresh node list, sorted, their wake data stored. Fails only when the first node listing fails. Runs on a
// serial queue of its own; `onProgress` is called there with the sorted online peers found so far.
asio::awaitable<std::vector<DesktopPeer>> findDesktopPeers(std::map<std::string, std::string> recentNames,
                                                           std::optional<std::vector<TSAccess::Node>> nodes,
                                                           std::filesystem::path settingsFile,
                                                           PeerProgress onProgress = {},
                                                           PeerDiscoveryOptions options = {});

// The pieces, for tests and the callers that need one of them.
asio::awaitable<std::optional<DesktopPeer>> probeDesktopPeer(TSAccess::Node node, std::optional<CachedPeerWOL> cached,
                                                             bool streaming,
                                                             std::map<std::string, std::string> recentNames,
                                                             PeerClient client);
std::optional<DesktopPeer> desktopPeerFromDeviceResponse(const PeerReply& reply, const TSAccess::Node& node,
                                                         const std::string& probedURL,
                                                         const std::optional<CachedPeerWOL>& cached, int latencyMs);
std::optional<std::string> routeLabel(const TSAccess::Node& node);
std::optional<DesktopPeer> offlineDesktopPeer(const TSAccess::Node& node, const std::optional<CachedPeerWOL>& cached,
                                              const std::map<std::string, std::string>& recentNames);
std::vector<DesktopPeer> mergeDesktopPeers(const std::vector<DesktopPeer>& peers,
                                           const std::vector<TSAccess::Node>& nodes,
                                           const std::filesystem::path& settingsFile, double now);
// Online first, then by name as a file browser orders names (case-insensitive, digit runs by value, the
// locale's collation); equal peers keep their order.
std::vector<DesktopPeer> sortDesktopPeers(std::vector<DesktopPeer> peers);
int localizedStandardCompare(const std::string& a, const std::string& b);
void persistPeerWakeData(const std::vector<DesktopPeer>& peers, const std::filesystem::path& settingsFile, double now);

}  // namespace mk
