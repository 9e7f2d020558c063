#include "app/host_app_delegate.h"

#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include <unistd.h>

#include <system_error>

#include "host/api_router.h"
#include "host/host_controller.h"
#include "sys/settings_store.h"
#include "http/host_http_server.h"
#include "media/media_engine_service.h"
#include "net/ts_access.h"
#include "sys/errors.h"
#include "sys/log.h"
#include "sys/runtime.h"
#include "ui/hub_host.h"
#include "ui/hub_view_model.h"
#include "ui/peer_opener.h"
#include "ui/qt/qt_shell.h"
#include "ui/status_menu_model.h"
#include "ui/update_alerts.h"
#include "update/app_updater.h"

namespace mk {

std::filesystem::path bundleWebRoot() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path() / "Web";
  return exe.parent_path().parent_path() / "Resources" / "Web";
}

namespace {

// Applies a Direct Network configuration to the server's listener; a gone delegate refuses it.
asio::awaitable<void> forwardDirectConfig(bool delegateAlive, std::shared_ptr<HostHTTPServer> server,
                                          DirectNetworkConfig config) {
  if (!delegateAlive) throw PlatformError("The HTTP server is not running.", 500);
  if (!server) co_return;  // before launch there is no listener yet; the configuration is only stored
  co_await server->configureDirect(config.enabled, config.port, config.token);
}

}  // namespace

HostAppDelegate::HostAppDelegate(HostAppOptions options)
    : options_(std::move(options)),
      shell_(options_.shell ? *options_.shell : sys::DesktopShell::platformDefault()),
      defaults_(options_.userDefaults ? *options_.userDefaults : sys::UserDefaults::defaultFile()),
      clock_(options_.clock ? *options_.clock : Clock::steady()) {
  // Writes killed midway leave their temporaries (some with the token in them) beside the settings file.
  try {
    if (size_t n = removeStaleSettingsTemporaries(settingsFileURL()))
      logLine("app", "removed " + std::to_string(n) + " stale temporary settings file(s)");
  } catch (const std::exception& e) {
    logLine("app", std::string("stale temporary settings files could not be removed: ") + e.what());
  }
  if (!options_.ensureServe) {
    TailscaleCLI cli = options_.tailscale;
    options_.ensureServe = [cli] { return TSAccess::ensureServe(cli); };
  }
  HostControllerOptions hc;
  hc.updater = options_.updater;
  hc.clock = &clock_;
  hc.tailscale = options_.tailscale;
  hc.loginItem = shell_.loginItem;
  // Direct Network changes rebind the server's listener once launch has made the server.
  std::weak_ptr<int> alive = lifetime_;
  hc.directListener = [this, alive](DirectNetworkConfig config) {
    return forwardDirectConfig(!alive.expired(), alive.expired() ? nullptr : server, std::move(config));
  };
  host = HostController::create(hc);
  discoveryMessage = "menu.looking";  // the key itself: there is no string table to look it up in
  updater = options_.updater ? options_.updater : &AppUpdater::shared();
  // Release notes in the interface language, with or without the desktop interface.
  useInterfaceLanguage(*updater);
}

HostAppDelegate::~HostAppDelegate() = default;

void HostAppDelegate::applicationDidFinishLaunching(const std::vector<std::string>&) {
  showStatusItem();
  configureLoginItem();
  // The media engine: viewer sessions on this X display.
  host->setMediaService(makeX11MediaEngineService());
  makeHTTPFront();
  serverTask_ = spawnTask(MainActor::executor(), runServer(), "HTTP");
  if (options_.openWindowAtLaunch) presentMainWindow(false);
  // Everything that depends on the listener.
  startupTask_ = spawnTask(MainActor::executor(), runStartupTasks(), "start-up");
}

// The status item with its tool tip; headless it has no menu.
void HostAppDelegate::showStatusItem() {
  if (options_.desktopUI) {
    makeDesktopModels();
    std::weak_ptr<int> alive = lifetime_;
    qt::StatusMenuActions actions;
    actions.openDesktop = [this, alive](const std::string& id, const std::string& name) {
      if (!alive.expired()) peerOpener_->startOpenPeer(id, name);
    };
    actions.openMainWindow = [this, alive] {
      if (!alive.expired()) presentMainWindow(true);
    };
    actions.connectAgain = [this, alive] {
      if (!alive.expired()) spawnTask(MainActor::executor(), syncTailnetAndRefresh(), "connect again");
    };
    actions.checkForUpdates = [this, alive] {
      if (!alive.expired()) checkForUpdates();
    };
    actions.terminate = [this, alive] {
      if (!alive.expired() && terminate) terminate();
    };
    statusItem = qt::makeStatusMenu(statusMenuModel_, std::move(actions));
  } else {
    statusItem = shell_.makeStatusItem();
  }
  if (statusItem && statusItem->available()) statusItem->setToolTip("Marrowkite");
}

