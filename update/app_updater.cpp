/*
 * Takes an update from finding a newer release to handing a staged bundle to the install script,
 * and publishes the changes of state on the way. Checks fetch the manifest and compare it with the
 * bundle on disk; an install downloads, stages, launches the script and asks the host to end. The
 * coroutines share one state, and other work can run while they wait, so after a wait they test
 * whether the updater still exists and whether their operation still owns that state. Cancellation
 * travels as an operation_aborted error, which takes an install back to the available state
 * instead of the failed one.
 */
#include "update/app_updater.h"

#include <signal.h>
#include <unistd.h>

#include <asio/error.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "sys/log.h"
#include "sys/paths.h"
#include "sys/settings_store.h"
#include "sys/signature.h"
#include "update/install_script.h"
#include "update/updater_error.h"
#include "update/version.h"

#ifndef MK_UPDATE_BASE_URL
#define MK_UPDATE_BASE_URL ""
#endif
#ifndef MK_UPDATE_PUBLIC_KEYS
#define MK_UPDATE_PUBLIC_KEYS ""
#endif

namespace mk {
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr const char* kNoBundle = "Automatic updates are only available when running from Marrowkite.app.";
constexpr const char* kNoServer = "This build has no update server, so it cannot check for updates.";

// The separator added at the end flushes the last key. Empty pieces are dropped, so "a, b" gives
// two keys: the comma stores "a", and the space after it finds nothing to store.
std::vector<std::string> splitKeyList(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text + ";") {
    if (c == ';' || c == ',' || c == ' ' || c == '\n' || c == '\t') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  return out;
}



// Turns a pending cancellation into the same error that an aborted wait throws, so that callers
// handle both in one place.
asio::awaitable<void> throwIfCancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) throw asio::system_error(asio::error::operation_aborted);
}

bool lastPathComponentIsTarXz(const std::string& url) {
  std::string path = url.substr(0, url.find_first_of("?#"));
  const std::string name = path.substr(path.find_last_of('/') + 1);
  return name.size() >= 7 && name.compare(name.size() - 7, 7, ".tar.xz") == 0;
}

}  // namespace

// --- State

bool AppUpdater::State::operator==(const State& o) const {
  if (kind != o.kind) return false;
  switch (kind) {
    case Kind::available: return release == o.release;
    case Kind::downloading: return version == o.version && progress == o.progress;
    case Kind::failed: return message == o.message;
    default: return true;
  }
}

// A check under way reads as "idle" to the outside; statusDocument relies on this text and
// therefore leaves out the available release during a check.
const char* AppUpdater::State::text() const {
  switch (kind) {
    case Kind::idle:
    case Kind::checking: return "idle";
    case Kind::available: return "available";
    case Kind::downloading: return "downloading";
    case Kind::verifying: return "verifying";
    case Kind::installing: return "installing";
    case Kind::failed: return "error";
  }
  return "idle";
}

// --- Creation

AppUpdater::AppUpdater(AppUpdaterOptions options)
    : options_(std::move(options)), clock_(options_.clock ? *options_.clock : Clock::steady()) {
  // The defaults are filled in once here, so later code calls these functions without testing for
  // null. clock_ is set from options_, not from the moved-from parameter, which works because
  // options_ is declared before it.
  if (!options_.makeSessionConfiguration) options_.makeSessionConfiguration = [] { return UpdateSessionConfiguration{}; };
  if (!options_.executableURLProvider) options_.executableURLProvider = [] { return runningExecutablePath(); };
  if (!options_.skippedUpdateVersion)
    options_.skippedUpdateVersion = [] { return readSkippedUpdateVersion(settingsFileURL()); };
  if (!options_.languageCode) options_.languageCode = [] { return std::string("en"); };
  if (!options_.terminateApplication) options_.terminateApplication = [] { ::kill(::getpid(), SIGTERM); };

  // Without a base URL this build has no update server; any other value must form an https URL, or the build
  // is broken.
  std::string base = options_.baseURL ? *options_.baseURL : MK_UPDATE_BASE_URL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (!base.empty()) {
    auto url = httpsURL(base + "/latest.json");
    if (!url) {
      logLine("updater", "The update server's base URL is not an https URL: " + base);
      std::abort();
    }
    manifestURL_ = *url;
  }

  const std::vector<std::string> keyTexts =
      options_.trustedPublicKeys ? *options_.trustedPublicKeys : splitKeyList(MK_UPDATE_PUBLIC_KEYS);
  for (const auto& text : keyTexts) {
    if (auto key = decodeBinaryText(text, 32))
      trustedKeys_.push_back(*key);
    else
      logLine("updater", "Ignoring an update signing key that is not 32 bytes of hex or base64.");
  }

  // Read once, so currentVersion keeps naming the version found at creation even after the bundle
  // on disk is replaced. Checks and installs use installedBundle, which reads the disk again.
  if (auto bundle = locateInstalledBundle(options_.executableURLProvider())) cachedInitialVersion_ = bundle->version;
}

