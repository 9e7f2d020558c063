#include "host/status_documents.h"

#include <algorithm>
#include <cctype>

#include "host/host_controller.h"
#include "net/wol_peer.h"
#include "sys/platform_description.h"
#include "update/app_updater.h"

namespace mk {

namespace {

// Case-insensitive first, bytes second: close enough to the platform's standard name order for a short
// list of device names.
bool nameLess(const std::string& a, const std::string& b) {
  auto lower = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  std::string la = lower(a), lb = lower(b);
  if (la != lb) return la < lb;
  return a < b;
}

}  // namespace

nlohmann::json lanInterfacesJSON(const std::vector<LANInterface>& interfaces) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& i : interfaces)
    out.push_back({{"mac", i.mac}, {"ip", i.ip}, {"broadcast", i.broadcast}, {"subnet", i.subnet}});
  return out;
}

bool isSameDevice(const HostController& host, const RequestOrigin& origin) {
  if (origin.isLocal) return true;
  if (origin.isDirect) return false;
  if (!origin.clientAddress || !host.access()) return false;
  const auto& own = host.access()->addresses;
  return std::find(own.begin(), own.end(), *origin.clientAddress) != own.end();
}

nlohmann::json wakeablePeers(const std::vector<LANInterface>& local, const HostController& host) {
  nlohmann::json out = nlohmann::json::array();
  if (local.empty()) return out;
  auto cache = loadWOLPeerCache(host.settingsFile());
  if (cache.empty()) return out;
  auto nodes = indexNodesByID(host.access() ? host.access()->peerNodes : std::vector<TSAccess::Node>{});
  std::vector<nlohmann::json> docs;
  for (const auto& [key, peer] : cache)
    if (auto doc = wakeablePeerDocument(peer, nodes, local)) docs.push_back(std::move(*doc));
  std::stable_sort(docs.begin(), docs.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
    return nameLess(a.value("name", ""), b.value("name", ""));
  });
  for (auto& d : docs) out.push_back(std::move(d));
  return out;
}

asio::awaitable<nlohmann::json> statusDocument(HostController& host, RequestOrigin origin) {
  auto self = host.shared_from_this();  // the controller outlives the awaited session list
  nlohmann::json permissions = host.permissionsJSON();
  // One reading of the interface list (getifaddrs and a netlink dump) serves the document's two tables.
  HostController::NetworkInterfaces interfaces = host.networkInterfaces();
  const std::vector<LANInterface>& lan = interfaces.lan;
  MediaService& media = host.media();

  nlohmann::json doc;
  doc["name"] = HostController::hostName();
  doc["platform"] = platform::kStatusPlatform;
  doc["url"] = host.access() ? nlohmann::json(host.access()->url) : nlohmann::json(nullptr);
  doc["sameDevice"] = isSameDevice(host, origin);
  doc["networkError"] = host.networkError() ? nlohmann::json(*host.networkError()) : nlohmann::json(nullptr);
  doc["displayError"] = host.displayError() ? nlohmann::json(*host.displayError()) : nlohmann::json(nullptr);
  doc["screenRecording"] = permissions.value("screen", false);
  doc["accessibility"] = permissions.value("control", false);
  doc["launchAtLogin"] = host.loginItem() && host.loginItem()->status() == sys::LoginItemService::Status::enabled;
  doc["connections"] = media.sessionCount();

  doc["sessions"] = co_await media.sessionList();

  doc["displays"] = host.displaysJSON();
  doc["codecs"] = host.media().supportedVideoCodecs();
  doc["localSettings"] = origin.isLocal;
  doc["update"] = host.updater().statusJSON();
  doc["direct"] = host.directStateJSON(origin.isLocal, interfaces.direct);
  doc["lan"] = lanInterfacesJSON(lan);
  if (!origin.isDirect) {
    auto peers = wakeablePeers(lan, host);
    if (!peers.empty()) doc["wakeablePeers"] = std::move(peers);
  }
  if (auto err = host.media().lastSessionError()) doc["lastSessionError"] = *err;
  co_return doc;
}

nlohmann::json deviceDocument(HostController& host, const RequestOrigin& origin) {
  nlohmann::json doc{{"service", "marrowkite"},
                     {"name", HostController::hostName()},
                     {"deviceType", host.hostDeviceType()},
                     {"viewing", host.media().isViewing(origin.clientAddress)}};
  if (!origin.isDirect)
    doc["lan"] = lanInterfacesJSON(host.localLANInterfaces());
  return doc;
}

nlohmann::json controlStateDocument(HostController& host, const RequestOrigin& origin) {
  return {{"viewing", host.media().isViewing(origin.clientAddress)}};
}

nlohmann::json switchDirectionDocument(HostController& host, const RequestOrigin& origin) {
  host.media().switchDirection(origin.clientAddress);
  return {{"viewing", false}};
}

}  // namespace mk
