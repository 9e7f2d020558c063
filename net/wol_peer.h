#pragma once
// The cached Wake-on-LAN record of a peer (settings key "wolPeers"), and the wakeable-peer documents of the
// status answer built from it.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/desktop_peer.h"
#include "net/lan.h"
#include "net/ts_access.h"

namespace mk {

struct CachedPeerWOL {
  std::string key;  // the member name under "wolPeers": the peer's tailnet node id
  std::string name;
  std::string dns;
  std::optional<std::string> deviceType;
  std::string mac;
  std::string ip;
  std::string broadcast;
  std::string subnet;
  std::vector<LANInterface> lan;
  double updatedAt = 0;
  bool operator==(const CachedPeerWOL&) const = default;

  // Reads a member of "wolPeers"; none without a non-empty name or a usable MAC address.
  static std::optional<CachedPeerWOL> fromDictionary(std::string key, const nlohmann::json& object);
  nlohmann::json dictionary() const;
};

// Reads "wolPeers" from the settings file; never fails (problems give fewer or no entries).
std::map<std::string, CachedPeerWOL> loadWOLPeerCache(const std::filesystem::path& settingsFile);

// Stores the wake data of every peer with LAN entries under "wolPeers" of `settings`, stamped `now` (seconds
// since 1970), replacing that peer's earlier record; other records are kept.
void mergeWolPeers(nlohmann::json& settings, const std::vector<DesktopPeer>& peers, double now);

// The cached record a wake query names: a MAC address matches a record's MAC or one of its LAN entries';
// any other text matches, case-insensitively and in passes over all records, the key, the name, the DNS
// name, the DNS name's first label, and last a name or DNS name that contains it.
std::optional<CachedPeerWOL> resolveWakeTarget(std::string_view query, const std::filesystem::path& settingsFile);
std::optional<CachedPeerWOL> resolveWakeTargetIn(std::string_view query,
                                                 const std::map<std::string, CachedPeerWOL>& cache);

// The LAN entries to wake: for a MAC query only the record's entry with that MAC, else all of them.
std::vector<LANInterface> lanTargetsForWake(std::string_view query, const std::optional<CachedPeerWOL>& record);

std::map<std::string, TSAccess::Node> indexNodesByID(const std::vector<TSAccess::Node>& nodes);

// A document for a cached peer that is not online and shares a LAN with this machine, else none.
std::optional<nlohmann::json> wakeablePeerDocument(const CachedPeerWOL& peer,
                                                   const std::map<std::string, TSAccess::Node>& nodes,
                                                   const std::vector<LANInterface>& local);

// An RFC 3339 date and time with optional fraction and a Z or +hh:mm zone, years from 2000.
std::optional<std::chrono::system_clock::time_point> parseISO8601Timestamp(std::optional<std::string_view> text);

}  // namespace mk
