#pragma once
// The host's single updater: the update state and its publication, manifest checks (periodic, when stale,
// interactive), and installation: download with fallback, digest and signature, staging, and the install
// script that swaps the bundle and relaunches it once the host has ended. Everything here runs on the main
// actor; blocking work runs on threads of its own and returns there.
#include <sys/types.h>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sys/clock.h"
#include "sys/runtime.h"
#include "update/app_bundle.h"
#include "update/update_manifest.h"
#include "update/update_staging.h"
#include "update/update_transport.h"

namespace mk {

// What the user interface shows when a check fails (a non-modal alert whose "Copy for AI" text carries the
// message and the status text).
struct UpdateCheckFailureAlert {
  std::string tag = "update-error";
  std::string titleKey = "update.checkFailedTitle";
  std::string informativeKey = "ai.updateFailed";
  std::string contextName = "App update check";
  std::string message;
  std::string statusText;
};

// What the user interface shows when an interactive check found nothing newer.
struct UpdateUpToDateAlert {
  std::string tag = "update-info";
  std::string titleKey = "update.upToDateTitle";
  std::string bodyKey = "update.upToDateBody";  // parameter "version"
  std::string buttonKey = "update.ok";
  std::string version;
};

struct AppUpdaterOptions {
  // A fresh configuration per session; default: the system's trust store, nothing cached or stored.
  std::function<UpdateSessionConfiguration()> makeSessionConfiguration;
  // The running executable; default: the kernel's answer for this process.
  std::function<std::optional<std::filesystem::path>()> executableURLProvider;
  // The update server's base URL (https); default: the build's. Empty: no update server.
  std::optional<std::string> baseURL;
  // Ed25519 public keys (hex or base64 of 32 bytes) that releases must be signed by; default: the build's.
  std::optional<std::vector<std::string>> trustedPublicKeys;
  Clock* clock = nullptr;                // default: the steady clock
  std::optional<Executor> executor;      // default: the main actor, looked up at each use
  // The settings file's "skippedUpdateVersion"; default: read from the settings file.
  std::function<std::optional<std::string>()> skippedUpdateVersion;
  // The interface language code for release notes; default "en".
  std::function<std::string()> languageCode;
  // Asks the application to end through its normal termination path; default: SIGTERM to this process.
  std::function<void()> terminateApplication;
  pid_t hostProcessID = 0;                        // the process the install script waits for; 0: this one
  std::string relaunchProgram = "/usr/bin/setsid";  // run by the script as "<program> -f <executable>"
  // Where downloads and staging folders go; default: the private cache folder on disk (archives are large).
  std::function<std::filesystem::path()> temporaryDirectory;
};

class AppUpdater {
 public:
  struct State {
    enum class Kind { idle, checking, available, downloading, verifying, installing, failed };
    Kind kind = Kind::idle;
    UpdateRelease release;  // available
    std::string version;    // downloading
    double progress = 0;    // downloading
    std::string message;    // failed

    static State idle() { return {}; }
    static State checking() { return make(Kind::checking); }
    static State available(UpdateRelease r) {
      State s = make(Kind::available);
      s.release = std::move(r);
      return s;
    }
    static State downloading(std::string v, double p) {
      State s = make(Kind::downloading);
      s.version = std::move(v);
      s.progress = p;
      return s;
    }
    static State verifying() { return make(Kind::verifying); }
    static State installing() { return make(Kind::installing); }
    static State failed(std::string m) {
      State s = make(Kind::failed);
      s.message = std::move(m);
      return s;
    }
    static State make(Kind k) {
      State s;
      s.kind = k;
      return s;
    }
    // The same case with equal payloads.
    bool operator==(const State& o) const;
    // The "state" text of the state document.
    const char* text() const;
  };

  static constexpr const char* didChangeNotification = "MarrowkiteAppUpdaterDidChange";

  explicit AppUpdater(AppUpdaterOptions options = {});
  ~AppUpdater();
  AppUpdater(const AppUpdater&) = delete;
  AppUpdater& operator=(const AppUpdater&) = delete;

  // The one updater of the process, created on first use with the default options; never destroyed.
  static AppUpdater& shared();

  // --- state and its publication
  const State& state() const { return state_; }
  const std::optional<UpdateRelease>& lastAvailableRelease() const { return lastAvailableRelease_; }
  // The version of the bundle found at creation, or "dev".
  std::string currentVersion() const;
  nlohmann::json statusJSON() const;
  // The state document for a version, a state and the release last announced.
  static nlohmann::json statusDocument(const std::string& current, const State& state,
                                       const std::optional<UpdateRelease>& lastAvailable);
  // Called on the main actor with statusJSON() after every change of state.
  std::function<void(const nlohmann::json&)> onStateChanged;
  // didChangeNotification: observers are called with the updater after onStateChanged.
  int addDidChangeObserver(std::function<void(AppUpdater&)> observer);
  void removeDidChangeObserver(int token);
  // onStateChanged, then the observers.
  void publishState();

