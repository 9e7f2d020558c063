#include "host/host_controller.h"

#include <unistd.h>

#include <fstream>
#include <algorithm>
#include <cctype>
#include <mutex>

#include "platform/platform_transfer.h"
#include "platform/x11_display_bounds.h"
#include "net/relay_wake.h"
#include "net/wol_peer.h"
#include "sys/platform_description.h"
#include "sys/process.h"
#include "sys/settings_store.h"
#include "sys/errors.h"
#include "sys/log.h"
#include "update/app_updater.h"
#include "sys/text.h"
#include "sys/text_checks.h"

namespace mk {

namespace {


std::string readFirstLine(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  return std::string(trim(line));
}

}  // namespace

std::string deviceTypeFromPowerSupply(const std::filesystem::path& root) {
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(root, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    if (readFirstLine(it->path() / "type") == "Battery") return "laptop";
  }
  return "desktop";
}

std::shared_ptr<HostController> HostController::create(HostControllerOptions options) {
  return std::shared_ptr<HostController>(new HostController(std::move(options)));
}

HostController::HostController(HostControllerOptions options)
    : clock_(options.clock ? options.clock : &Clock::steady()),
      executor_(options.executor),
      updater_(options.updater ? options.updater : &AppUpdater::shared()),
      settingsFile_(options.settingsFile ? *options.settingsFile : settingsFileURL()),
      powerSupplyRoot_(options.powerSupplyRoot ? *options.powerSupplyRoot : "/sys/class/power_supply"),
      displays_(PlatformDisplays::create(settingsFile_,
                                         options.displaySystem ? options.displaySystem : makeX11DisplaySystem(),
                                         *clock_)),
      permissions_(options.permissions ? std::move(options.permissions)
                                       : std::shared_ptr<PermissionProbe>(makeX11PermissionProbe())),
      power_(options.power ? std::move(options.power) : std::shared_ptr<DisplaySleepControl>(makeX11DisplaySleepControl())),
      pasteboard_(std::move(options.pasteboard)),
      temporaryDirectory_(std::move(options.temporaryDirectory)),
      clipboardRequests_(std::move(options.clipboardRequests)),
      tailscale_(std::move(options.tailscale)),
      peers_(std::move(options.peers)),
      wakeSender_(std::move(options.wakeSender)),
      displayBounds_(options.displayBounds ? std::move(options.displayBounds)
                                           : std::make_shared<X11DisplayBounds>()) {
  if (!peers_.clock) peers_.clock = clock_;
  makeDropServices(options);
  bool refused = false;
  directConfig_ = loadDirectConfig(settingsFile_, &refused);
  if (refused) {
    // A hand-edited file asked for a port the listener must never use; keep it closed and say why.
    directError_ = kDirectPortRefusal;
    logLine("Direct Network", kDirectPortRefusal);
  }
  directListener_ = std::move(options.directListener);
  readsInterfaces_ = !options.directInterfaces && !options.lanInterfaces;
  directInterfaces_ = options.directInterfaces ? std::move(options.directInterfaces)
                                               : [] { return directNetworkInterfaces(); };
  lanInterfaces_ = options.lanInterfaces ? std::move(options.lanInterfaces) : [] { return lanInterfaces(); };
  loginItem_ = options.loginItem ? std::move(*options.loginItem) : sys::DesktopShell::platformDefault().loginItem;
}

void HostController::accessObtained(TSAccess access) {
  access_ = std::move(access);
  networkError_.reset();
}

void HostController::accessLost(std::string message) {
  access_.reset();
  networkError_ = std::move(message);
}

std::vector<LANInterface> HostController::localLANInterfaces() const { return lanInterfaces_(); }

HostController::NetworkInterfaces HostController::networkInterfaces() const {
  if (!readsInterfaces_) return {lanInterfaces_(), directInterfaces_()};
  const auto list = sys::readInterfaceAddresses();
  return {lanInterfacesFrom(list), directNetworkInterfacesFrom(list)};
}

HostController::~HostController() = default;

nlohmann::json HostController::permissionsJSON() const {
  return {{"screen", permissions_->screenCapture()}, {"control", permissions_->inputControl()}};
}

void HostController::declareUserActivity() {
  try {
    power_->declareUserActivity();
  } catch (const std::exception& e) {
    logLine("Power", std::string("user activity could not be declared: ") + e.what());
  }
}

// --- media

MediaService& HostController::media() {
  if (!media_) media_ = std::make_unique<NoMediaService>();
  if (!mediaWired_) wireMedia();
  return *media_;
}

void HostController::setMediaService(std::unique_ptr<MediaService> service) {
  media_ = std::move(service);
  mediaWired_ = false;
  wireMedia();
}

void HostController::wireMedia() {
  mediaWired_ = true;
  std::weak_ptr<HostController> weak = weak_from_this();
  media_->onAllSessionsClosed = [weak] {
    if (auto self = weak.lock()) self->restartRestoreTask();
  };
  // The clipboard is watched exactly while a viewer is connected, and what it reports goes to every viewer.
  media_->onSessionCountChanged = [weak](size_t count) {
    if (auto self = weak.lock()) self->transfer().setClipboardWatching(count > 0);
  };
  transfer().setOnClipboardEvent([weak](const std::string& text) {
    if (auto self = weak.lock(); self && self->media_) self->media_->broadcast(text);
  });
  updater_->onStateChanged = [weak](const nlohmann::json& status) {
    if (auto self = weak.lock()) self->sendUpdateStateNotice(status);
  };
}

void HostController::sendUpdateStateNotice(const nlohmann::json& status) {
  if (!media_) return;
  std::string text;
  try {
    text = nlohmann::json{{"type", "host-update-state"}, {"update", status}}.dump();
  } catch (const std::exception&) {
    return;  // a serialisation failure is dropped silently
  }
  media_->broadcast(text);
}

// --- device type and name

std::string HostController::hostDeviceType() const {
  static const std::filesystem::path kDefault = "/sys/class/power_supply";
  if (powerSupplyRoot_ != kDefault) return deviceTypeFromPowerSupply(powerSupplyRoot_);
  static const std::string once = deviceTypeFromPowerSupply(kDefault);
  return once;
}

std::string HostController::hostName() {
  // The user-chosen "pretty" name (hostnamectl) is this platform's localised host name.
  std::ifstream in("/etc/machine-info");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("PRETTY_HOSTNAME=", 0) != 0) continue;
    std::string v = std::string(trim(line.substr(16)));
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    if (!v.empty()) return v;
  }
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) == 0 && buf[0]) return buf;
  return platform::kHostNameFallback;
}

