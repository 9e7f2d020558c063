#pragma once
// The delegate of the host application: owns the host controller, the HTTP front and the desktop pieces for
// the life of the process, wires them together at launch and runs the start-up steps once the local listener
// accepts connections.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/app_delegate.h"
#include "net/desktop_peer.h"
#include "net/tailnet_recovery.h"
#include "net/ts_access.h"
#include "sys/clock.h"
#include "sys/desktop_shell.h"
#include "sys/net/path_monitor.h"
#include "sys/runtime.h"
#include "sys/user_defaults.h"
#include "sys/wake_monitor.h"

namespace mk {

class AppUpdater;
class HostController;
class HostHTTPServer;
class HubHost;
class HubViewModel;
class PeerOpener;
class StatusMenuModel;

struct HostAppOptions {
  AppUpdater* updater = nullptr;                 // default: the shared updater
  std::optional<std::filesystem::path> webRoot;  // default: the bundle's Resources/Web
  uint16_t port = 17581;
  std::optional<sys::DesktopShell> shell;        // default: the platform's forms
  std::optional<std::filesystem::path> userDefaults;
  Clock* clock = nullptr;                        // default: the steady clock
  TailscaleCLI tailscale;                        // where the Tailscale tool is looked for
  // The serve-route set-up of a tailnet sync (default: TSAccess::ensureServe with `tailscale`).
  std::function<asio::awaitable<TSAccess>()> ensureServe;
  // The status menu and the hub window are drawn on the desktop (the main loop is the window system's).
  bool desktopUI = false;
  // Without them: why, as the end of a sentence ("it was started with --headless").
  std::string withoutDesktopBecause;
  // The hub window opens once launch is done (not for "--headless", the login item's or `marrowkite start`'s
  // launch: launch.cpp decides).
  bool openWindowAtLaunch = false;
};

class HostAppDelegate final : public AppDelegate {
 public:
  explicit HostAppDelegate(HostAppOptions options = {});
  ~HostAppDelegate() override;

  void applicationDidFinishLaunching(const std::vector<std::string>& args) override;
  ReopenAnswer applicationShouldHandleReopen() override;
  void applicationWillTerminate() override;

  void presentMainWindow(bool activate);
  // The status menu's update action: install what is available, else check with alerts; then the hub window.
  void checkForUpdates();

  // --- tailnet sync (main actor)
  // One sync through the recovery controller, joining one that already runs. Once any caller asked for
  // logged errors, every later sync logs its failure.
  asio::awaitable<void> syncTailnet(bool logErrors);
  asio::awaitable<void> syncTailnetAndRefresh();
  // The sync itself: the serve route, the server's remote origin, the controller's access and error. True
  // when the host has Tailscale access afterwards.
  asio::awaitable<bool> runTailnetSync();
  // Created on first use and kept for the process.
  std::shared_ptr<TailnetRecoveryController> tailnetRecovery();
  void handleNetworkPathStatus(sys::NetworkPathStatus status);
  void handleWakeNotification();

  // --- state (main actor)
  std::shared_ptr<HostController> host;
  AppUpdater* updater;
  std::unique_ptr<sys::StatusItem> statusItem;
  std::shared_ptr<HostHTTPServer> server;
  std::optional<std::string> startupError;
  std::vector<DesktopPeer> peers;
  std::string discoveryMessage;
  Task discoveryTask;
  std::unique_ptr<sys::HubWindow> mainWindow;
  bool logTailnetErrors = false;
  bool startupFinished = false;
  std::optional<sys::NetworkPathStatus> lastNetworkPathStatus;

 private:
  asio::awaitable<void> runServer();
  asio::awaitable<void> runStartupTasks();
  asio::awaitable<void> restoreDisplaysAtLaunch();
  void configureLoginItem();
  void observeWakeAndNetworkPath();
  void showStatusItem();
  void makeHTTPFront();
  void makeDesktopModels();
  void refreshHub();

  HostAppOptions options_;
  sys::DesktopShell shell_;
  sys::UserDefaults defaults_;
  Task serverTask_;
  Task startupTask_;
  Task displayRestoreTask_;
  Clock& clock_;
  std::shared_ptr<TailnetRecoveryController> tailnetRecovery_;
  std::unique_ptr<sys::WakeMonitor> wakeObserver_;
  std::unique_ptr<sys::NetworkPathMonitor> pathMonitor_;
  // The desktop interface's models (desktopUI only); the hub model exists from the first presentation on.
  std::shared_ptr<HubHost> hubHost_;
  std::shared_ptr<StatusMenuModel> statusMenuModel_;
  std::shared_ptr<PeerOpener> peerOpener_;
  std::shared_ptr<HubViewModel> hubModel_;
  // Held weakly by closures and posted handlers, which do nothing once the delegate is gone.
  std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

// The bundle's "Web" resource folder next to the running executable (Contents/MacOS/../Resources/Web).
std::filesystem::path bundleWebRoot();

}  // namespace mk
