#pragma once
// The delegate of the host application: owns the host controller, the HTTP front and the desktop pieces for
// the life of the process, wires them together at launch and runs the start-up steps once the local listener
// accepts connections.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_delegate.h"
#include "net/desktop_peer.h"
#include "sys/desktop_shell.h"
#include "sys/runtime.h"
#include "sys/user_defaults.h"

namespace mk {

class AppUpdater;
class HostController;
class HostHTTPServer;

struct HostAppOptions {
  AppUpdater* updater = nullptr;                 // default: the shared updater
  std::optional<std::filesystem::path> webRoot;  // default: the bundle's Resources/Web
  uint16_t port = 17581;
  std::optional<sys::DesktopShell> shell;        // default: the platform's forms
  std::optional<std::filesystem::path> userDefaults;
};

class HostAppDelegate final : public AppDelegate {
 public:
  explicit HostAppDelegate(HostAppOptions options = {});
  ~HostAppDelegate() override;

  void applicationDidFinishLaunching(const std::vector<std::string>& args) override;
  void applicationShouldHandleReopen() override;
  void applicationWillTerminate() override;

  void presentMainWindow(bool activate);
  // The status menu's update action: install what is available, else check with alerts; then the hub window.
  void checkForUpdates();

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
  bool headless = false;
  bool tailnetRecoveryStopped = false;
  bool startupFinished = false;

 private:
  asio::awaitable<void> runServer();
  asio::awaitable<void> runStartupTasks();
  asio::awaitable<void> restoreDisplaysAtLaunch();
  asio::awaitable<void> syncTailnetAndRefresh();
  asio::awaitable<bool> performTailnetSync(bool logErrors);
  void configureLoginItem();
  void showStatusItem();
  void makeHTTPFront();
  void rebindDirectOnNetworkChanges();

  HostAppOptions options_;
  sys::DesktopShell shell_;
  sys::UserDefaults defaults_;
  Task serverTask_;
  Task startupTask_;
  Task displayRestoreTask_;
  bool wakeObserverRegistered_ = false;
  bool pathMonitorRunning_ = false;
};

// The bundle's "Web" resource folder next to the running executable (Contents/MacOS/../Resources/Web).
std::filesystem::path bundleWebRoot();

}  // namespace mk
