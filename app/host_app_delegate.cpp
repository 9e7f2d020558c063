#include "app/host_app_delegate.h"

#include <algorithm>

#include "host/api_router.h"
#include "host/host_controller.h"
#include "sys/settings_store.h"
#include "http/host_http_server.h"
#include "media/media_engine_service.h"
#include "net/ts_access.h"
#include "sys/errors.h"
#include "sys/log.h"
#include "update/app_updater.h"

namespace mk {

std::filesystem::path bundleWebRoot() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path() / "Web";
  return exe.parent_path().parent_path() / "Resources" / "Web";
}

HostAppDelegate::HostAppDelegate(HostAppOptions options)
    : options_(std::move(options)),
      shell_(options_.shell ? *options_.shell : sys::DesktopShell::platformDefault()),
      defaults_(options_.userDefaults ? *options_.userDefaults : sys::UserDefaults::defaultFile()) {
  // Writes killed midway leave their temporaries (some with the token in them) beside the settings file.
  try {
    if (size_t n = removeStaleSettingsTemporaries(settingsFileURL()))
      logLine("app", "removed " + std::to_string(n) + " stale temporary settings file(s)");
  } catch (const std::exception& e) {
    logLine("app", std::string("stale temporary settings files could not be removed: ") + e.what());
  }
  HostControllerOptions hc;
  hc.updater = options_.updater;
  host = HostController::create(hc);
  host->loginItem = shell_.loginItem;
  discoveryMessage = "menu.looking";  // the key itself: there is no string table to look it up in
  updater = options_.updater ? options_.updater : &AppUpdater::shared();
}

HostAppDelegate::~HostAppDelegate() = default;

void HostAppDelegate::applicationDidFinishLaunching(const std::vector<std::string>& args) {
  // "--headless" anywhere. A login-item launch does not count: nothing here starts the host as one.
  headless = std::find(args.begin(), args.end(), "--headless") != args.end();
  showStatusItem();
  configureLoginItem();
  // The media engine: viewer sessions on this X display.
  host->setMediaService(makeX11MediaEngineService());
  makeHTTPFront();
  rebindDirectOnNetworkChanges();
  serverTask_ = spawnTask(MainActor::executor(), runServer(), "HTTP");
  if (!headless) presentMainWindow(false);
  // Everything that depends on the listener.
  startupTask_ = spawnTask(MainActor::executor(), runStartupTasks(), "start-up");
}

// The status item with its tool tip; it has no menu.
void HostAppDelegate::showStatusItem() {
  statusItem = shell_.makeStatusItem();
  if (statusItem && statusItem->available()) statusItem->setToolTip("Marrowkite");
}

// The HTTP front on the loopback port, routing API requests to the controller.
void HostAppDelegate::makeHTTPFront() {
  HostHTTPServer::Options so;
  so.webRoot = options_.webRoot ? *options_.webRoot : bundleWebRoot();
  so.port = options_.port;
  std::shared_ptr<HostController> controller = host;
  so.handler = [controller](HostRequest request) { return handleAPIRequest(controller, std::move(request)); };
  so.createUpload = [controller](UploadRequest request) {
    return controller->resolveUploadDestination(std::move(request));
  };
  so.downloadLookup = [controller](std::string token) { return controller->lookupDownload(std::move(token)); };
  server = std::make_shared<HostHTTPServer>(std::move(so));
}

void HostAppDelegate::rebindDirectOnNetworkChanges() {
  std::weak_ptr<HostHTTPServer> weakServer = server;
  host->onDirectConfigChanged = [weakServer](DirectNetworkConfig config) -> asio::awaitable<void> {
    auto s = weakServer.lock();
    if (!s) throw PlatformError("The HTTP server is not running.", 500);
    co_await s->configureDirect(config.enabled, config.port, config.token);
  };
}

void HostAppDelegate::configureLoginItem() {
  if (defaults_.boolValue("ConfiguredLoginItem")) return;
  auto& item = shell_.loginItem;
  if (!item) return;
  auto status = item->status();
  if (status != sys::LoginItemService::Status::enabled && status != sys::LoginItemService::Status::requiresApproval) {
    try {
      item->registerItem();
    } catch (const std::exception& e) {
      logLine("login item", e.what());  // the next launch tries again
      return;
    }
  }
  try {
    defaults_.setBool("ConfiguredLoginItem", true);
  } catch (const std::exception& e) {
    logLine("login item", e.what());
  }
}

asio::awaitable<void> HostAppDelegate::runServer() {
  auto s = server;
  try {
    co_await s->run();
  } catch (const std::exception& e) {
    startupError = e.what();
    logLine("HTTP", e.what());
  }
}

asio::awaitable<void> HostAppDelegate::runStartupTasks() {
  auto s = server;
  try {
    co_await s->waitUntilListening();
  } catch (const std::exception& e) {
    startupError = e.what();
    logLine("app", "start-up tasks skipped: the HTTP listener did not start");
    co_return;
  }

  if (host->directConfig.enabled) {
    try {
      co_await host->updateDirect(true, std::nullopt, false);
    } catch (const std::exception& e) {
      logLine("Direct Network", e.what());
    }
  }

  displayRestoreTask_ = spawnTask(MainActor::executor(), restoreDisplaysAtLaunch(), "display restore");
  updater->startPeriodicChecks();
  // Wake from sleep and network path changes feed the Tailscale recovery, which comes with Tailscale access.
  wakeObserverRegistered_ = true;
  pathMonitorRunning_ = true;
  co_await syncTailnetAndRefresh();
  startupFinished = true;
}

asio::awaitable<void> HostAppDelegate::restoreDisplaysAtLaunch() {
  // Only the virtual display comes back; saved modes are put back once viewers have gone, never re-applied.
  auto controller = host;
  try {
    controller->displays().removeLeftoverVirtualDisplay();
    if (auto saved = controller->displays().loadSettings())
      co_await controller->displays().setVirtualDisplay(saved->width, saved->height, saved->hiDPI);
  } catch (const std::exception& e) {
    controller->displayError = e.what();
  }
}

asio::awaitable<void> HostAppDelegate::syncTailnetAndRefresh() {
  logTailnetErrors = true;
  if (tailnetRecoveryStopped) co_return;
  co_await performTailnetSync(logTailnetErrors);
}

asio::awaitable<bool> HostAppDelegate::performTailnetSync(bool logErrors) {
  // Tailscale access is not built on this platform yet: the sync fails the way an unavailable tool does.
  const TSAccess::AccessError error("Tailscale access is not available in this build.", false);
  server->setRemoteOrigin(std::nullopt);
  host->access.reset();
  host->networkError = error.what();
  if (logErrors) logLine("Tailscale", error.what());
  co_return false;
}

void HostAppDelegate::applicationShouldHandleReopen() { presentMainWindow(true); }

void HostAppDelegate::presentMainWindow(bool activate) {
  if (!mainWindow) mainWindow = shell_.makeHubWindow();
  if (mainWindow) mainWindow->show(activate);
}

void HostAppDelegate::checkForUpdates() {
  updater->checkFromMenu();
  presentMainWindow(false);
}

void HostAppDelegate::applicationWillTerminate() {
  tailnetRecoveryStopped = true;
  if (discoveryTask.valid()) discoveryTask.cancel();
  discoveryTask = Task();
  pathMonitorRunning_ = false;
  wakeObserverRegistered_ = false;
  // The window system would keep the virtual display after the process; it ends with it.
  host->displays().releaseVirtualDisplay();
  logLine("app", "terminating");
}

}  // namespace mk