void HostAppDelegate::makeDesktopModels() {
  // The results of checks started from the menu or the hub are shown, not only logged.
  showUpdateAlerts(*updater, qt::desktopAlerts(), qt::desktopClipboard());
  HubHostOptions ho;
  ho.updater = updater;
  ho.clipboard = &qt::desktopClipboard();
  ho.alerts = &qt::desktopAlerts();
  hubHost_ = makeHubHost(host, std::move(ho));
  StatusMenuModel::Options mo;
  mo.host = hubHost_;
  std::weak_ptr<int> alive = lifetime_;
  mo.startupError = [this, alive]() -> std::optional<std::string> {
    return alive.expired() ? std::nullopt : startupError;
  };
  sys::UserDefaults defaults = defaults_;
  mo.loadRecentNames = [defaults] { return loadRecentDesktopNames(defaults); };
  statusMenuModel_ = StatusMenuModel::create(std::move(mo));
  PeerOpener::Options po{
      .host = hubHost_,
      .defaults = defaults_,
      .fetchNodes = {},
      .openInBrowser = {},
      .peers = [this, alive] { return alive.expired() ? std::vector<DesktopPeer>() : statusMenuModel_->peers(); },
      .hubModel = [this, alive] { return alive.expired() ? nullptr : hubModel_; },
      .alerts = &qt::desktopAlerts(),
      .clipboard = &qt::desktopClipboard(),
  };
  peerOpener_ = PeerOpener::create(std::move(po));
}

void HostAppDelegate::refreshHub() {
  if (hubModel_) hubModel_->refresh();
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

  if (host->directConfig().enabled) {
    try {
      co_await host->updateDirect(true, std::nullopt, false);
      refreshHub();
    } catch (const std::exception& e) {
      logLine("Direct Network", e.what());
    }
  }

  displayRestoreTask_ = spawnTask(MainActor::executor(), restoreDisplaysAtLaunch(), "display restore");
  updater->startPeriodicChecks();
  observeWakeAndNetworkPath();
  co_await syncTailnetAndRefresh();
  startupFinished = true;
}

void HostAppDelegate::observeWakeAndNetworkPath() {
  std::weak_ptr<int> alive = lifetime_;
  if (!wakeObserver_) {
    sys::WakeMonitor::Options wo;
    wo.clock = &clock_;
    wakeObserver_ = std::make_unique<sys::WakeMonitor>(wo);
    wakeObserver_->start(MainActor::executor(), [this, alive] {
      if (!alive.expired()) handleWakeNotification();
    });
  }
  if (!pathMonitor_) {
    pathMonitor_ = std::make_unique<sys::NetworkPathMonitor>();
    Executor main = MainActor::executor();
    try {
      // Reports arrive on the monitor's thread and hop to the main actor.
      pathMonitor_->start([this, alive, main](sys::NetworkPathStatus status) {
        asio::post(main, [this, alive, status] {
          if (!alive.expired()) handleNetworkPathStatus(status);
        });
      });
    } catch (const std::exception& e) {
      logLine("Tailscale", e.what());
    }
  }
}

asio::awaitable<void> HostAppDelegate::restoreDisplaysAtLaunch() {
  // The virtual display comes back. A display that an earlier run left in a viewer's mode (it ended with no
  // viewer leaving, as after a kill) gets its own mode back, as a session's end would have done, unless a
  // viewer is watching already.
  auto controller = host;
  try {
    controller->displays().removeLeftoverVirtualDisplay();
    if (auto saved = controller->displays().loadSettings())
      co_await controller->displays().setVirtualDisplay(saved->width, saved->height, saved->hiDPI);
  } catch (const std::exception& e) {
    controller->reportDisplayError(e.what());
  }
  if (controller->media().sessionCount() == 0) {
    auto restore = controller->displays().restoreSavedModes();
    co_await std::move(restore);
  }
  refreshHub();
}

std::shared_ptr<TailnetRecoveryController> HostAppDelegate::tailnetRecovery() {
  if (!tailnetRecovery_) {
    TailnetRecoveryController::Options o;
    std::weak_ptr<int> alive = lifetime_;
    // A delegate that is gone has nothing left to recover.
    o.sync = [this, alive]() -> asio::awaitable<bool> {
      if (alive.expired()) return []() -> asio::awaitable<bool> { co_return true; }();
      return runTailnetSync();
    };
    o.sleep = TailnetRecoveryController::defaultSleep(clock_);
    o.executor = MainActor::executor();
    tailnetRecovery_ = TailnetRecoveryController::create(std::move(o));
  }
  return tailnetRecovery_;
}

asio::awaitable<void> HostAppDelegate::syncTailnet(bool logErrors) {
  if (logErrors) logTailnetErrors = true;
  auto recovery = tailnetRecovery();
  co_await recovery->requestSync(false);
}

asio::awaitable<void> HostAppDelegate::syncTailnetAndRefresh() {
  co_await syncTailnet(true);
  // The sync has just run (with its errors logged): the hub's device list follows without another one.
  if (auto model = hubModel_) {
    model->refresh();
    co_await model->refreshPeers(true, false);
  }
}

