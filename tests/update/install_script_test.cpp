/*
 * Runs the install script with /bin/sh on real folders: target holds version 1.0.0 and the staging
 * folder holds 2.0.0. The script waits for the host process to end, swaps the bundles and starts
 * the result through the relauncher passed to it. The started executable writes to marker, so a
 * test reads there what was launched, from version() what is installed and from siblings() whether
 * a copy was left beside it.
 */
#include <gtest/gtest.h>

#include "sys/process.h"
#include "update/install_script.h"
#include "update_fixture.h"

using namespace mk;
using namespace mk::test;
using namespace std::chrono_literals;

namespace {

// Runs the bundle's executable in the foreground (it only notes that it ran), or fails for the bundle whose
// executable mentions $FAIL_VERSION.
const char* kRelauncher = R"(#!/bin/sh
[ "$1" = -f ] || exit 2
shift
if [ -n "$FAIL_VERSION" ] && grep -q "$FAIL_VERSION" "$1"; then exit 1; fi
exec "$1"
)";

// The order of members matters: the paths build on dir, and markerEnv takes the text of marker, so
// marker has to exist first. Both variables are set before a test starts the script, because child
// processes inherit the environment at their start.
struct InstallScriptTest : ::testing::Test {
  TempDir dir;
  fs::path target = dir / "Applications" / "Marrowkite.app";
  fs::path stage = dir / "tmp" / "Marrowkite-Update-TEST";
  fs::path newApp = stage / "Marrowkite.app";
  fs::path marker = dir / "marker";
  fs::path relauncher = dir / "relaunch";
  ScopedEnv markerEnv{"MK_UPDATE_TEST_MARKER", marker.c_str()};
  ScopedEnv failEnv{"FAIL_VERSION", nullptr};

  void SetUp() override {
    writeBundle(target, BundleSpec("1.0.0"));
    writeBundle(newApp, BundleSpec("2.0.0"));
    writeText(relauncher, kRelauncher, fs::perms::owner_all);
  }

  // The pid of a process that has ended.
  static std::string endedPID() {
    // The child is waited for so that it is reaped. A zombie keeps its pid and still counts as
    // existing to kill -0.
    ChildProcess p({"/bin/true"}, {}, "/dev/null");
    const pid_t pid = p.pid();
    p.wait();
    return std::to_string(pid);
  }

  ProcessResult run(const std::string& pid, const fs::path& app, const fs::path& staging) {
    // With sh -c the word after the script text becomes $0, so the pid is $1, the new bundle $2,
    // the target $3, the staging folder $4 and the relauncher $5.
    return runProcess({.argv = {"/bin/sh", "-c", kInstallScript, "marrowkite-updater", pid, app.string(),
                                target.string(), staging.string(), relauncher.string()},
                       .timeout = 60s});
  }

  std::vector<std::string> siblings() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(target.parent_path())) out.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Call this only while target holds a valid bundle, since the result is used without a check.
  std::string version() const { return validateBundle(target)->version; }

  static std::string cmdline(const fs::path& proc) {
    // The kernel ends each argument with a NUL byte. Turned into blanks, this leaves one at the
    // end, which is why the caller compares with "/bin/sleep 0.2 " and its trailing blank.
    std::string s = readText(proc / "cmdline");
    std::replace(s.begin(), s.end(), '\0', ' ');
    return s;
  }
  // A "/bin/sleep 0.2" whose parent is the script working on this test's target.
  bool scriptIsWaiting() const {
    std::error_code ec;
    for (auto& e : fs::directory_iterator("/proc", ec)) {
      if (cmdline(e.path()) != "/bin/sleep 0.2 ") continue;
      std::istringstream stat(readText(e.path() / "stat"));
      std::string pid, comm, state, ppid;
      // Splitting at blanks works here because the second field, the command name in parentheses,
      // has no blank for sleep.
      stat >> pid >> comm >> state >> ppid;
      // The target path is one of the script's arguments and lies in this test's own folder, so a
      // sleep started by a test running in parallel is not mistaken for this one.
      if (cmdline(fs::path("/proc") / ppid).find(target.string()) != std::string::npos) return true;
    }
    return false;
  }
};

}  // namespace