// --- display restore

void HostController::restartRestoreTask() {
  if (restoreTask_.valid()) restoreTask_.cancel();
  std::weak_ptr<HostController> weak = weak_from_this();
  Clock* clock = clock_;
  auto body = [](std::weak_ptr<HostController> weak, Clock* clock) -> asio::awaitable<void> {
    try {
      co_await clock->sleep(std::chrono::seconds(3));
    } catch (const std::system_error&) {
      co_return;  // cancelled: a newer report or a returning viewer took over
    }
    auto self = weak.lock();
    if (!self) co_return;
    if (self->media().sessionCount() > 0) co_return;
    co_await self->displays_->restoreSavedModes();
  };
  restoreTask_ = spawnTask(executor(), body(weak, clock), "display restore");
}

bool HostController::restoreTaskPending() const { return restoreTask_.valid() && !restoreTask_.finished(); }

// --- Direct Network

void HostController::finishDirectUpdate() {
  while (!directWaiters_.empty()) {
    auto next = directWaiters_.front();
    directWaiters_.pop_front();
    if (next->resume(true)) return;  // the turn passes straight to that caller; directUpdating_ stays true
  }
  directUpdating_ = false;
}

asio::awaitable<DirectNetworkConfig> HostController::updateDirect(std::optional<bool> enabled,
                                                                  std::optional<uint16_t> port, bool rotateToken) {
  auto self = shared_from_this();
  if (directUpdating_) {
    auto slot = OnceSlot<bool>::make();
    directWaiters_.push_back(slot);
    co_await slot->wait();
  }
  directUpdating_ = true;
  const DirectNetworkConfig old = directConfig_;

  DirectNetworkConfig next = old;
  next.enabled = enabled.value_or(old.enabled);
  if (port) next.port = *port;
  // The rule holds for every port the listener would open on, also one taken over from the stored file.
  if ((port && !isAllowedDirectPort(*port)) || (next.enabled && !isAllowedDirectPort(next.port))) {
    finishDirectUpdate();
    throw PlatformError(kDirectPortRefusal, 400);
  }
  try {
    if (rotateToken || (next.enabled && old.token.empty())) next.token = generateDirectToken();
  } catch (...) {
    finishDirectUpdate();
    throw;
  }

  const bool hooked = static_cast<bool>(directListener_);
  if (hooked) {
    try {
      co_await directListener_(next);
    } catch (const std::exception& e) {
      directError_ = e.what();
      finishDirectUpdate();
      throw;
    }
  }

  std::exception_ptr writeError;
  std::string writeMessage;
  try {
    modifySettings(settingsFile_, [&](nlohmann::json& settings) { setDirectConfig(settings, next); });
  } catch (const std::exception& e) {
    writeError = std::current_exception();
    writeMessage = e.what();
  }

  if (!writeError) {
    if (!next.enabled || next.token != old.token) media().closeDirectSessions();
    directListening_ = next.enabled;
    directConfig_ = next;
    directError_.reset();
    finishDirectUpdate();
    co_return next;
  }

  if (hooked) {
    try {
      co_await directListener_(old);  // the listener goes back to what the file still says
    } catch (...) {
    }
  }
  directError_ = writeMessage;
  finishDirectUpdate();
  std::rethrow_exception(writeError);
}

