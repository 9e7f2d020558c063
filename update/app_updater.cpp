#include "update/app_updater.h"

#include "sys/log.h"

namespace mk {

AppUpdater& AppUpdater::shared() {
  static AppUpdater* instance = new AppUpdater();  // thread-safe one-time initialisation; lives for the process
  return *instance;
}

std::string AppUpdater::currentVersion() { return MK_VERSION; }

void AppUpdater::startPeriodicChecks() {
  if (periodicStarted_) return;
  periodicStarted_ = true;
  logLine("update check", "Automatic update checks are not available in this build.");
}

asio::awaitable<std::optional<std::string>> AppUpdater::checkForUpdates(bool interactive, bool alert) {
  co_return std::optional<std::string>("Update checks are not available in this build.");
}

bool AppUpdater::installAvailableUpdate() { return false; }

nlohmann::json AppUpdater::statusJSON() const { return {{"current", currentVersion()}, {"state", "idle"}}; }

}  // namespace mk