TEST_F(InstallScriptTest, SwapsRelaunchesAndCleansUp) {
  ChildProcess host({"/bin/sleep", "600"}, {}, "/dev/null");
  const std::string pid = std::to_string(host.pid());
  std::optional<ProcessResult> result;
  // run blocks until the script ends, so it needs its own thread while the test watches the
  // waiting phase and then stops the host.
  std::thread script([&] { result = run(pid, newApp, stage); });
  // The script waits while the host lives: it is found sleeping between two looks at the host.
  EXPECT_TRUE(waitUntil([&] { return scriptIsWaiting(); }, 20s));
  EXPECT_FALSE(result);
  EXPECT_EQ(version(), "1.0.0");
  host.stop();
  script.join();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->exitStatus, 0);
  EXPECT_EQ(version(), "2.0.0");
  EXPECT_EQ(readText(marker), "2.0.0 \n") << "the new bundle was started, without arguments";
  EXPECT_EQ(siblings(), std::vector<std::string>{"Marrowkite.app"}) << "no copy or backup is left";
  EXPECT_FALSE(fs::exists(stage));
}

TEST_F(InstallScriptTest, FailedRelaunchRestoresAndRelaunchesTheOldBundle) {
  // The relauncher searches the executable for this text, so it fails for the new bundle and works
  // for the restored old one.
  ScopedEnv fail("FAIL_VERSION", "2.0.0");
  auto r = run(endedPID(), newApp, stage);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(version(), "1.0.0");
  // A file outside Info.plist shows that the old content came back as a whole, not just its
  // version.
  EXPECT_EQ(readText(target / "Contents" / "Resources" / "Web" / "index.html"), "<!doctype html>1.0.0\n");
  EXPECT_EQ(readText(marker), "1.0.0 \n");
  EXPECT_EQ(siblings(), std::vector<std::string>{"Marrowkite.app"});
  EXPECT_FALSE(fs::exists(stage));
}

TEST_F(InstallScriptTest, InvalidBundlesChangeNothing) {
  struct Row {
    const char* what;
    std::function<void()> damage;
  };
  const Row rows[] = {
      {"new bundle of another application",
       [&] { writeText(newApp / "Contents" / "Info.plist", infoPlist(BundleSpec().withIdentifier("com.example.x"))); }},
      {"new bundle without its executable", [&] { fs::remove(newApp / "Contents" / "MacOS" / "marrowkite"); }},
      {"target's Info.plist is a link", [&] {
         fs::rename(target / "Contents" / "Info.plist", dir / "Info.plist");
         fs::create_symlink(dir / "Info.plist", target / "Contents" / "Info.plist");
       }},
  };
  for (const auto& row : rows) {
    // Both bundles are built anew for each row, because the previous run removed the staging
    // folder and the loop removed the target.
    SetUp();
    row.damage();
    fs::remove(marker);
    auto r = run(endedPID(), newApp, stage);
    EXPECT_EQ(r.exitStatus, 1) << row.what;
    EXPECT_FALSE(fs::exists(marker)) << row.what << ": nothing is relaunched";
    EXPECT_EQ(siblings(), std::vector<std::string>{"Marrowkite.app"}) << row.what;
    EXPECT_FALSE(fs::exists(stage)) << row.what;
    fs::remove_all(target);
  }
}

TEST_F(InstallScriptTest, RemovesOnlyItsOwnStagingFolders) {
  // A pid that is not a number ends the script at once, through the staging clean-up.
  const fs::path misnamed = dir / "tmp" / "Other-Update";
  fs::create_directories(misnamed);
  const fs::path realStage = dir / "tmp" / "Marrowkite-Update-REAL";
  fs::create_directories(realStage);
  const fs::path linked = dir / "tmp" / "Marrowkite-Update-LINK";
  fs::create_directory_symlink(realStage, linked);

  EXPECT_EQ(run("12x", newApp, misnamed).exitStatus, 1);
  EXPECT_TRUE(fs::exists(misnamed));
  // Zero consists of digits but is refused as well; to kill it means the caller's own process
  // group, not one process.
  EXPECT_EQ(run("0", newApp, linked).exitStatus, 1);
  EXPECT_TRUE(fs::exists(realStage)) << "a link is never followed";
  EXPECT_TRUE(fs::is_symlink(linked));
  // The counterpart to the two runs above: a real folder with the expected name is removed
  // although the pid is refused.
  EXPECT_EQ(run("", newApp, realStage).exitStatus, 1);
  EXPECT_FALSE(fs::exists(realStage));
  EXPECT_EQ(run("12x", newApp, "Marrowkite-Update-relative").exitStatus, 1);
  EXPECT_EQ(version(), "1.0.0");
}