bool HostController::isCurrentDirectToken(const std::optional<std::string>& token) const {
  return directConfig_.enabled && token && constantTimeEquals(*token, directConfig_.token);
}

nlohmann::json HostController::directStateJSON(bool includeSecrets) const {
  return directStateJSON(includeSecrets, directInterfaces_());
}

nlohmann::json HostController::directStateJSON(bool includeSecrets,
                                               const std::vector<DirectNetworkInterface>& interfaces) const {
  const DirectNetworkConfig& directConfig = directConfig_;
  const bool secrets = includeSecrets && !directConfig.token.empty();
  nlohmann::json addresses = nlohmann::json::array();
  nlohmann::json urls = nlohmann::json::array();
  for (const auto& i : interfaces) {
    nlohmann::json entry{{"interface", i.name},
                         {"address", i.address},
                         {"label", i.display},
                         {"url", "http://" + i.address + ":" + std::to_string(directConfig.port)}};
    if (secrets) {
      std::string share = directShareURL(i.address, directConfig.port, directConfig.token);
      entry["shareUrl"] = share;
      urls.push_back(share);
    }
    addresses.push_back(std::move(entry));
  }
  nlohmann::json doc{{"enabled", directConfig.enabled},
                     {"listening", directListening_},
                     {"port", directConfig.port},
                     {"addresses", std::move(addresses)}};
  if (directError_) doc["error"] = *directError_;
  if (secrets) {
    doc["token"] = directConfig.token;
    doc["urls"] = std::move(urls);
  }
  return doc;
}

}  // namespace mk

