#pragma once
// The self-updater as the host core sees it. Until self-update is built on this platform the shared updater
// stays idle: it never finds, downloads or installs anything and says so when asked to check.
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>

namespace mk {

class AppUpdater {
 public:
  virtual ~AppUpdater() = default;

  // The one updater of the process, created on first use.
  static AppUpdater& shared();
  // The running program's version ("CFBundleShortVersionString" of the bundle).
  static std::string currentVersion();

  // Starts the periodic checks once; returns at once.
  virtual void startPeriodicChecks();
  bool periodicChecksStarted() const { return periodicStarted_; }
  // Gives the failure text of the check, or nothing when it succeeded.
  virtual asio::awaitable<std::optional<std::string>> checkForUpdates(bool interactive, bool alert);
  // True when an installation was started or is under way; false when there is nothing to install.
  virtual bool installAvailableUpdate();
  // The status document carried under "update".
  virtual nlohmann::json statusJSON() const;

  // Called on the main actor with statusJSON() whenever the state changes.
  std::function<void(const nlohmann::json&)> onStateChanged;

 protected:
  bool periodicStarted_ = false;
};

}  // namespace mk