// Cancelling only asks the tasks to stop. Dropping the token makes their weak copies expire, so a
// handler or coroutine that tests alive later returns before it touches a member.
AppUpdater::~AppUpdater() {
  periodicTask_.cancel();
  activeTask_.cancel();
  token_.reset();
}

AppUpdater& AppUpdater::shared() {
  static AppUpdater* instance = new AppUpdater();  // thread-safe one-time initialisation; lives for the process
  return *instance;
}

Executor AppUpdater::executor() const { return options_.executor ? *options_.executor : MainActor::executor(); }

fs::path AppUpdater::temporaryDirectory() const {
  return options_.temporaryDirectory ? options_.temporaryDirectory() : privateCacheDirectory();
}

// --- Publication

std::string AppUpdater::currentVersion() const { return cachedInitialVersion_.value_or("dev"); }

json AppUpdater::statusJSON() const { return statusDocument(currentVersion(), state_, lastAvailableRelease_); }

json AppUpdater::statusDocument(const std::string& current, const State& state,
                                const std::optional<UpdateRelease>& lastAvailable) {
  json doc{{"current", current}, {"state", state.text()}};
  // std::clamp hands NaN back unchanged, because comparisons with it are false, and JSON has no
  // such number; hence the separate test. A progress of 1.2 becomes 1.0.
  if (state.kind == State::Kind::downloading)
    doc["progress"] = std::isnan(state.progress) ? 0.0 : std::clamp(state.progress, 0.0, 1.0);
  if (state.kind == State::Kind::failed) doc["error"] = state.message;
  // The remembered release stays listed through download, verification, installation and failure,
  // not just in the available state.
  if (std::string_view(state.text()) != "idle" && lastAvailable) {
    doc["available"] = lastAvailable->version;
    if (!lastAvailable->notes.empty()) doc["notes"] = lastAvailable->notes;
  }
  return doc;
}

int AppUpdater::addDidChangeObserver(std::function<void(AppUpdater&)> observer) {
  const int token = nextObserver_++;
  observers_[token] = std::move(observer);
  return token;
}

void AppUpdater::removeDidChangeObserver(int token) { observers_.erase(token); }

void AppUpdater::publishState() {
  if (onStateChanged) onStateChanged(statusJSON());
  // Because the round runs over a copy, an observer removed by an earlier one is still called this
  // time, and one added during the round waits for the next change.
  auto observers = observers_;  // an observer may remove itself
  for (auto& [_, fn] : observers) fn(*this);
}

void AppUpdater::setState(State s) {
  state_ = std::move(s);
  publishState();
}

void AppUpdater::setLanguageCode(std::function<std::string()> code) {
  options_.languageCode = code ? std::move(code) : [] { return std::string("en"); };
}

void AppUpdater::reportCheckFailure(const std::string& message) {
  UpdateCheckFailureAlert alert;
  alert.message = message;
  alert.statusText = "currentVersion=" + currentVersion() + ", manifestURL=" + manifestURL_;
  if (showCheckFailureAlert)
    showCheckFailureAlert(alert);
  else
    logLine("update check", message);
}

void AppUpdater::showUpToDateAlert() {
  UpdateUpToDateAlert alert;
  auto bundle = installedBundle();
  alert.version = bundle ? bundle->version : currentVersion();
  if (showUpToDateAlertHook)
    showUpToDateAlertHook(alert);
  else
    logLine("update check", "Marrowkite " + alert.version + " is up to date.");
}

// --- Bundle and manifest

std::optional<InstalledAppBundle> AppUpdater::installedBundle() const {
  return locateInstalledBundle(options_.executableURLProvider());
}

InstalledAppBundle AppUpdater::requireInstalledBundle() const {
  auto bundle = installedBundle();
  if (!bundle) throw UpdaterError(10, kNoBundle);
  return *bundle;
}

