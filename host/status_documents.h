#pragma once
// The status, device and control-state documents of the host API.
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "net/lan.h"

namespace mk {

class HostController;

// Where a request came from, as the router sees it.
struct RequestOrigin {
  bool isLocal = false;
  bool isDirect = false;
  std::optional<std::string> clientAddress;
};

nlohmann::json lanInterfacesJSON(const std::vector<LANInterface>& interfaces);
bool isSameDevice(const HostController& host, const RequestOrigin& origin);
// Cached peers that sleep on one of this machine's LANs, sorted by name.
nlohmann::json wakeablePeers(const std::vector<LANInterface>& local, const HostController& host);

asio::awaitable<nlohmann::json> statusDocument(HostController& host, RequestOrigin origin);
nlohmann::json deviceDocument(HostController& host, const RequestOrigin& origin);
nlohmann::json controlStateDocument(HostController& host, const RequestOrigin& origin);
// Ends the sessions in which the asking host views this one; answers {"viewing": false}.
nlohmann::json switchDirectionDocument(HostController& host, const RequestOrigin& origin);

}  // namespace mk