  // Where the language of release notes comes from (the interface's); null: "en".
  void setLanguageCode(std::function<std::string()> code);

  // The alerts of a check; the user interface sets them. Without them the texts are logged.
  std::function<void(const UpdateCheckFailureAlert&)> showCheckFailureAlert;
  std::function<void(const UpdateUpToDateAlert&)> showUpToDateAlertHook;
  void reportCheckFailure(const std::string& message);
  void showUpToDateAlert();

  // --- the bundle and the manifest
  // "<base URL>/latest.json", or empty when this build has no update server.
  const std::string& manifestURL() const { return manifestURL_; }
  std::optional<InstalledAppBundle> installedBundle() const;
  // Throws UpdaterError code 10 without an installed bundle.
  InstalledAppBundle requireInstalledBundle() const;
  asio::awaitable<UpdateManifest> fetchManifest();

  // --- checks
  // Gives nothing, or the text of what went wrong.
  asio::awaitable<std::optional<std::string>> checkForUpdates(bool interactive, bool alert);
  // Starts the background loop once: a check after 6 s, then every 86,400 s.
  void startPeriodicChecks();
  void checkIfStale(double maxAgeSeconds);
  // A check that installs what it finds.
  void beginCheck();
  // Whether an update is or will be under way.
  bool installAvailableUpdate();
  // The status menu's action: install what is available, else check interactively with alerts.
  void checkFromMenu();

  // --- installation
  // Accepts `release` for installation or ends in the failed state; never throws.
  void install(const UpdateRelease& release);
  // Cancels the install or check under way (an install script already started is ended too).
  void cancelActiveTask();
  // Throws UpdaterError code 9 unless the bundle and the folder that holds it are writable.
  static void checkWritePermission(const InstalledAppBundle& bundle);
  asio::awaitable<std::filesystem::path> downloadWithFallback(std::vector<std::string> urls,
                                                              std::function<void(double)> progress);
  asio::awaitable<std::filesystem::path> downloadSingle(std::string url, std::function<void(double)> progress);
  // Digest, signature, unpacking and checks of a downloaded archive (blocking).
  StagedUpdate stageUpdate(const std::filesystem::path& archive, const UpdateRelease& release,
                           const InstalledAppBundle& installed) const;
  static void cleanupStaging(bool scriptStarted, const StagedUpdate& staged);
  static void removeDownloadedArchive(const std::filesystem::path& archive);
  // The trusted keys, decoded (32 raw bytes each).
  const std::vector<std::string>& trustedKeys() const { return trustedKeys_; }

 private:
  Executor executor() const;
  void setState(State s);
  static bool alive(const std::weak_ptr<int>& token) { return !token.expired(); }
  asio::awaitable<void> periodicLoop(std::weak_ptr<int> token);
  asio::awaitable<void> detachedCheck(std::weak_ptr<int> token, bool interactive);
  asio::awaitable<void> beginCheckTask(std::weak_ptr<int> token, uint64_t id);
  asio::awaitable<void> installTask(std::weak_ptr<int> token, uint64_t id, UpdateRelease release,
                                    InstalledAppBundle accepted);
  struct InstallRun;
  asio::awaitable<void> installSteps(std::weak_ptr<int> token, InstallRun& run);
  asio::awaitable<void> sleepContinuous(Nanos d);
  std::filesystem::path temporaryDirectory() const;
  StageRequest stageRequest(const std::filesystem::path& archive, const UpdateRelease& release,
                            const InstalledAppBundle& installed) const;

  AppUpdaterOptions options_;
  Clock& clock_;
  std::string manifestURL_;
  std::vector<std::string> trustedKeys_;

  State state_;
  std::optional<UpdateRelease> lastAvailableRelease_;
  std::optional<std::string> cachedInitialVersion_;
  Task periodicTask_;
  std::optional<uint64_t> lastCheckedAtNs_;  // nothing: the distant past
  Task activeTask_;
  uint64_t activeTaskID_ = 0;  // which operation owns activeTask_; a superseded one leaves the state alone
  std::map<int, std::function<void(AppUpdater&)>> observers_;
  int nextObserver_ = 1;
  std::shared_ptr<int> token_ = std::make_shared<int>(0);  // tasks hold it weakly
};

}  // namespace mk
