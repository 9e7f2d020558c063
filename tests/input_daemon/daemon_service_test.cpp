// The daemon's systemd registration against an in-memory service manager, and the real systemctl where
// systemd is not the init system.
#include <gtest/gtest.h>

#include "platform/privileged_daemon_service.h"
#include "sys/errors.h"
#include "test_support.h"

namespace mk {
namespace {

using namespace mk::test;
using Status = PrivilegedDaemonService::Status;
using Commands = std::vector<std::vector<std::string>>;

constexpr const char* kUnit = "marrowkite-input.service";
// A std::map walks its keys in sorted order, so the unit text lists DISPLAY, MARROWKITE_INPUT_USER
// and XAUTHORITY in that order, whatever the order here.
const std::map<std::string, std::string> kEnvironment = {
    {"DISPLAY", ":0"}, {"XAUTHORITY", "/home/ann/.Xauthority"}, {"MARROWKITE_INPUT_USER", "1000"}};

// Keeps a share of the in-memory units that make() hands to the service, so a test can arrange
// failures and read the resulting state from outside. `running` tells the fake whether systemd is
// up.
struct Service {
  explicit Service(bool running = true) : units(std::make_shared<sys::FakeServiceUnits>(running)) {}
  PrivilegedDaemonService make() {
    return PrivilegedDaemonService({.units = units, .executable = "/opt/Marrowkite.app/Contents/MacOS/marrowkite",
                                    .environment = kEnvironment});
  }
  std::shared_ptr<sys::FakeServiceUnits> units;
};

// Only a PlatformError is turned into text; another exception type escapes and fails the test. The
// fixed text for a call that throws nothing can't equal an expected message, so a missing error
// shows up in the comparison.
std::string thrownMessage(const std::function<void()>& f) {
  try {
    f();
  } catch (const PlatformError& e) {
    return e.what();
  }
  return "(nothing thrown)";
}

TEST(PrivilegedDaemonService, UnitRunsTheInstalledExecutableAsRootAndRestartsIt) {
  EXPECT_EQ(PrivilegedDaemonService::unitText("/opt/Marrowkite.app/Contents/MacOS/marrowkite", kEnvironment),
            "[Unit]\n"
            "Description=Marrowkite privileged input daemon\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "User=root\n"
            "ExecStart=\"/opt/Marrowkite.app/Contents/MacOS/marrowkite\" --daemon\n"
            "Restart=on-failure\n"
            "Environment=\"DISPLAY=:0\"\n"
            "Environment=\"MARROWKITE_INPUT_USER=1000\"\n"
            "Environment=\"XAUTHORITY=/home/ann/.Xauthority\"\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
}

TEST(PrivilegedDaemonService, UnitValuesAreQuotedSoSystemdReadsThemLiterally) {
  // A quote or backslash gains a backslash and a percent sign is doubled in both kinds of line.
  // The dollar sign is doubled only in ExecStart, where systemd substitutes variables: `$HOME`
  // becomes `$$HOME` there, while `$X` stays as it is in Environment.
  const std::string text = PrivilegedDaemonService::unitText("/opt/My \"Apps\"/100%/$HOME\\x/marrowkite",
                                                             {{"XAUTHORITY", "/home/a b/%h/$X"}});
  EXPECT_NE(text.find("ExecStart=\"/opt/My \\\"Apps\\\"/100%%/$$HOME\\\\x/marrowkite\" --daemon\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("Environment=\"XAUTHORITY=/home/a b/%%h/$X\"\n"), std::string::npos) << text;
  // Quoting can't carry control characters: a line feed would end the line and start a directive
  // of its own. Each value is tried both as the executable and as an environment value, and both
  // must throw.
  for (const std::string bad : {"/opt/a\nExecStartPre=/bin/evil", "/opt/a\rb", "/opt/\x7f"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(PrivilegedDaemonService::unitText(bad, {}), PlatformError);
    EXPECT_THROW(PrivilegedDaemonService::unitText("/opt/a", {{"DISPLAY", bad}}), PlatformError);
  }
}

TEST(PrivilegedDaemonService, EnablingWritesEnablesAndStartsTheUnitAndDisablingUndoesIt) {
  Service s;
  auto service = s.make();
  EXPECT_EQ(service.status(), Status::notRegistered);
  EXPECT_FALSE(service.isEnabled());

  service.setEnabled(true);
  EXPECT_EQ(s.units->readUnit(kUnit),
            PrivilegedDaemonService::unitText("/opt/Marrowkite.app/Contents/MacOS/marrowkite", kEnvironment));
  EXPECT_TRUE(s.units->loaded(kUnit));
  EXPECT_TRUE(s.units->enabled(kUnit));
  EXPECT_TRUE(s.units->active(kUnit));
  EXPECT_TRUE(service.isEnabled());
  EXPECT_EQ(service.status(), Status::enabled);
  // The two is-enabled entries come from isEnabled() and status() after the unit was written. The
  // same two queries before it left no entry, so without a unit file systemctl isn't asked at all.
  EXPECT_EQ(s.units->commands(),
            (Commands{{"daemon-reload"}, {"enable", "--now", kUnit}, {"is-enabled", kUnit}, {"is-enabled", kUnit}}));

  service.setEnabled(true);  // again: the same unit, enabled once more
  EXPECT_TRUE(service.isEnabled());

  service.setEnabled(false);
  EXPECT_FALSE(s.units->readUnit(kUnit));
  EXPECT_FALSE(s.units->enabled(kUnit));
  EXPECT_FALSE(s.units->active(kUnit));
  EXPECT_FALSE(service.isEnabled());
  auto commands = s.units->commands();
  ASSERT_GE(commands.size(), 2u);
  // The isEnabled() above added no command either, or it would stand last here instead of the
  // reload.
  EXPECT_EQ(Commands(commands.end() - 2, commands.end()), (Commands{{"disable", "--now", kUnit}, {"daemon-reload"}}));

  const size_t before = s.units->commands().size();
  service.setEnabled(false);  // nothing registered: nothing to do
  EXPECT_EQ(s.units->commands().size(), before);
}

TEST(PrivilegedDaemonService, FailuresAreTheSystemsOwnMessagesAndLeaveNothingHalfMade) {
  // Each case breaks one step in a fresh fake: the manager itself, the enable command, or the
  // write of the file. The expected text is the system's message closed by a full stop, so "Access
  // denied" comes out as "Access denied."
  const struct {
    const char* what;
    std::function<void(sys::FakeServiceUnits&)> arrange;
    std::string message;
  } cases[] = {
      {"systemd is not running", [](sys::FakeServiceUnits& u) { u.setRunning(false); },
       "System has not been booted with systemd as init system (PID 1). Can't operate. "
       "Failed to connect to bus: Host is down."},
      {"the unit cannot be enabled",
       [](sys::FakeServiceUnits& u) { u.failNext("enable", "Failed to enable unit: Access denied"); },
       "Failed to enable unit: Access denied."},
      {"the unit folder cannot be written", [](sys::FakeServiceUnits& u) { u.failNextWrite(); },
       "Could not write /etc/systemd/system/marrowkite-input.service: Permission denied."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Service s;
    c.arrange(*s.units);
    auto service = s.make();
    EXPECT_EQ(thrownMessage([&] { service.setEnabled(true); }), c.message);
    // When enabling fails, the unit file has to be gone again, because a leftover file would be a
    // registration nobody asked for.
    EXPECT_FALSE(s.units->readUnit(kUnit));
    EXPECT_FALSE(s.units->enabled(kUnit));
    EXPECT_FALSE(service.isEnabled());
  }
}

TEST(PrivilegedDaemonService, ARegisteredUnitStaysWhenItCannotBeRemoved) {
  Service s;
  auto service = s.make();
  service.setEnabled(true);
  // The manager goes away only after a successful registration, so the failure hits the disabling
  // alone. The unit must then survive whole, with the error reported, instead of vanishing while
  // its state is unknown.
  s.units->setRunning(false);
  EXPECT_EQ(thrownMessage([&] { service.setEnabled(false); }),
            "System has not been booted with systemd as init system (PID 1). Can't operate. "
            "Failed to connect to bus: Host is down.");
  EXPECT_TRUE(s.units->readUnit(kUnit));
  EXPECT_TRUE(service.isEnabled());  // read from the unit files, as systemctl does without the manager
}

TEST(PrivilegedDaemonService, TheRealFormReportsSystemctlsErrorWithoutSystemd) {
  // This folder exists exactly when systemd is the init system; there the real systemctl could
  // succeed and the expected error would not come.
  if (std::filesystem::exists("/run/systemd/system")) GTEST_SKIP() << "systemd runs on this machine";
  TempDir units;
  // The units go to a temporary folder, so the machine's own unit folder stays untouched.
  PrivilegedDaemonService service({.units = sys::makeSystemdServiceUnits(units.path()),
                                   .executable = "/opt/Marrowkite.app/Contents/MacOS/marrowkite",
                                   .environment = kEnvironment});
  EXPECT_FALSE(service.isEnabled());
  const std::string message = thrownMessage([&] { service.setEnabled(true); });
  // rfind with position 0 tests for a prefix. What systemctl prints after this sentence is left
  // open.
  EXPECT_EQ(message.rfind("System has not been booted with systemd as init system (PID 1). Can't operate.", 0), 0u)
      << message;
  EXPECT_FALSE(std::filesystem::exists(units / kUnit));  // the written unit was taken back
  EXPECT_FALSE(service.isEnabled());

  // A systemctl path that does not exist fails before any command runs, which has a message of its
  // own; the system's reason follows the prefix.
  PrivilegedDaemonService missing({.units = sys::makeSystemdServiceUnits(units.path(), "/nonexistent/systemctl"),
                                   .executable = "/opt/m", .environment = kEnvironment});
  EXPECT_EQ(thrownMessage([&] { missing.setEnabled(true); }).rfind("systemctl could not be run: ", 0), 0u);
}

}  // namespace
}  // namespace mk