asio::awaitable<UpdateManifest> AppUpdater::fetchManifest() {
  if (manifestURL_.empty()) throw UpdaterError(1, kNoServer);
  UpdateSessionConfiguration config = options_.makeSessionConfiguration();
  // Set after the factory has run, so these two limits replace whatever it chose.
  config.requestTimeout = 10s;
  config.resourceTimeout = 15s;
  UpdateResponse response = co_await httpsGet(config, manifestURL_);
  if (response.status < 200 || response.status > 299)
    throw UpdaterError(1, "Update server returned an unexpected response.");
  co_return UpdateManifest::parse(response.body);
}

// --- Checks

namespace {
using Kind = AppUpdater::State::Kind;
// Checking is left out because its callers treat it differently: after the fetch, an interactive
// check expects to find its own checking state.
bool isBusy(Kind k) { return k == Kind::downloading || k == Kind::verifying || k == Kind::installing; }
}  // namespace

asio::awaitable<std::optional<std::string>> AppUpdater::checkForUpdates(bool interactive, bool alert) {
  // Giving nothing here means that no check was made, so a caller can't read an empty result as
  // "up to date".
  if (isBusy(state_.kind) || state_.kind == Kind::checking) co_return std::nullopt;
  auto bundle = installedBundle();
  if (!bundle) {
    if (!interactive) co_return std::nullopt;
    setState(State::idle());
    if (alert) reportCheckFailure(kNoBundle);
    co_return std::string(kNoBundle);
  }
  // Noted before the fetch, so a failed attempt also counts as recent for checkIfStale.
  lastCheckedAtNs_ = clock_.nowNs();
  // A background check leaves the visible state alone until it has a result.
  if (interactive) setState(State::checking());

  std::weak_ptr<int> token = token_;
  std::optional<UpdateManifest> manifest;
  // The exception is kept and not handled at once, because the test for a living updater has to
  // come before either outcome is dealt with.
  std::exception_ptr failure;
  try {
    manifest = co_await fetchManifest();
  } catch (...) {
    failure = std::current_exception();
  }
  // The token is a local of the coroutine, so it can be tested even when the updater and its
  // members are gone.
  if (!alive(token)) co_return std::nullopt;

  if (failure) {
    const std::string message = exceptionText(failure);
    if (interactive) {
      // An install may have started during the fetch; only a state that is still checking is put
      // back to idle.
      if (state_.kind == Kind::checking) setState(State::idle());
      if (alert) reportCheckFailure(message);
    } else {
      logLine("update check", message);
    }
    co_return message;
  }

  // An install, or an interactive check, that began meanwhile owns the state.
  if (isBusy(state_.kind) || (state_.kind == Kind::checking && !interactive)) co_return std::nullopt;

  auto release = manifest->releaseNewerThan(bundle->version, options_.languageCode());
  if (release) {
    // A version the user chose to skip is passed over by background checks, while an interactive
    // check still offers it.
    if (!interactive && options_.skippedUpdateVersion() == release->version) {
      setState(State::idle());
    } else {
      lastAvailableRelease_ = release;
      setState(State::available(*release));
    }
  } else {
    lastAvailableRelease_.reset();
    setState(State::idle());
    if (interactive && alert) showUpToDateAlert();
  }
  co_return std::nullopt;
}

asio::awaitable<void> AppUpdater::sleepContinuous(Nanos d) {
  // Measured on the wall clock, which keeps running while the machine sleeps; waited for in short steps.
  const auto deadline = clock_.wallNow() + std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  for (;;) {
    const auto now = clock_.wallNow();
    if (now >= deadline) co_return;
    // A step is at most 10 minutes, so 25 minutes are waited as 10, 10 and 5. The wall clock is
    // read again after each step, so time spent asleep shortens the rest instead of being added to
    // it.
    co_await clock_.sleep(std::min<Nanos>(std::chrono::duration_cast<Nanos>(deadline - now), 10min));
  }
}

void AppUpdater::startPeriodicChecks() {
  if (periodicTask_.valid()) return;
  periodicTask_ = spawnTask(executor(), periodicLoop(token_), "update check");
}

