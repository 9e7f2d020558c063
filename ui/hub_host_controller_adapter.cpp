// The one place where the hub's model meets the host controller.
#include <nlohmann/json.hpp>

#include "host/host_controller.h"
#include "platform/platform_permissions.h"
#include "platform/privileged_daemon_service.h"
#include "sys/platform_description.h"
#include "sys/process.h"
#include "sys/desktop_apps.h"
#include "sys/errors.h"
#include "ui/alerts.h"
#include "ui/hub_host.h"

namespace mk {

namespace {

// Forwards the hub's questions to the controller at the time of the call and caches no answers, so
// two calls in a row may differ. What the controller does not supply comes from the options, with
// defaults filled in either by the constructor or at the point of use.
class HostControllerHubHost final : public HubHost {
 public:
  HostControllerHubHost(std::shared_ptr<HostController> host, HubHostOptions options)
      : host_(std::move(host)), options_(std::move(options)) {
    // The default service is used only when both functions are missing, so a caller's own function
    // is never paired with the systemd unit. If just one is given, the other stays empty:
    // lockScreenAccess() then reports false, or setLockScreenAccess() throws.
    if (!options_.daemonEnabled && !options_.setDaemonEnabled) {
      // Both lambdas share this one service object, and their copies of the pointer keep it alive.
      auto service = std::make_shared<PrivilegedDaemonService>();
      options_.daemonEnabled = [service] { return service->isEnabled(); };
      options_.setDaemonEnabled = [service](bool enabled) { service->setEnabled(enabled); };
    }
    if (!options_.requestPermission)
      options_.requestPermission = [](const std::string& kind) { PlatformPermissions().request(kind); };
  }

  std::string deviceName() override {
    auto name = HostController::hostName();
    return name.empty() ? platform::kHostNameFallback : name;
  }
  std::string deviceType() override { return host_->hostDeviceType(); }

  bool hasTailscaleAccess() override { return host_->access().has_value(); }
  std::optional<std::string> remoteURL() override {
    // The access may be absent at any call, so it is tested before it is dereferenced; the hub
    // sees none rather than an empty link.
    if (!host_->access()) return std::nullopt;
    return host_->access()->url;
  }
  std::optional<std::vector<TSAccess::Node>> peerNodes() override {
    if (!host_->access()) return std::nullopt;
    return host_->access()->peerNodes;
  }
  std::optional<std::string> networkError() override { return host_->networkError(); }
  std::optional<std::string> displayError() override { return host_->displayError(); }

  Permissions permissions() override {
    auto doc = host_->permissionsJSON();
    // A missing key or a value of another type counts as not granted. The order of the tests
    // matters: contains() keeps doc[key] from inserting a null, and is_boolean() keeps get<bool>()
    // from throwing.
    auto flag = [&](const char* key) { return doc.contains(key) && doc[key].is_boolean() && doc[key].get<bool>(); };
    return {flag("screen"), flag("control")};
  }
  void requestPermission(const std::string& kind) override {
    if (options_.requestPermission) options_.requestPermission(kind);
  }
  bool launchAtLogin() override {
    // A host without a login item service reads as off here, while setLaunchAtLogin() throws for
    // it.
    return host_->loginItem() && host_->loginItem()->status() == sys::LoginItemService::Status::enabled;
  }
  asio::awaitable<void> setLaunchAtLogin(bool enabled) override {
    auto item = host_->loginItem();
    if (!item) throw PlatformError("Login items are not available in this build.", 500);
    if (enabled)
      item->registerItem();
    else
      item->unregisterItem();
    // Makes this a coroutine although it awaits nothing, so a failure above surfaces where the
    // caller awaits the result and not where it calls the method.
    co_return;
  }
  bool lockScreenAccess() override { return options_.daemonEnabled && options_.daemonEnabled(); }
  asio::awaitable<void> setLockScreenAccess(bool enabled) override {
    if (!options_.setDaemonEnabled)
      throw PlatformError("The privileged input daemon is not available on this host.", 500);
    // systemctl may take a while: it runs off the main thread.
    auto set = options_.setDaemonEnabled;
    // The work owns a copy of the setter and does not touch this object from the other thread. The
    // 0 only fills the int result that runBlocking<int> expects; failure is reported by an
    // exception.
    std::function<int(const ProcessCanceller&)> work = [set, enabled](const ProcessCanceller&) {
      set(enabled);
      return 0;
    };
    co_await runBlocking<int>(std::move(work));
  }

  size_t connections() override { return host_->media().sessionCount(); }
  bool isViewedBy(const std::string& peerID) override {
    // A session's viewer is known by its tailnet address; the peer's node gives its addresses.
    if (!host_->access()) return false;
    // Any one of the node's addresses with a live session is enough. An unknown id, or a node
    // without addresses, falls through to false.
    for (const auto& node : host_->access()->peerNodes) {
      if (node.id != peerID) continue;
      for (const auto& address : node.addresses)
        if (host_->media().isViewing(address)) return true;
    }
    return false;
  }

