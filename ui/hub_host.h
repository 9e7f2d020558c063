#pragma once
// Everything the hub window's model asks of the running host, in one small interface. The application gives
// it an adapter over the host controller and the updater (hub_host_controller_adapter); tests give a fake.
// Main thread only.
#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/desktop_peer.h"
#include "net/direct_network.h"
#include "net/lan.h"
#include "net/peer_discovery.h"
#include "net/relay_wake.h"
#include "net/ts_access.h"
#include "sys/clock.h"
#include "sys/direct_config.h"
#include "sys/runtime.h"
#include "update/app_updater.h"

namespace mk {

class AlertPresenter;
class TextClipboard;
class HostController;

class HubHost {
 public:
  virtual ~HubHost() = default;

  // --- this machine
  // The machine's name as the user sees it; "Linux computer" when the system gives none.
  virtual std::string deviceName() = 0;
  // "desktop" or "laptop".
  virtual std::string deviceType() = 0;

  // --- Tailscale and errors
  virtual bool hasTailscaleAccess() = 0;
  // This machine's HTTPS link on the tailnet; none without Tailscale access.
  virtual std::optional<std::string> remoteURL() = 0;
  // The nodes the held access found; none without Tailscale access.
  virtual std::optional<std::vector<TSAccess::Node>> peerNodes() = 0;
  virtual std::optional<std::string> networkError() = 0;
  virtual std::optional<std::string> displayError() = 0;

  // --- permissions, login item, lock-screen access
  struct Permissions {
    bool screen = false;
    bool control = false;
  };
  virtual Permissions permissions() = 0;
  // Asks for "screen" or "control" (the banner's grant buttons).
  virtual void requestPermission(const std::string& kind) = 0;
  virtual bool launchAtLogin() = 0;
  // Throws with a user-facing message when the login item cannot be changed.
  virtual asio::awaitable<void> setLaunchAtLogin(bool enabled) = 0;
  // The privileged input daemon is enabled.
  virtual bool lockScreenAccess() = 0;
  // Throws with the system's own message when the daemon's service cannot be changed.
  virtual asio::awaitable<void> setLockScreenAccess(bool enabled) = 0;

  // --- viewer sessions
  virtual size_t connections() = 0;
  // A live viewer session on this machine belongs to the tailnet node with this id.
  virtual bool isViewedBy(const std::string& peerID) = 0;

  // --- Direct Network
  virtual DirectNetworkConfig directConfig() = 0;
  virtual std::optional<std::string> directError() = 0;
  virtual std::vector<DirectNetworkInterface> directInterfaces() = 0;
  // Throws the host's error (a PlatformError with its message) when the change is refused.
  virtual asio::awaitable<DirectNetworkConfig> updateDirect(std::optional<bool> enabled, std::optional<uint16_t> port,
                                                            bool rotateToken) = 0;

  // --- updater
  virtual AppUpdater::State updateState() = 0;
  virtual std::string appVersion() = 0;
  virtual void checkIfStale(double maxAgeSeconds) = 0;
  // The footer's update control.
  virtual void installUpdate(const UpdateRelease& release) = 0;
  virtual void beginUpdateCheck() = 0;
  virtual asio::awaitable<void> checkForUpdatesInteractively() = 0;
  // Called after each change of the updater's state; gives a token for removeUpdateObserver.
  virtual int addUpdateObserver(std::function<void()> observer) = 0;
  virtual void removeUpdateObserver(int token) = 0;

  // --- peers
  virtual asio::awaitable<std::vector<DesktopPeer>> findDesktopPeers(std::map<std::string, std::string> recentNames,
                                                                     std::optional<std::vector<TSAccess::Node>> nodes,
                                                                     PeerProgress onProgress) = 0;
  // The viewing answer of the host whose web client is at `url`; none when it does not answer as one.
  virtual asio::awaitable<std::optional<bool>> probePeer(std::string url) = 0;
  virtual asio::awaitable<WakeResult> relayWake(std::vector<LANInterface> targets, std::vector<DesktopPeer> candidates,
                                                std::string label) = 0;

  // --- the desktop
  // The general clipboard, as plain text.
  virtual TextClipboard& clipboard() = 0;
  // Where the hub's alerts are shown.
  virtual AlertPresenter& alerts() = 0;
  virtual void openURL(const std::string& url) = 0;

  // --- time and the main actor
  virtual Clock& clock() = 0;
  virtual Executor executor() = 0;
};

// What the adapter needs beyond the host controller. Every member has a working default.
struct HubHostOptions {
  AppUpdater* updater = nullptr;  // default: the controller's updater
  TextClipboard* clipboard = nullptr;  // default: the in-memory clipboard
  AlertPresenter* alerts = nullptr;    // default: the headless presenter (the log)
  // The privileged input daemon's service (setDaemonEnabled runs off the main thread); default: the systemd
  // unit of PrivilegedDaemonService.
  std::function<bool()> daemonEnabled;
  std::function<void(bool)> setDaemonEnabled;
  // Opens a URL in the default browser; default: xdg-open.
  std::function<void(const std::string&)> openURL;
  // Asks for a permission; default: PlatformPermissions::request.
  std::function<void(const std::string&)> requestPermission;
};

// The adapter over the host controller.
std::unique_ptr<HubHost> makeHubHost(std::shared_ptr<HostController> host, HubHostOptions options = {});

// GET url + "api/device" (time-out 1.5 s): the "viewing" Boolean of an answer from a host of this program
// (status 200, a JSON object whose "service" is "marrowkite"), false when that key is no Boolean; none for
// any other answer or failure.
asio::awaitable<std::optional<bool>> probePeerViewing(std::string url, PeerClient client = {});

}  // namespace mk