asio::awaitable<void> AppUpdater::periodicLoop(std::weak_ptr<int> token) {
  // A cancelled wait ends the loop: the task is being stopped.
  co_await sleepContinuous(6s);
  for (;;) {
    co_await throwIfCancelled();
    if (!alive(token)) co_return;
    co_await checkForUpdates(false, true);
    if (!alive(token)) co_return;
    // The day is counted from the end of one check, so a slow check moves the later ones back.
    co_await sleepContinuous(86'400s);
  }
}

void AppUpdater::checkIfStale(double maxAgeSeconds) {
  const uint64_t now = clock_.nowNs();
  // Without an earlier check there is nothing to compare, and the check runs. With a maximum age
  // of 3,600 s, a check 1,800 s ago gives 1.8e12 ns, below 3.6e12, and the call returns.
  if (lastCheckedAtNs_ && static_cast<double>(now - *lastCheckedAtNs_) < maxAgeSeconds * 1e9) return;
  spawnTask(executor(), detachedCheck(token_, false), "update check");
}

// The token is passed by value and tested first, because the updater may be gone by the time the
// spawned task runs.
asio::awaitable<void> AppUpdater::detachedCheck(std::weak_ptr<int> token, bool interactive) {
  if (!alive(token)) co_return;
  co_await checkForUpdates(interactive, true);
}

// Unlike checkForUpdates, this runs in activeTask_, shows an error as the failed state and goes
// straight on to install. The checking state is set before the task is spawned, so a second call
// returns at the top.
void AppUpdater::beginCheck() {
  if (isBusy(state_.kind) || state_.kind == Kind::checking) return;
  activeTask_.cancel();
  activeTask_ = Task();
  if (!installedBundle()) {
    setState(State::failed(kNoBundle));
    return;
  }
  lastCheckedAtNs_ = clock_.nowNs();
  setState(State::checking());
  // The new number is taken before the task exists. An older task that wakes later finds that its
  // own number no longer matches and leaves the state alone.
  const uint64_t id = ++activeTaskID_;
  activeTask_ = spawnTask(executor(), beginCheckTask(token_, id), "update retry");
}

asio::awaitable<void> AppUpdater::beginCheckTask(std::weak_ptr<int> token, uint64_t id) {
  std::optional<UpdateManifest> manifest;
  std::exception_ptr failure;
  try {
    manifest = co_await fetchManifest();
    co_await throwIfCancelled();
  } catch (...) {
    failure = std::current_exception();
  }
  // The token has to be tested first, since activeTaskID_ is itself a member of the updater.
  if (!alive(token) || activeTaskID_ != id) co_return;
  if (failure) {
    if (isOperationAborted(failure)) co_return;
    const std::string message = exceptionText(failure);
    setState(State::failed(message));
    logLine("update retry failed", message);
    co_return;
  }
  // The bundle is read after the fetch, so the comparison uses the version on disk at this moment.
  auto bundle = installedBundle();
  std::optional<UpdateRelease> release;
  if (bundle) release = manifest->releaseNewerThan(bundle->version, options_.languageCode());
  if (release) {
    // install cancels whatever the slot holds; emptying it first keeps that call from cancelling
    // the coroutine that makes it.
    activeTask_ = Task();  // this task ends here; the install takes the slot
    install(*release);
  } else {
    lastAvailableRelease_.reset();
    setState(State::idle());
  }
}

bool AppUpdater::installAvailableUpdate() {
  switch (state_.kind) {
    case Kind::available: install(state_.release); return true;
    case Kind::downloading:
    case Kind::verifying:
    case Kind::installing: return true;
    case Kind::failed:
      // A retry needs a release that was announced before, but it fetches the manifest again
      // instead of reusing that release, whose data may be out of date.
      if (!lastAvailableRelease_) return false;
      beginCheck();
      return true;
    case Kind::idle:
    case Kind::checking: return false;
  }
  return false;
}

void AppUpdater::checkFromMenu() {
  switch (state_.kind) {
    case Kind::available: install(state_.release); break;
    case Kind::failed:
    case Kind::idle: spawnTask(executor(), detachedCheck(token_, true), "update check"); break;
    default: break;
  }
}

// --- Installation

void AppUpdater::checkWritePermission(const InstalledAppBundle& bundle) {
  // Replacing a folder changes the entry in its parent, so write permission on the bundle alone
  // would not do.
  const fs::path parent = bundle.url.parent_path();
  if (::access(parent.c_str(), W_OK) != 0 || ::access(bundle.url.c_str(), W_OK) != 0)
    throw UpdaterError(9, "Cannot update " + bundle.url.filename().string() + " in " + parent.string() +
                              " without write permission. Move Marrowkite.app to ~/Applications or install the "
                              "update manually.");
}

void AppUpdater::install(const UpdateRelease& requested) {
  const UpdateRelease release = requested;  // `requested` may be the state's own, which changes below
  activeTask_.cancel();
  activeTask_ = Task();
  // Remembered before the checks, so that a rejected install can still be retried through
  // installAvailableUpdate.
  lastAvailableRelease_ = release;
  InstalledAppBundle bundle;
  try {
    bundle = requireInstalledBundle();
    if (!isNewerVersion(release.version, bundle.version))
      throw UpdaterError(11, "Update version " + release.version + " is not newer than installed version " +
                                 bundle.version + ".");
    checkWritePermission(bundle);
    // Nothing could be verified: refuse before downloading anything.
    if (trustedKeys_.empty()) verifyUpdateSignature(release.version, release.sha256, release.signature, {});
  } catch (const std::exception& e) {
    // Raising the number disowns the task cancelled above: when its abort arrives, it sees another
    // number and can't overwrite the failed state.
    ++activeTaskID_;
    setState(State::failed(e.what()));
    logLine("update install rejected", e.what());
    return;
  }
  // Set here and not left to the task, so that checks started before the task first runs already
  // find the updater busy.
  setState(State::downloading(release.version, 0));
  const uint64_t id = ++activeTaskID_;
  activeTask_ = spawnTask(executor(), installTask(token_, id, release, bundle), "update install");
}

void AppUpdater::cancelActiveTask() { activeTask_.cancel(); }

asio::awaitable<fs::path> AppUpdater::downloadWithFallback(std::vector<std::string> urls,
                                                           std::function<void(double)> progress) {
  // This error is what an empty list ends with. Otherwise it is replaced at each failure, so after
  // three failed addresses the caller gets the third error.
  std::exception_ptr last = std::make_exception_ptr(UpdaterError(2, "No download URL available."));
  for (const auto& url : urls) {
    // Carried out of the handler because C++ does not allow co_await inside a catch block, and the
    // cancellation test below needs one.
    std::exception_ptr error;
    try {
      fs::path file = co_await downloadSingle(url, progress);
      co_return file;
    } catch (...) {
      error = std::current_exception();
    }
    // A cancelled download must not move on to the next address.
    if (isOperationAborted(error)) std::rethrow_exception(error);
    logLine("updater", "download failed from " + url + " (" + exceptionText(error) +
                           "), trying fallback\u2026");
    last = error;
    // Catches a cancellation that surfaced as some other error, before another download starts.
    co_await throwIfCancelled();
  }
  std::rethrow_exception(last);
}

asio::awaitable<fs::path> AppUpdater::downloadSingle(std::string url, std::function<void(double)> progress) {
  UpdateSessionConfiguration config = options_.makeSessionConfiguration();
  config.requestTimeout = 15s;
  config.resourceTimeout = 300s;
  // The fresh UUID keeps downloads apart, so a superseded one that is still cleaning up removes
  // its own file and not that of its successor.
  const fs::path archive = temporaryDirectory() / ("Marrowkite-download-" + newUUIDText() + "." +
                                                   (lastPathComponentIsTarXz(url) ? "tar.xz" : "zip"));
  const long status = co_await httpsDownload(config, url, archive, progress, clock_);
  // A status of 0 is not taken as a failure; in that case the test for a regular file below
  // decides.
  if (status != 0 && (status < 200 || status > 299))
    throw UpdaterError(3, "Download failed with HTTP status " + std::to_string(status) + ".");
  std::error_code ec;
  if (!fs::is_regular_file(archive, ec)) throw UpdaterError(3, "Download did not produce a file.");
  if (progress) progress(1.0);
  co_return archive;
}

StagedUpdate AppUpdater::stageUpdate(const fs::path& archive, const UpdateRelease& release,
                                     const InstalledAppBundle& installed) const {
  return mk::stageUpdate(stageRequest(archive, release, installed));
}

// Gathers all that staging needs into one value, so the work on another thread is given no
// reference to the updater.
StageRequest AppUpdater::stageRequest(const fs::path& archive, const UpdateRelease& release,
                                      const InstalledAppBundle& installed) const {
  StageRequest q;
  q.archive = archive;
  q.sha256 = release.sha256;
  q.signature = release.signature;
  q.version = release.version;
  q.installed = installed;
  q.trustedKeys = trustedKeys_;
  q.temporaryFolder = temporaryDirectory();
  return q;
}

void AppUpdater::cleanupStaging(bool scriptStarted, const StagedUpdate& staged) {
  // A started script has been handed the staging folder, and removing it would take the files from
  // under it. Errors in the removal are ignored, since cleaning up must not hide the result of the
  // install.
  if (scriptStarted) return;
  std::error_code ec;
  fs::remove_all(staged.stagingFolder, ec);
}

void AppUpdater::removeDownloadedArchive(const fs::path& archive) {
  std::error_code ec;
  fs::remove(archive, ec);
}

// Records how far an install has come. It lives in installTask and is filled in by installSteps,
// so after an exception the caller still knows which files exist and whether a script is running.
// An empty optional means that the step did not finish.
struct AppUpdater::InstallRun {
  UpdateRelease release;
  InstalledAppBundle accepted;
  std::optional<fs::path> archive;
  std::optional<StagedUpdate> staged;
  bool scriptStarted = false;
  pid_t scriptPID = -1;
};

asio::awaitable<void> AppUpdater::installSteps(std::weak_ptr<int> token, InstallRun& run) {
  const Executor ex = executor();
  std::function<void(double)> progress = [this, token, ex, version = run.release.version](double fraction) {
    // The callback only posts, so wherever it is called from, the state changes on the executor. A
    // post can run late: the final 1.0 may arrive after verification has begun, and the test of
    // the kind then drops it instead of moving the state back to downloading.
    asio::post(ex, [this, token, version, fraction] {
      if (!alive(token) || state_.kind != Kind::downloading) return;
      setState(State::downloading(version, fraction));
    });
  };

  run.archive = co_await downloadWithFallback(run.release.urls, progress);
  // Thrown instead of returned, so that installTask still removes the files; that cleanup uses its
  // own locals and static functions, not members of the updater.
  if (!alive(token)) throw asio::system_error(asio::error::operation_aborted);
  co_await throwIfCancelled();
  setState(State::verifying());

  const StageRequest request = stageRequest(*run.archive, run.release, run.accepted);
  run.staged = co_await stageUpdateOnThread(request);
  if (!alive(token)) throw asio::system_error(asio::error::operation_aborted);
  co_await throwIfCancelled();

  // Download and staging take time in which the application may have been moved or its permissions
  // changed, so location and write access are tested again just before the script is launched.
  const InstalledAppBundle current = requireInstalledBundle();
  if (current.url != run.accepted.url)
    throw UpdaterError(12, "Installed Marrowkite.app location changed during update verification.");
  checkWritePermission(current);
  setState(State::installing());

  const pid_t host = options_.hostProcessID > 0 ? options_.hostProcessID : ::getpid();
  run.scriptPID =
      launchInstallScript(run.staged->bundle, current.url, run.staged->stagingFolder, host, options_.relaunchProgram);
  // Set directly after the launch. If the launch throws, the flag stays false and the staging
  // folder is removed.
  run.scriptStarted = true;
  removeDownloadedArchive(*run.archive);
  // This wait is the last point at which the install can be cancelled; the abort then reaches
  // installTask, which ends the script.
  co_await sleepContinuous(150ms);
  co_await throwIfCancelled();
  options_.terminateApplication();
}

asio::awaitable<void> AppUpdater::installTask(std::weak_ptr<int> token, uint64_t id, UpdateRelease release,
                                              InstalledAppBundle accepted) {
  if (!alive(token)) co_return;
  setState(State::downloading(release.version, 0));

  InstallRun run;
  run.release = release;
  run.accepted = accepted;
  std::exception_ptr failure;
  try {
    co_await installSteps(token, run);
  } catch (...) {
    failure = std::current_exception();
  }

  const bool cancelled = failure && isOperationAborted(failure);
  if (cancelled && run.scriptStarted) {
    // The host stays: the script must not swap the bundle when the host ends some other time.
    endInstallScript(run.scriptPID);
    // With the script ended, the staging folder has no other user, and clearing the flag lets
    // cleanupStaging remove it. The order matters: the script must be ended first.
    run.scriptStarted = false;
  }
  // After a launch the archive is already gone; removing a missing file is no error, so both paths
  // can share this line.
  if (run.archive) removeDownloadedArchive(*run.archive);
  if (run.staged) cleanupStaging(run.scriptStarted, *run.staged);
  if (!failure) co_return;  // termination was asked for; the state stays installing
  // The files are cleaned up before this test, since that is due even when a newer operation owns
  // the state or the updater is gone.
  if (!alive(token) || activeTaskID_ != id) co_return;
  if (cancelled) {
    // A cancelled install offers the same release again, so the user can restart it without
    // another check.
    setState(State::available(release));
  } else {
    const std::string message = exceptionText(failure);
    setState(State::failed(message));
    logLine("update install failed", message);
  }
}

}  // namespace mk
