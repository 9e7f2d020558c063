#pragma once
// Another host on the tailnet, as peer discovery finds it.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "net/lan.h"

namespace mk {

struct DesktopPeer {
  std::string id;
  std::string name;
  bool online = false;
  std::optional<int> latencyMs;
  std::optional<std::string> route;  // "direct" or "relay:" + relay name
  bool viewing = false;
  std::optional<std::string> deviceType;
  std::optional<std::string> url;  // base URL of the peer's web client
  std::vector<LANInterface> lan;
  std::optional<std::chrono::system_clock::time_point> lastSeen;
  bool operator==(const DesktopPeer&) const = default;
};

}  // namespace mk
