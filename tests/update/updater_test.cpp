/*
 * Exercises the updater from its state document through checks, downloads and verification to the
 * swap and relaunch of a bundle. Most tests serve a manifest, run check(), start the install and
 * pump the io_context until a state is reached; once the host has been stopped, the install script
 * works in its own process and is watched through files with waitUntil(). Failures are judged by
 * the state, the log, what the server was asked for and what is left on disk. Tests that replace
 * options do so before makeUpdater(), and a LogCapture has to exist before the lines it is to
 * count.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "sys/log.h"
#include "sys/process.h"
#include "update/updater_error.h"
#include "update_fixture.h"

using namespace mk;
using namespace mk::test;
using namespace std::chrono_literals;
using nlohmann::json;
using State = AppUpdater::State;

namespace {

const char* kNoBundle = "Automatic updates are only available when running from Marrowkite.app.";

// Every log line while it lives.
struct LogCapture {
  // The sink is a lambda without captures, so the lines are static and shared by all captures. A
  // new capture clears them and replaces the sink, so two must not overlap.
  static inline std::mutex mutex;
  static inline std::vector<std::string> lines;
  LogCapture() {
    std::lock_guard lock(mutex);
    lines.clear();
    setLogSink([](const std::string& line, void*) {
      std::lock_guard lock(mutex);
      lines.push_back(line);
    }, nullptr);
  }
  ~LogCapture() { setLogSink(nullptr, nullptr); }
  // Counts lines that contain the text anywhere, so callers need not know what a log line starts
  // with.
  size_t count(const std::string& part) const {
    std::lock_guard lock(mutex);
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != l.npos; });
  }
};

std::vector<std::string> stateTexts(const std::vector<json>& docs) {
  std::vector<std::string> out;
  for (const auto& d : docs) out.push_back(d["state"]);
  return out;
}

}  // namespace

TEST(UpdaterState, StateDocument) {
  UpdateRelease r{"2.1", "Notes.", {"https://a.test/x.zip"}, "ab", ""};
  UpdateRelease quiet{"2.1", "", {"https://a.test/x.zip"}, "ab", ""};
  struct Row {
    State state;
    std::optional<UpdateRelease> last;
    json want;
  };
  // Checking is reported as idle, and idle leaves out a remembered release. Progress is held
  // between 0 and 1, so 1.7 becomes 1.0 and -0.5 becomes 0.0. While downloading or failed, the
  // version and notes come from the remembered release, so they are absent without one, and empty
  // notes are left out altogether.
  const Row rows[] = {
      {State::idle(), r, {{"current", "1.0"}, {"state", "idle"}}},
      {State::checking(), r, {{"current", "1.0"}, {"state", "idle"}}},
      {State::available(r), r, {{"current", "1.0"}, {"state", "available"}, {"available", "2.1"}, {"notes", "Notes."}}},
      {State::available(quiet), quiet, {{"current", "1.0"}, {"state", "available"}, {"available", "2.1"}}},
      {State::downloading("2.1", 1.7), std::nullopt, {{"current", "1.0"}, {"state", "downloading"}, {"progress", 1.0}}},
      {State::downloading("2.1", -0.5), r,
       {{"current", "1.0"}, {"state", "downloading"}, {"progress", 0.0}, {"available", "2.1"}, {"notes", "Notes."}}},
      {State::downloading("2.1", 0.25), std::nullopt, {{"current", "1.0"}, {"state", "downloading"}, {"progress", 0.25}}},
      {State::verifying(), std::nullopt, {{"current", "1.0"}, {"state", "verifying"}}},
      {State::installing(), std::nullopt, {{"current", "1.0"}, {"state", "installing"}}},
      {State::failed("Boom."), r,
       {{"current", "1.0"}, {"state", "error"}, {"error", "Boom."}, {"available", "2.1"}, {"notes", "Notes."}}},
  };
  for (const auto& row : rows) EXPECT_EQ(AppUpdater::statusDocument("1.0", row.state, row.last), row.want) << row.want;
  // Equality covers the data in a state as well as its kind, which the other tests rely on when
  // they compare with State::failed(message).
  EXPECT_EQ(State::downloading("2", 0.5), State::downloading("2", 0.5));
  EXPECT_NE(State::downloading("2", 0.5), State::downloading("2", 0.6));
  EXPECT_NE(State::idle(), State::checking());
  EXPECT_EQ(State::failed("a"), State::failed("a"));
}

TEST_F(UpdaterFixture, OutsideABundleNothingIsFetched) {
  AppUpdaterOptions o = options();
  // This path has no .app folder above it, so the updater finds no bundle and reports its version
  // as "dev".
  o.executableURLProvider = [this] { return std::optional<fs::path>(dir / "marrowkite"); };
  makeUpdater(std::move(o));
  std::vector<UpdateCheckFailureAlert> alerts;
  updater->showCheckFailureAlert = [&](const UpdateCheckFailureAlert& a) { alerts.push_back(a); };

  EXPECT_EQ(updater->currentVersion(), "dev");
  EXPECT_EQ(check(false), std::nullopt) << "the periodic check stays silent";
  EXPECT_TRUE(published.empty());
  // An interactive check hands the message back and publishes one idle document; the alert depends
  // on the second argument, as the next check shows.
  EXPECT_EQ(check(true, false), kNoBundle);
  EXPECT_EQ(stateText(), "idle");
  EXPECT_EQ(published.size(), 1u);
  EXPECT_TRUE(alerts.empty());
  EXPECT_EQ(check(true, true), kNoBundle);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].message, kNoBundle);
  EXPECT_EQ(alerts[0].tag, "update-error");
  EXPECT_EQ(alerts[0].statusText, "currentVersion=dev, manifestURL=" + server.url("/latest.json"));

  // Unlike checkForUpdates(), which returned the message and left the state idle, beginCheck()
  // leaves the failure in the state. Since no release was ever found, there is nothing for an
  // install to retry.
  updater->beginCheck();
  EXPECT_EQ(updater->state(), State::failed(kNoBundle));
  EXPECT_FALSE(updater->installAvailableUpdate()) << "failed without a remembered release";
  EXPECT_TRUE(server.responder().requests().empty());
}

TEST_F(UpdaterFixture, ABuildWithoutAnUpdateServerChecksNothing) {
  AppUpdaterOptions o = options();
  o.baseURL = "";
  makeUpdater(std::move(o));
  // An empty base URL gives an empty manifest URL, not a bare "/latest.json", and the check stops
  // before any request.
  EXPECT_EQ(updater->manifestURL(), "");
  EXPECT_EQ(check(true), "This build has no update server, so it cannot check for updates.");
  EXPECT_EQ(stateText(), "idle");
  EXPECT_TRUE(server.responder().requests().empty());
}

TEST_F(UpdaterFixture, InteractiveChecks) {
  makeUpdater();
  EXPECT_EQ(updater->currentVersion(), "1.0.0");
  EXPECT_EQ(updater->manifestURL(), server.url("/latest.json"));
  std::vector<UpdateUpToDateAlert> upToDate;
  updater->showUpToDateAlertHook = [&](const UpdateUpToDateAlert& a) { upToDate.push_back(a); };
  int notifications = 0;
  updater->addDidChangeObserver([&](AppUpdater&) { ++notifications; });

  auto release = publishNewer();
  server.serveManifest(release.manifest());
  EXPECT_EQ(check(true), std::nullopt);
  EXPECT_EQ(stateTexts(published), (std::vector<std::string>{"idle", "available"})) << "checking shows as idle";
  // Observers are told once for each published document, here idle and available.
  EXPECT_EQ(notifications, 2);
  EXPECT_EQ(updater->statusJSON(), (json{{"current", "1.0.0"}, {"state", "available"}, {"available", "2.0.0"},
                                          {"notes", "Fixes."}}));
  ASSERT_TRUE(updater->lastAvailableRelease());
  EXPECT_EQ(updater->lastAvailableRelease()->urls, std::vector<std::string>{release.url});

  // Nothing newer: idle, the remembered release is cleared, and the up-to-date alert when asked for.
  server.serveManifest({{"version", "1.0.0"}, {"platforms", {{"linux", {{"sha256", "00"}, {"url", release.url}}}}}});
  // The served version now equals the installed one. The first check does not ask for an alert and
  // gets none; the second does.
  EXPECT_EQ(check(true, false), std::nullopt);
  EXPECT_TRUE(upToDate.empty());
  EXPECT_EQ(check(true, true), std::nullopt);
  ASSERT_EQ(upToDate.size(), 1u);
  EXPECT_EQ(upToDate[0].version, "1.0.0");
  EXPECT_EQ(upToDate[0].tag, "update-info");
  EXPECT_EQ(stateText(), "idle");
  // The release found earlier has to be forgotten, or a later install could still start from it.
  EXPECT_FALSE(updater->lastAvailableRelease());
  for (const auto& r : server.responder().requests()) EXPECT_EQ(r.method, "GET");
}

TEST_F(UpdaterFixture, CheckFailures) {
  makeUpdater();
  // The capture starts before the table of interactive failures, which matters for the count of
  // log lines near the end of the test.
  LogCapture log;
  struct Row {
    const char* what;
    std::function<void()> serve;
    std::string message;  // empty: any transport message
  };
  const Row rows[] = {
      {"server error", [&] { server.serve("/latest.json", "{}", 500); }, "Update server returned an unexpected response."},
      {"not an object", [&] { server.serve("/latest.json", "[1]"); }, "Invalid JSON object."},
      {"no platforms", [&] { server.serve("/latest.json", R"({"version": "2.0"})"); }, "Invalid update manifest."},
  };
  for (const auto& row : rows) {
    row.serve();
    // An interactive failure is returned to the caller and leaves the state idle, not failed.
    EXPECT_EQ(check(true), row.message) << row.what;
    EXPECT_EQ(stateText(), "idle") << row.what;
  }

  // A non-interactive failure leaves the state alone and only logs.
  auto release = publishNewer();
  server.serveManifest(release.manifest());
  EXPECT_EQ(check(false), std::nullopt);
  EXPECT_EQ(stateText(), "available");
  server.serve("/latest.json", "{}", 404);
  // Remembers how many documents were published so far, because a background failure must not add
  // one or disturb the available update.
  const size_t before = published.size();
  EXPECT_EQ(check(false), "Update server returned an unexpected response.");
  EXPECT_EQ(published.size(), before);
  EXPECT_EQ(stateText(), "available");
  // The first row of the table failed with the same message, but interactively. The count of one
  // therefore shows that this line is written for the background check and not for the interactive
  // one.
  EXPECT_EQ(log.count("Marrowkite update check: Update server returned an unexpected response."), 1u);

  // A server whose certificate the session does not trust is never read.
  AppUpdaterOptions o = options();
  // An empty configuration names no CA file, so the test server's certificate has no trusted
  // issuer. The connection ends in the handshake, and the request count taken below must stay the
  // same.
  o.makeSessionConfiguration = [] { return UpdateSessionConfiguration{}; };
  makeUpdater(std::move(o));
  const size_t requests = server.responder().requests().size();
  auto message = check(true);
  ASSERT_TRUE(message);
  EXPECT_NE(message->find("certificate"), std::string::npos) << *message;
  EXPECT_EQ(stateText(), "idle");
  EXPECT_EQ(server.responder().requests().size(), requests);
}

TEST_F(UpdaterFixture, SkippedVersionHoldsOnlyForBackgroundChecks) {
  makeUpdater();
  server.serveManifest(publishNewer().manifest());
  skippedVersion = "2.0.0";
  EXPECT_EQ(check(false), std::nullopt);
  EXPECT_EQ(stateText(), "idle");
  EXPECT_EQ(check(true), std::nullopt);
  EXPECT_EQ(stateText(), "available");
  // A background check that finds the skipped version takes an already shown update back to idle,
  // while the release itself stays remembered.
  EXPECT_EQ(check(false), std::nullopt);
  EXPECT_EQ(stateText(), "idle");
  ASSERT_TRUE(updater->lastAvailableRelease()) << "the skipped release stays remembered";
  // "2.0" and "2.0.0" are compared as text, so this setting does not match and the update is
  // offered.
  skippedVersion = "2.0";
  EXPECT_EQ(check(false), std::nullopt);
  EXPECT_EQ(stateText(), "available") << "compared exactly as stored";
}

TEST_F(UpdaterFixture, SkippedVersionIsReadFromTheSettingsFile) {
  ScopedEnv settings("MARROWKITE_SETTINGS_PATH", (dir / "settings.json").c_str());
  AppUpdaterOptions o = options();
  // Without this callback the updater reads the settings file named by the environment variable
  // above, which stays set until the test ends.
  o.skippedUpdateVersion = nullptr;  // the settings file, as in the application
  makeUpdater(std::move(o));
  server.serveManifest(publishNewer().manifest());
  writeText(dir / "settings.json", R"({"skippedUpdateVersion": "2.0.0", "directNetwork": {"enabled": false}})");
  EXPECT_EQ(check(false), std::nullopt);
  EXPECT_EQ(stateText(), "idle");
  // The value is now a number instead of a string. It counts as no skipped version and does not
  // make the check fail.
  writeText(dir / "settings.json", R"({"skippedUpdateVersion": 2})");
  EXPECT_EQ(check(false), std::nullopt);
  EXPECT_EQ(stateText(), "available");
  EXPECT_EQ(readText(dir / "settings.json"), R"({"skippedUpdateVersion": 2})") << "only read";
}

TEST_F(UpdaterFixture, SecondCheckWhileOneRuns) {
  makeUpdater();
  server.serveManifest(publishNewer().manifest());
  std::optional<std::optional<std::string>> first;
  asio::co_spawn(ctx, updater->checkForUpdates(true, false),
                 [&](std::exception_ptr, std::optional<std::string> r) { first = r; });
  // One poll carries the first check to its wait for the server, so the state is checking when the
  // second one arrives.
  ctx.poll();
  ASSERT_EQ(updater->state().kind, State::Kind::checking);
  EXPECT_EQ(check(true), std::nullopt) << "returns at once";
  EXPECT_EQ(check(false), std::nullopt);
  ASSERT_TRUE(pump([&] { return first.has_value(); }));
  EXPECT_EQ(stateText(), "available");
  // The number of requests is the real proof: both later checks returned without an error, but
  // neither fetched the manifest itself.
  EXPECT_EQ(server.requestsFor("/latest.json"), 1u);
}

TEST_F(UpdaterFixture, PeriodicChecksRunOnTheClock) {
  makeUpdater();
  server.serveManifest(publishNewer().manifest());
  const uint64_t start = clock.nowNs();
  updater->startPeriodicChecks();
  // The second call must not start another loop; otherwise the request counts below would run
  // ahead.
  updater->startPeriodicChecks();
  ASSERT_TRUE(pump([&] { return server.requestsFor("/latest.json") == 1 && stateText() == "available"; }));
  // The first check is due 6 seconds after the start. pump() jumps from deadline to deadline, so
  // the virtual time when the request is seen must lie between 6 and 7 seconds.
  EXPECT_GE(clock.nowNs() - start, 6'000'000'000ULL);
  EXPECT_LT(clock.nowNs() - start, 7'000'000'000ULL);
  ASSERT_TRUE(pump([&] { return server.requestsFor("/latest.json") == 2; }));
  // The next check follows a day later: 6 + 86,400 = 86,406 seconds after the start, again with
  // less than a second to spare. The test takes moments of real time.
  EXPECT_GE(clock.nowNs() - start, (6ULL + 86'400ULL) * 1'000'000'000ULL);
  EXPECT_LT(clock.nowNs() - start, (7ULL + 86'400ULL) * 1'000'000'000ULL);
  EXPECT_EQ(server.requestsFor("/latest.json"), 2u) << "one loop only";
}

TEST_F(UpdaterFixture, StaleCheck) {
  makeUpdater();
  server.serveManifest(publishNewer().manifest());
  updater->checkIfStale(1800);  // never checked: stale
  ASSERT_TRUE(pump([&] { return stateText() == "available"; }));
  EXPECT_EQ(server.requestsFor("/latest.json"), 1u);
  updater->checkIfStale(1800);
  // The context ran out of work in the pump above and must be restarted, or poll() would return 0
  // whatever checkIfStale() had started.
  ctx.restart();
  EXPECT_EQ(ctx.poll(), 0u) << "a fresh check starts nothing";
  // At least 1,800 seconds have now passed since the last check, so the same limit makes it stale.
  clock.advance(1800s);
  updater->checkIfStale(1800);
  ASSERT_TRUE(pump([&] { return server.requestsFor("/latest.json") == 2; }));
}

TEST_F(UpdaterFixture, InstallsAndTheNewVersionRuns) {
  makeUpdater();
  auto release = publishNewer();
  server.serveManifest(release.manifest());
  EXPECT_EQ(check(true), std::nullopt);
  ASSERT_TRUE(updater->installAvailableUpdate());
  // The state is already downloading when the call returns, before the io_context runs again, so
  // the interface can show it at once.
  EXPECT_EQ(updater->statusJSON(), (json{{"current", "1.0.0"}, {"state", "downloading"}, {"progress", 0.0},
                                          {"available", "2.0.0"}, {"notes", "Fixes."}}));
  // A second call during the install answers true without starting another; the single archive
  // request at the end confirms it.
  EXPECT_TRUE(updater->installAvailableUpdate()) << "already under way";
  ASSERT_TRUE(pump([&] { return terminations == 1; }));
  EXPECT_EQ(stateText(), "installing") << "the host is ending";
  auto texts = stateTexts(published);
  // Progress publishes several downloading documents in a row. Dropping neighbouring repeats
  // leaves the order of the states, whatever the number of progress steps.
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"idle", "available", "downloading", "verifying", "installing"}));

  // The script swaps the bundle once the host has gone and starts the new one.
  ASSERT_TRUE(waitUntil([&] { return stagingFolders().empty() && fs::exists(marker); }, 60s));
  EXPECT_EQ(installedVersion(), "2.0.0");
  // The shell creates the marker file before its line is written, so the text is waited for
  // separately. The space before the newline comes from the empty argument list.
  EXPECT_TRUE(waitUntil([&] { return readText(marker) == "2.0.0 \n"; }, 10s)) << readText(marker);
  // No backup or half-copied bundle may be left beside the installed one.
  EXPECT_EQ(applications(), std::vector<std::string>{"Marrowkite.app"});
  EXPECT_EQ(server.requestsFor("/releases/Marrowkite.tar.xz"), 1u);
}

TEST_F(UpdaterFixture, VerificationFailuresKeepTheInstalledBundle) {
  struct Row {
    const char* what;
    std::function<PublishedRelease()> release;
    std::string message;
  };
  const Row rows[] = {
      {"bad digest", [&] {
         auto r = publishNewer();
         // The false digest is signed again with the right key, so the signature holds and the
         // mismatch with the archive itself is what fails.
         r.sha256 = std::string(64, 'f');
         r.signature = server.key().sign(updateSignatureMessage(r.version, r.sha256));
         return r;
       }, "Downloaded update failed SHA-256 integrity check."},
      {"bad signature", [&] {
         auto r = publishNewer();
         // The signature is well formed and covers the right message, but its key is not among the
         // trusted ones.
         SigningKey stranger;
         r.signature = stranger.sign(updateSignatureMessage(r.version, r.sha256));
         return r;
       }, "Update package failed signature verification."},
      {"no signature", [&] {
         auto r = publishNewer();
         r.signature = "";
         return r;
       }, "Update package failed signature verification."},
      {"older version inside", [&] { return publish("2.0.0", BundleSpec("0.9.0")); },
       "Update archive version 0.9.0 is not newer than installed version 1.0.0."},
      {"not a bundle of this application", [&] { return publish("2.0.0", BundleSpec("2.0.0").withPackageType("BNDL")); },
       "Update archive did not contain a valid Marrowkite.app bundle."},
      {"missing archive", [&] {
         auto r = publishNewer();
         r.url = server.url("/releases/gone.tar.xz");
         return r;
       }, "Download failed with HTTP status 404."},
  };
  LogCapture log;
  for (const auto& row : rows) {
    // Two rows end in the same message and share one log capture, so the test compares with the
    // count before this row instead of expecting exactly one.
    const size_t logged = log.count("Marrowkite update install failed: " + row.message);
    // A new updater for each row keeps the failure and the remembered release of the previous row
    // out of this one.
    makeUpdater();
    published.clear();
    server.serveManifest(row.release().manifest());
    EXPECT_EQ(check(true), std::nullopt) << row.what;
    ASSERT_TRUE(updater->installAvailableUpdate()) << row.what;
    ASSERT_TRUE(pump([&] { return settled(); })) << row.what;
    EXPECT_EQ(updater->state(), State::failed(row.message)) << row.what;
    EXPECT_EQ(updater->statusJSON()["error"], row.message) << row.what;
    // The failed release stays remembered, so the document still names it beside the error.
    EXPECT_EQ(updater->statusJSON()["available"], "2.0.0") << row.what;
    EXPECT_EQ(log.count("Marrowkite update install failed: " + row.message), logged + 1) << row.what;
    EXPECT_EQ(terminations, 0) << row.what;
    EXPECT_TRUE(stagingFolders().empty()) << row.what << ": archive and staging folder removed";
    EXPECT_EQ(installedVersion(), "1.0.0") << row.what;
    EXPECT_EQ(applications(), std::vector<std::string>{"Marrowkite.app"}) << row.what;
  }
}

TEST_F(UpdaterFixture, BundleMovedDuringTheInstallFails) {
  // The path is shared with the provider, so changing it later changes what the updater finds
  // while the install is under way.
  auto exe = std::make_shared<fs::path>(installedApp / "Contents" / "MacOS" / "marrowkite");
  AppUpdaterOptions o = options();
  o.executableURLProvider = [exe] { return std::optional<fs::path>(*exe); };
  makeUpdater(std::move(o));
  server.serveManifest(publishNewer().manifest());
  EXPECT_EQ(check(true), std::nullopt);
  // The io_context does not run between this call and the rename, so the bundle has moved by the
  // time the rest of the install proceeds.
  ASSERT_TRUE(updater->installAvailableUpdate());
  // The running executable is now found elsewhere, as after the user moved the bundle.
  const fs::path moved = dir / "Elsewhere" / "Marrowkite.app";
  fs::create_directories(moved.parent_path());
  fs::rename(installedApp, moved);
  *exe = moved / "Contents" / "MacOS" / "marrowkite";
  ASSERT_TRUE(pump([&] { return settled(); }));
  EXPECT_EQ(updater->state(), State::failed("Installed Marrowkite.app location changed during update verification."));
  EXPECT_TRUE(stagingFolders().empty());
  // The moved bundle must be untouched too: neither replaced at its new place nor put back at the
  // old one.
  EXPECT_EQ(validateBundle(moved)->version, "1.0.0");
  EXPECT_EQ(terminations, 0);
}

// Calls install() directly with a hand-made release, so no check stands in front of the refusals.
// Each one must be in the state as soon as the call returns.
TEST_F(UpdaterFixture, RefusalsBeforeAnyDownload) {
  LogCapture log;
  auto release = publishNewer();
  UpdateRelease r{"2.0.0", "", {release.url}, release.sha256, release.signature};
  struct Row {
    const char* what;
    std::function<void(AppUpdaterOptions&)> tweak;
    UpdateRelease release;
    std::string message;
  };
  UpdateRelease same = r;
  // Offers the installed version itself, which is refused because an update has to be strictly
  // newer.
  same.version = "1.0.0";
  const Row rows[] = {
      {"same version", [](AppUpdaterOptions&) {}, same, "Update version 1.0.0 is not newer than installed version 1.0.0."},
      {"no signing key in this build", [](AppUpdaterOptions& o) { o.trustedPublicKeys = std::vector<std::string>{}; }, r,
       "This build has no update signing key, so it cannot verify updates. Install the update manually."},
      {"not running from a bundle", [this](AppUpdaterOptions& o) {
         o.executableURLProvider = [this] { return std::optional<fs::path>(dir / "marrowkite"); };
       }, r, kNoBundle},
  };
  for (const auto& row : rows) {
    AppUpdaterOptions o = options();
    row.tweak(o);
    makeUpdater(std::move(o));
    updater->install(row.release);
    EXPECT_EQ(updater->state(), State::failed(row.message)) << row.what;
    EXPECT_EQ(log.count("Marrowkite update install rejected: " + row.message), 1u) << row.what;
    // Gives anything the refused install might have started a chance to run, so that the request
    // count after the loop means something.
    ctx.restart();
    ctx.poll();
  }
  EXPECT_EQ(server.requestsFor("/releases/Marrowkite.tar.xz"), 0u);
}

TEST_F(UpdaterFixture, UnwritableFolderIsRefusedBeforeDownload) {
  // Permission bits do not stop root, so the refusal could not be seen under that user. The test
  // starts its own executable again under user and group 65534, limited to this one case, and
  // judges that run's result.
  if (geteuid() == 0) {
    // Root may write anywhere: the case runs again as an unprivileged user.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
    auto r = runProcess({.argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                  fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + filter},
                         .timeout = 120s});
    EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
    // The exit status alone is not enough, since a filter that matches no test also ends with
    // success.
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
    return;
  }
  makeUpdater();
  auto release = publishNewer();
  server.serveManifest(release.manifest());
  EXPECT_EQ(check(true), std::nullopt);
  // Only the parent folder loses its write permission. Replacing a bundle means renaming entries
  // in that folder, so the bundle's own permissions do not help.
  fs::permissions(apps, fs::perms::owner_read | fs::perms::owner_exec);
  updater->installAvailableUpdate();
  EXPECT_EQ(updater->state(), State::failed("Cannot update Marrowkite.app in " + apps.string() +
                                            " without write permission. Move Marrowkite.app to ~/Applications or "
                                            "install the update manually."));
  // The permission is restored before the remaining checks, so that the temporary folder can be
  // cleaned up afterwards.
  fs::permissions(apps, fs::perms::owner_all);
  ctx.restart();
  ctx.poll();
  EXPECT_EQ(server.requestsFor("/releases/Marrowkite.tar.xz"), 0u);
  EXPECT_EQ(installedVersion(), "1.0.0");
}

TEST_F(UpdaterFixture, FailedRelaunchRestoresTheOldBundle) {
  const fs::path relauncher = dir / "relaunch";
  writeText(relauncher,
            "#!/bin/sh\n[ \"$1\" = -f ] || exit 2\nshift\nif grep -q 2.0.0 \"$1\"; then exit 1; fi\nexec \"$1\"\n",
            fs::perms::owner_all);
  AppUpdaterOptions o = options();
  o.relaunchProgram = relauncher.string();
  makeUpdater(std::move(o));
  server.serveManifest(publishNewer().manifest());
  EXPECT_EQ(check(true), std::nullopt);
  ASSERT_TRUE(updater->installAvailableUpdate());
  ASSERT_TRUE(pump([&] { return terminations == 1; }));
  EXPECT_EQ(stateText(), "installing");
  ASSERT_TRUE(waitUntil([&] { return stagingFolders().empty() && fs::exists(marker); }, 60s));
  // The marker holds one line, so the new version did not run even briefly before the old bundle
  // returned.
  EXPECT_EQ(readText(marker), "1.0.0 \n") << "the old bundle was put back and started";
  EXPECT_EQ(installedVersion(), "1.0.0");
  // The property list alone would not show a mixture of both bundles; this resource file proves
  // that the old contents came back as well.
  EXPECT_EQ(readText(installedApp / "Contents" / "Resources" / "Web" / "index.html"), "<!doctype html>1.0.0\n");
  EXPECT_EQ(applications(), std::vector<std::string>{"Marrowkite.app"});
}

TEST_F(UpdaterFixture, CancellingDuringTheLastWaitEndsTheScript) {
  makeUpdater();
  server.serveManifest(publishNewer().manifest());
  EXPECT_EQ(check(true), std::nullopt);
  ASSERT_TRUE(updater->installAvailableUpdate());
  // Virtual time stands still, so the install stops in its wait before asking the host to end.
  ASSERT_TRUE(pump([&] { return stateText() == "installing" && clock.sleeperCount() > 0; }, 60s, false));
  const std::vector<std::string> staging = stagingFolders();
  ASSERT_EQ(staging.size(), 1u);
  // The full staging path ties the process search below to this test, so an install script of
  // another test running at the same time is not mistaken for it.
  const std::string stagePath = (tmp / staging[0]).string();
  // Looks through the command lines under /proc for the script's name together with this staging
  // path. A process that ends during the search, or an entry without a command line, reads as
  // empty text and does not match.
  const auto scriptRuns = [&] {
    std::error_code ec;
    for (auto& e : fs::directory_iterator("/proc", ec)) {
      std::string cmd = readText(e.path() / "cmdline");
      if (cmd.find("marrowkite-updater") != cmd.npos && cmd.find(stagePath) != cmd.npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(scriptRuns());
  updater->cancelActiveTask();
  // Time still must not move: jumping to the deadline would end the wait and ask the host to
  // terminate, which is what the cancellation has to prevent.
  ASSERT_TRUE(pump([&] { return settled(); }, 60s, false));
  EXPECT_EQ(stateText(), "available") << "the user may start it again";
  EXPECT_EQ(updater->state(), State::available(*updater->lastAvailableRelease()));
  EXPECT_EQ(terminations, 0);
  EXPECT_TRUE(host->running());
  EXPECT_TRUE(waitUntil([&] { return !scriptRuns(); }, 10s));
  EXPECT_TRUE(stagingFolders().empty());
  // With the host gone, a script that was still waiting for it would go on to swap the bundle, so
  // the installed version is checked after this.
  host->stop();
  EXPECT_EQ(installedVersion(), "1.0.0");
}

TEST_F(UpdaterFixture, CancellingDuringTheDownloadTriesNoOtherURL) {
  makeUpdater();
  auto release = publishNewer();
  server.responder().route("/releases/held.tar.xz", "");  // never answers
  json manifest = release.manifest();
  auto& entry = manifest["platforms"][updatePlatformKeys().front()];
  // The single address is replaced by a list with the unanswered one first, so a working fallback
  // is there to be tried by mistake.
  entry.erase("url");
  entry["urls"] = {server.url("/releases/held.tar.xz"), release.url};
  server.serveManifest(manifest);
  EXPECT_EQ(check(true), std::nullopt);
  ASSERT_TRUE(updater->installAvailableUpdate());
  // Waits until the server has received the request, so the cancellation hits a transfer under way
  // and not one still to begin.
  ASSERT_TRUE(pump([&] { return server.requestsFor("/releases/held.tar.xz") == 1; }));
  updater->cancelActiveTask();
  // The held request never finishes by itself, so settling within the limit shows that cancelling
  // ended it.
  ASSERT_TRUE(pump([&] { return settled(); }, 30s));
  EXPECT_EQ(stateText(), "available");
  EXPECT_EQ(server.requestsFor("/releases/Marrowkite.tar.xz"), 0u);
  EXPECT_TRUE(stagingFolders().empty());
}

TEST_F(UpdaterFixture, RetryAfterAFailureChecksAndInstalls) {
  makeUpdater();
  auto broken = publishNewer();
  // The altered digest fits neither the archive nor the signature, which makes the first install
  // fail in verification.
  broken.sha256 = std::string(64, '0');
  server.serveManifest(broken.manifest());
  EXPECT_EQ(check(true), std::nullopt);
  ASSERT_TRUE(updater->installAvailableUpdate());
  ASSERT_TRUE(pump([&] { return settled(); }));
  ASSERT_EQ(stateText(), "error");

  server.serveManifest(publishNewer().manifest());
  // The remembered release is not simply downloaded again: the updater goes back to checking,
  // reads the new manifest with the correct digest and carries on to the install without a second
  // call.
  ASSERT_TRUE(updater->installAvailableUpdate()) << "failed with a remembered release: check again and install";
  EXPECT_EQ(updater->state().kind, State::Kind::checking);
  ASSERT_TRUE(pump([&] { return terminations == 1; }));
  ASSERT_TRUE(waitUntil([&] { return stagingFolders().empty() && fs::exists(marker); }, 60s));
  EXPECT_EQ(installedVersion(), "2.0.0");
}

TEST_F(UpdaterFixture, DownloadFallbackAndProgress) {
  makeUpdater();
  LogCapture log;
  auto release = publishNewer();
  const std::string body = readText(dir / "Marrowkite.tar.xz");
  // A chunked reply carries no total size, which is what the second progress case needs.
  server.responder().route("/chunked.tar.xz", TlsResponder::chunkedReply(body));

  std::mutex m;
  std::vector<double> fractions;
  auto progress = [&](double f) {
    std::lock_guard lock(m);
    fractions.push_back(f);
  };
  // Runs one download to its end and turns the outcome into a pair: the file with an empty
  // message, or no file with the error text.
  const auto download = [&](std::vector<std::string> urls) -> std::pair<std::optional<fs::path>, std::string> {
    std::optional<std::pair<std::optional<fs::path>, std::string>> out;
    asio::co_spawn(ctx, updater->downloadWithFallback(urls, progress), [&](std::exception_ptr e, fs::path p) {
      // The comma expression stores the result and still returns void, as the two paths of the
      // handler must agree on their type.
      if (!e) return out.emplace(p, ""), void();
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& err) {
        out.emplace(std::nullopt, err.what());
      }
    });
    EXPECT_TRUE(pump([&] { return out.has_value(); }));
    return out.value_or(std::make_pair(std::nullopt, std::string("no answer")));
  };

  // The first address answers 404, so the file has to come from the second, and the failure is
  // logged with its reason.
  auto [file, error] = download({server.url("/missing.zip"), release.url});
  ASSERT_TRUE(file) << error;
  EXPECT_EQ(file->parent_path(), tmp);
  EXPECT_EQ(file->filename().string().rfind("Marrowkite-download-", 0), 0u);
  // The extension follows the address that worked, not the .zip one that failed; for .tar.xz the
  // last part is .xz.
  EXPECT_EQ(file->extension(), ".xz");
  EXPECT_EQ(readText(*file), body);
  EXPECT_EQ(log.count("Marrowkite updater: download failed from " + server.url("/missing.zip") +
                      " (Download failed with HTTP status 404.), trying fallback\u2026"),
            1u);
  {
    std::lock_guard lock(m);
    ASSERT_GE(fractions.size(), 2u) << "the size was announced";
    EXPECT_EQ(fractions.back(), 1.0);
    // Cleared so that the chunked download below is judged by its own progress values.
    fractions.clear();
  }
  fs::remove(*file);

  auto chunked = download({server.url("/chunked.tar.xz")});
  ASSERT_TRUE(chunked.first) << chunked.second;
  {
    std::lock_guard lock(m);
    EXPECT_EQ(fractions, std::vector<double>{1.0}) << "no size, no progress until the end";
  }
  fs::remove(*chunked.first);

  auto both = download({server.url("/missing.zip"), server.url("/missing2.tar.xz")});
  EXPECT_EQ(both.second, "Download failed with HTTP status 404.");
  // One line comes from the first download and two from this one, where both addresses failed; the
  // chunked download adds none.
  EXPECT_EQ(log.count("trying fallback"), 3u) << "the last URL is logged too";
  EXPECT_EQ(download({}).second, "No download URL available.");
  EXPECT_EQ(download({"http://127.0.0.1:1/x.zip"}).second.empty(), false) << "plain http is refused";
  // Both successful files were removed by hand above, so whatever is found here would come from a
  // failed attempt.
  EXPECT_TRUE(stagingFolders().empty()) << "failed downloads leave no file";
}

// Release archives are large: by default they go to the user's cache folder on disk, never into
// $XDG_RUNTIME_DIR, a small tmpfs for sockets and locks.
TEST_F(UpdaterFixture, DownloadsGoToTheCacheFolderByDefault) {
  const fs::path cache = tmp / "cache", runtime = tmp / "runtime";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  // Both variables are set before the updater exists and last until the end of the test, so the
  // default folder is worked out from them and not from the user's own.
  ScopedEnv cacheHome("XDG_CACHE_HOME", cache.c_str());
  ScopedEnv runtimeDir("XDG_RUNTIME_DIR", runtime.c_str());
  auto o = options();
  // Removes the fixture's temporary folder from the options, which leaves the updater to choose
  // its default.
  o.temporaryDirectory = nullptr;
  makeUpdater(std::move(o));
  auto release = publishNewer();
  std::optional<fs::path> file;
  std::string error;
  // The progress callback may be null; the download then runs without reporting.
  asio::co_spawn(ctx, updater->downloadWithFallback({release.url}, nullptr), [&](std::exception_ptr e, fs::path p) {
    if (!e) return file.emplace(p), void();
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& err) {
      error = err.what();
    }
  });
  // Waits for either outcome, so a failed download shows its message at once instead of using up
  // the time limit.
  ASSERT_TRUE(pump([&] { return file.has_value() || !error.empty(); }));
  ASSERT_TRUE(file) << error;
  // The folder below the cache did not exist before, so the updater has to create it along the
  // way.
  EXPECT_EQ(file->parent_path(), cache / "Marrowkite");
  EXPECT_TRUE(fs::is_empty(runtime));
  fs::remove(*file);
}