namespace {

bool isRetryable(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& err) {
    return TSAccess::isRetryable(err);
  } catch (...) {
    return false;
  }
}

}  // namespace

asio::awaitable<bool> HostAppDelegate::runTailnetSync() {
  auto host = this->host;
  auto server = this->server;
  const bool hadAccess = host->access().has_value();
  std::optional<TSAccess> access;
  std::exception_ptr error;
  try {
    auto op = options_.ensureServe();
    access = co_await std::move(op);
  } catch (...) {
    error = std::current_exception();
  }
  // One quick retry of a transient failure while access existed; further retries are the recovery's.
  if (error && hadAccess && isRetryable(error)) {
    error = nullptr;
    try {
      co_await clock_.sleep(std::chrono::seconds(2));
      auto op = options_.ensureServe();
      access = co_await std::move(op);
    } catch (...) {
      error = std::current_exception();
    }
  }
  const auto state = co_await asio::this_coro::cancellation_state;
  const bool cancelled = state.cancelled() != asio::cancellation_type::none;
  if (access) {
    if (cancelled) co_return host->access().has_value();
    if (server) server->setRemoteOrigin(access->url);
    host->accessObtained(std::move(*access));
    // The hub shows the new link now, not at its next reload.
    refreshHub();
    co_return true;
  }
  // Cancellation never clears a working access and is never reported.
  if (cancelled || isOperationAborted(error)) co_return host->access().has_value();
  const std::string message = describe(error, "Tailscale could not be reached.");
  if (server) server->setRemoteOrigin(std::nullopt);
  host->accessLost(message);
  if (logTailnetErrors) logLine("Tailscale", message);
  refreshHub();
  co_return false;
}

void HostAppDelegate::handleNetworkPathStatus(sys::NetworkPathStatus status) {
  const bool changed = !lastNetworkPathStatus || *lastNetworkPathStatus != status;
  lastNetworkPathStatus = status;
  if (!changed || status != sys::NetworkPathStatus::satisfied) return;
  tailnetRecovery()->handleNetworkChange(host->access().has_value());
}

void HostAppDelegate::handleWakeNotification() { tailnetRecovery()->handleWake(); }

ReopenAnswer HostAppDelegate::applicationShouldHandleReopen() {
  if (options_.desktopUI) {
    presentMainWindow(true);
    return {};
  }
  // Nothing to bring forward: the second start says so and fails.
  std::string why = options_.withoutDesktopBecause.empty() ? "it has no desktop to show them on"
                                                           : options_.withoutDesktopBecause;
  return {1, "Marrowkite is already running (pid " + std::to_string(getpid()) +
                 ") without its status menu and window, because " + why +
                 "; `marrowkite status` shows its state."};
}

namespace {
// Its own coroutine, so that what it needs lives in its frame rather than in the caller's closure.
asio::awaitable<void> openPeerThrough(std::weak_ptr<PeerOpener> opener, DesktopPeer peer) {
  if (auto o = opener.lock()) co_await o->openPeer(peer.id, peer.name);
}
}  // namespace

void HostAppDelegate::presentMainWindow(bool activate) {
  if (!mainWindow && options_.desktopUI) {
    std::weak_ptr<int> alive = lifetime_;
    HubCallbacks callbacks;
    callbacks.onSyncTailnet = [this, alive]() -> asio::awaitable<void> {
      if (alive.expired()) return []() -> asio::awaitable<void> { co_return; }();
      return syncTailnet(false);
    };
    std::weak_ptr<PeerOpener> opener = peerOpener_;
    callbacks.onOpenPeer = [opener](DesktopPeer peer) { return openPeerThrough(opener, std::move(peer)); };
    callbacks.onPeersUpdated = statusMenuModel_->storeDiscoveredPeersClosure();
    callbacks.readRecent = statusMenuModel_->readRecentDesktopNamesClosure();
    hubModel_ = HubViewModel::create(hubHost_, std::move(callbacks));
    peerOpener_->syncOpeningPeersToHub();
    mainWindow = qt::makeHubWindow(hubModel_, hubHost_->deviceType());
  }
  if (!mainWindow) mainWindow = shell_.makeHubWindow();
  if (mainWindow) mainWindow->show(activate);
}

void HostAppDelegate::checkForUpdates() {
  updater->checkFromMenu();
  presentMainWindow(false);
}

void HostAppDelegate::applicationWillTerminate() {
  tailnetRecovery()->stop();
  if (discoveryTask.valid()) discoveryTask.cancel();
  discoveryTask = Task();
  if (pathMonitor_) pathMonitor_->cancel();
  pathMonitor_.reset();
  if (wakeObserver_) wakeObserver_->stop();
  wakeObserver_.reset();
  // The window system would keep the virtual display after the process; it ends with it.
  host->displays().releaseVirtualDisplay();
  logLine("app", "terminating");
}

}  // namespace mk
