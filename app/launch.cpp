#include "app/launch.h"

#include "app/host_app_delegate.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "app/app_delegate.h"
#include "app/entry_points.h"
#include "sys/instance_registry.h"
#include "sys/log.h"
#include "sys/paths.h"
#include "sys/resources.h"
#include "sys/x11/x11_display.h"
#include "ui/qt/event_loop.h"

namespace mk {
namespace fs = std::filesystem;

namespace {

class DesktopMainLoop final : public MainLoop {
 public:
  Executor executor() override { return loop_.executor(); }
  void run() override { loop_.run(); }
  void stop() override { loop_.quit(); }

 private:
  qt::EventLoop loop_;
};

std::unique_ptr<DesktopMainLoop> startDesktopLoop(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "--headless") return nullptr;
  try {
    // The window system ends the process when it cannot reach the display: look first.
    x11::Connection probe;
  } catch (const std::exception& e) {
    logLine("app", std::string("no status menu or hub window: ") + e.what());
    return nullptr;
  }
  return std::make_unique<DesktopMainLoop>();
}

}  // namespace

LaunchMode launchModeFor(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "--daemon") return LaunchMode::inputDaemon;
  if (isCLIInvocation(args)) return LaunchMode::commandLine;
  if (args.size() == 1) return LaunchMode::handOff;
  return LaunchMode::host;
}

void runLaunchMode(const std::vector<std::string>& args) {
  switch (launchModeFor(args)) {
    case LaunchMode::inputDaemon:
      runInputDaemon();
    case LaunchMode::commandLine:
      runCLI(args);
    case LaunchMode::handOff:
      handOffToRunningInstance();
      [[fallthrough]];
    case LaunchMode::host: {
      // Every descriptor the system allows: the listeners hold many connections at once.
      raiseOpenFileLimit();
      // With a desktop to show it on, the main thread runs the window system's loop for the status menu and
      // the hub; "--headless" and a machine without an X display run the plain loop.
      std::unique_ptr<DesktopMainLoop> desktop = startDesktopLoop(args);
      HostAppOptions options;
      options.desktopUI = desktop != nullptr;
      HostAppDelegate delegate(std::move(options));
      int status = runApplication(delegate, args, desktop.get());
      // The server, the sessions and their tasks are left to the process's end: the loop's executor is gone,
      // so work still queued on the shared pools must not be destroyed against it.
      std::fflush(nullptr);
      std::_Exit(status);
    }
  }
}

namespace {

// Brings the instance forward the way launching the bundle by path would: the bundle must exist, and the
// running instance's answer is the status.
int reopenInstalledApp(const InstanceRegistry& registry) {
  const fs::path app = installedAppURL();
  std::error_code ec;
  if (!fs::exists(app, ec)) {
    std::fprintf(stderr, "Marrowkite: Unable to find the application at %s.\n", app.c_str());
    return 1;
  }
  if (auto status = registry.requestReopen()) return *status;
  logLine("app", "the running instance did not answer the re-open request");
  return 1;
}

}  // namespace

void handOffToRunningInstance() {
  const pid_t self = getpid();
  std::optional<InstanceRegistry> registry;
  try {
    registry.emplace();
  } catch (const std::exception& e) {
    logLine("app", std::string("instance registry unavailable: ") + e.what());
    return;
  }
  for (pid_t pid : registry->runningInstances()) {
    if (pid == self) continue;
    std::exit(reopenInstalledApp(*registry));
  }
}

fs::path installedAppURL(const AppLocationInputs& in) {
  std::error_code ec;
  fs::path exe = fs::weakly_canonical(in.executable, ec);
  if (ec) exe = in.executable;
  // The executable sits in <bundle>/Contents/MacOS/.
  fs::path bundle = exe.parent_path().parent_path().parent_path();
  if (bundle.extension() == ".app") return bundle;
  fs::path folder = exe.parent_path();
  if (folder.extension() == ".app") return folder;
  if (fs::exists(in.systemApplication, ec)) return in.systemApplication;
  return in.home / "Applications" / "Marrowkite.app";
}

fs::path installedAppURL() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return installedAppURL({.executable = ec ? fs::path() : exe, .home = homeDirectory()});
}

}  // namespace mk