namespace mk {

namespace {

nlohmann::json wakeReply(const std::string& mac, const std::string& via, bool relayed) {
  return {{"ok", true}, {"mac", mac}, {"via", via}, {"relayed", relayed}};
}

}  // namespace

void HostController::sendWakePacket(const std::string& mac, const std::optional<std::string>& broadcast) {
  // The address checks hold whoever sends: a relayed request names its broadcast itself.
  WakePlan plan = planWakeOnLAN(mac, broadcast, lanInterfaces_());
  if (wakeSender_) return wakeSender_(mac, broadcast);
  sendWakePlan(plan);
}

asio::awaitable<std::vector<DesktopPeer>> HostController::discoverWakeRelayPeers() {
  std::optional<std::vector<TSAccess::Node>> nodes;
  if (access_) nodes = access_->peerNodes;
  PeerDiscoveryOptions options;
  options.client = peers_;
  options.tailscale = tailscale_;
  auto op = findDesktopPeers({}, std::move(nodes), settingsFile_, {}, std::move(options));
  co_return co_await std::move(op);
}

asio::awaitable<nlohmann::json> HostController::wakePeer(const std::string& peer) {
  auto self = shared_from_this();
  const std::string label = hostName();
  auto targets = lanTargetsForWake(peer, resolveWakeTarget(peer, settingsFile_));
  if (targets.empty()) {
    auto mac = normalizeMAC(peer);
    if (!mac) throw PlatformError("No cached MAC address found for '" + peer + "'.", 404);
    sendWakePacket(*mac, std::nullopt);
    co_return wakeReply(*mac, label, false);
  }
  const auto local = lanInterfaces_();
  const bool onLocalLAN = std::any_of(targets.begin(), targets.end(), [&](const LANInterface& t) {
    return isOnLocalLAN(local, t.subnet, t.ip);
  });
  std::vector<DesktopPeer> relays;
  if (!onLocalLAN) {
    try {
      auto op = discoverWakeRelayPeers();
      relays = co_await std::move(op);
    } catch (const std::exception&) {
      // No peers to relay through; the wake still tries and says so.
    }
  }
  std::weak_ptr<HostController> weak = self;
  WakeSender sender = [weak](const std::string& mac, const std::optional<std::string>& broadcast) {
    if (auto s = weak.lock()) s->sendWakePacket(mac, broadcast);
  };
  auto op = relayWake(std::move(targets), std::nullopt, std::move(relays), label, local, std::move(sender), {}, peers_);
  WakeResult result = co_await std::move(op);
  co_return wakeReply(result.mac, result.via, result.relayed);
}

asio::awaitable<nlohmann::json> HostController::sendWake(const std::string& mac, std::optional<std::string> broadcast) {
  sendWakePacket(mac, broadcast);
  co_return wakeReply(mac, hostName(), false);
}

}  // namespace mk

namespace mk {

std::optional<uint32_t> HostController::resolveDisplayID(const std::string& identifier) const {
  if (identifier == "main") return displays_->mainDisplayID();
  if (identifier == "virtual") return displays_->virtualDisplayID();
  return displays_->displayWithKey(identifier);
}

nlohmann::json HostController::displaysJSON() const {
  nlohmann::json out = nlohmann::json::array();
  bool virtualListed = false;
  for (const auto& screen : displays_->screens()) {
    auto doc = displays_->displayJSON(screen.id, screen.name.empty() ? std::nullopt : std::optional(screen.name));
    if (!doc) continue;
    virtualListed = virtualListed || doc->value("isVirtual", false);
    out.push_back(std::move(*doc));
  }
  if (auto id = displays_->virtualDisplayID(); id && !virtualListed)
    if (auto doc = displays_->displayJSON(*id, std::nullopt)) out.push_back(std::move(*doc));
  return out;
}

std::optional<ViewerIdentity> identifyViewerFromAccess(const std::optional<std::string>& clientAddress,
                                                       const TSAccess& access) {
  if (access.addresses.empty()) return std::nullopt;
  if (!clientAddress ||
      std::find(access.addresses.begin(), access.addresses.end(), *clientAddress) != access.addresses.end())
    throw PlatformError(platform::ownComputerMessage(), 409);
  for (const auto& node : access.peerNodes) {
    if (std::find(node.addresses.begin(), node.addresses.end(), *clientAddress) == node.addresses.end()) continue;
    ViewerIdentity id;
    for (const auto& a : access.addresses)
      if (a.find(':') == std::string::npos) id.hostAddresses.push_back(a);
    for (const auto& a : access.addresses)
      if (a.find(':') != std::string::npos) id.hostAddresses.push_back(a);
    id.viewer = node;
    return id;
  }
  return std::nullopt;
}

asio::awaitable<ViewerIdentity> HostController::identifyViewerDetached(std::optional<std::string> clientAddress) {
  const TailscaleCLI cli = tailscale_;
  std::function<TSAccess::Link(const ProcessCanceller&)> work = [cli, clientAddress](const ProcessCanceller& c) {
    return TSAccess::identifyViewer(clientAddress, cli, &c);
  };
  auto op = runBlocking<TSAccess::Link>(std::move(work));
  TSAccess::Link link = co_await std::move(op);
  co_return ViewerIdentity{std::move(link.localAddresses), std::move(link.viewer)};
}

}  // namespace mk