  DirectNetworkConfig directConfig() override { return host_->directConfig(); }
  std::optional<std::string> directError() override { return host_->directError(); }
  std::vector<DirectNetworkInterface> directInterfaces() override {
    // The same list the controller's state document shows.
    std::vector<DirectNetworkInterface> out;
    auto doc = host_->directStateJSON(false);
    // A document without "addresses" gives an empty list. Entries that are not objects are
    // skipped, and a key missing from an entry becomes an empty string, so the entry is still
    // listed.
    for (const auto& entry : doc.value("addresses", nlohmann::json::array())) {
      if (!entry.is_object()) continue;
      out.push_back({entry.value("interface", ""), entry.value("address", ""), entry.value("label", "")});
    }
    return out;
  }
  asio::awaitable<DirectNetworkConfig> updateDirect(std::optional<bool> enabled, std::optional<uint16_t> port,
                                                    bool rotateToken) override {
    // The coroutine's own reference keeps the controller alive until the update ends, even if this
    // adapter is destroyed while it is suspended.
    auto host = host_;
    co_return co_await host->updateDirect(enabled, port, rotateToken);
  }

  AppUpdater::State updateState() override { return updater().state(); }
  std::string appVersion() override { return updater().currentVersion(); }
  void checkIfStale(double maxAgeSeconds) override { updater().checkIfStale(maxAgeSeconds); }
  void installUpdate(const UpdateRelease& release) override { updater().install(release); }
  void beginUpdateCheck() override { updater().beginCheck(); }
  asio::awaitable<void> checkForUpdatesInteractively() override {
    co_await updater().checkForUpdates(true, true);
  }
  int addUpdateObserver(std::function<void()> observer) override {
    // The wrapper drops the updater argument, which the hub's observers do not take. The token
    // returned belongs to the updater chosen by updater() and is only meaningful there.
    return updater().addDidChangeObserver([observer](AppUpdater&) { observer(); });
  }
  void removeUpdateObserver(int token) override { updater().removeDidChangeObserver(token); }

  asio::awaitable<std::vector<DesktopPeer>> findDesktopPeers(std::map<std::string, std::string> recentNames,
                                                             std::optional<std::vector<TSAccess::Node>> nodes,
                                                             PeerProgress onProgress) override {
    PeerDiscoveryOptions options;
    options.tailscale = host_->tailscale();
    // The clock is lent by pointer, not owned by the options, so the host must outlive the
    // discovery.
    options.client.clock = &host_->clock();
    co_return co_await mk::findDesktopPeers(std::move(recentNames), std::move(nodes), host_->settingsFile(),
                                            std::move(onProgress), std::move(options));
  }
  asio::awaitable<std::optional<bool>> probePeer(std::string url) override {
    PeerClient client;
    client.clock = &host_->clock();
    co_return co_await probePeerViewing(std::move(url), std::move(client));
  }
  asio::awaitable<WakeResult> relayWake(std::vector<LANInterface> targets, std::vector<DesktopPeer> candidates,
                                        std::string label) override {
    // The call outside the co_await: defaults built inside one are destroyed twice by g++ 12.
    auto op = mk::relayWake(std::move(targets), {}, std::move(candidates), std::move(label));
    co_return co_await std::move(op);
  }

  // The pointers in the options are not owned: what they point to must outlive this adapter. Null
  // selects the shared fallback at each call.
  TextClipboard& clipboard() override { return options_.clipboard ? *options_.clipboard : MemoryClipboard::shared(); }
  AlertPresenter& alerts() override { return options_.alerts ? *options_.alerts : HeadlessAlertPresenter::shared(); }
  void openURL(const std::string& url) override {
    if (options_.openURL) {
      options_.openURL(url);
      return;
    }
    sys::XdgDesktopApps apps;
    apps.openURL(url);
  }

  Clock& clock() override { return host_->clock(); }
  Executor executor() override { return host_->executor(); }

 private:
  // All updater calls go through here, so state, observers and tokens belong to the same updater.
  AppUpdater& updater() { return options_.updater ? *options_.updater : host_->updater(); }

  std::shared_ptr<HostController> host_;
  HubHostOptions options_;
};

}  // namespace

std::unique_ptr<HubHost> makeHubHost(std::shared_ptr<HostController> host, HubHostOptions options) {
  return std::make_unique<HostControllerHubHost>(std::move(host), std::move(options));
}

asio::awaitable<std::optional<bool>> probePeerViewing(std::string url, PeerClient client) {
  PeerRequest request;
  // Adds the slash only when the URL lacks one, so a base with or without a trailing slash gives
  // the same path, ending in "/api/device".
  request.url = url + (url.empty() || url.back() != '/' ? "/" : "") + "api/device";
  auto reply = co_await client.send(std::move(request), std::chrono::milliseconds(1500));
  if (!reply || reply->status != 200) co_return std::nullopt;
  // With exceptions turned off, a malformed body parses to a discarded value, which is not an
  // object and so ends as none on the next line.
  auto doc = nlohmann::json::parse(reply->body, nullptr, false);
  if (!doc.is_object()) co_return std::nullopt;
  auto service = doc.find("service");
  // Another program may answer at the same path with valid JSON; without this test it would be
  // taken for a peer.
  if (service == doc.end() || !service->is_string() || service->get<std::string>() != "marrowkite")
    co_return std::nullopt;
  auto viewing = doc.find("viewing");
  // A missing key also gives false, not none: the host has answered, it just reports no viewing.
  co_return viewing != doc.end() && viewing->is_boolean() && viewing->get<bool>();
}

}  // namespace mk
