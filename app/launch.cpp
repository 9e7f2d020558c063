#include "app/launch.h"

#include "app/host_app_delegate.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "app/app_delegate.h"
#include "app/entry_points.h"
#include "sys/instance_registry.h"
#include "sys/log.h"
#include "sys/paths.h"
#include "sys/desktop_shell.h"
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

bool hasArgument(const std::vector<std::string>& args, const char* name) {
  return std::find(args.begin(), args.end(), name) != args.end();
}

bool isLaunchOption(const std::string& a) {
  return std::any_of(sys::kHostLaunchOptions.begin(), sys::kHostLaunchOptions.end(),
                     [&](const char* option) { return a == option; });
}

// A start that opens no window at launch: "--headless", the login item's and `marrowkite start`'s.
bool opensNoWindow(const std::vector<std::string>& args) {
  return std::any_of(args.begin(), args.end(), isLaunchOption);
}

struct DesktopChoice {
  std::unique_ptr<DesktopMainLoop> loop;  // null: no status menu and no hub window
  std::string whyNot;                     // why not, as the end of a sentence
};

DesktopChoice startDesktopLoop(const std::vector<std::string>& args) {
  if (hasArgument(args, sys::kHeadlessArgument)) return {nullptr, "it was started with --headless"};
  try {
    // The window system ends the process when it cannot reach the display: look first.
    x11::Connection probe;
  } catch (const std::exception& e) {
    logLine("app", std::string("no status menu or hub window: ") + e.what());
    return {nullptr, "it found no X display to show them on"};
  }
  return {std::make_unique<DesktopMainLoop>(), {}};
}

// Arguments a host start does not know (a mistyped command word, say) start the host all the same; the log
// says which.
void logUnknownArguments(const std::vector<std::string>& args) {
  std::string unknown;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (isLaunchOption(a) || a.starts_with("-psn_")) continue;
    unknown += (unknown.empty() ? "" : " ") + ("\"" + a + "\"");
  }
  if (!unknown.empty()) logLine("app", "arguments that are no command and no option of the host: " + unknown);
}

// Claims the instance registry for this start and gives it (null when the registry is unavailable). When
// another instance holds it this process ends: a start that would open a window asks the running instance to
// come forward and ends with its answer; a windowless one only says which runs.
std::unique_ptr<InstanceRegistry> claimOrEndIfAnotherInstanceRuns(bool reopen);

}  // namespace

LaunchMode launchModeFor(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "--daemon") return LaunchMode::inputDaemon;
  if (isCLIInvocation(args)) return LaunchMode::commandLine;
  if (args.size() == 1) return LaunchMode::handOff;
  return LaunchMode::host;
}

void runLaunchMode(const std::vector<std::string>& args) {
  const LaunchMode mode = launchModeFor(args);
  switch (mode) {
    case LaunchMode::inputDaemon:
      runInputDaemon();
    case LaunchMode::commandLine:
      runCLI(args);
    case LaunchMode::handOff:
    case LaunchMode::host: {
      logUnknownArguments(args);
      // A second host could not listen and would linger unseen: the claim comes before anything else starts,
      // and a start that finds it taken hands over to the running host.
      const bool openWindow = !opensNoWindow(args);
      std::unique_ptr<InstanceRegistry> registry = claimOrEndIfAnotherInstanceRuns(openWindow);
      // Every descriptor the system allows: the listeners hold many connections at once.
      raiseOpenFileLimit();
      // With a desktop to show it on, the main thread runs the window system's loop for the status menu and
      // the hub; "--headless" and a machine without an X display run the plain loop.
      DesktopChoice desktop = startDesktopLoop(args);
      HostAppOptions options;
      options.desktopUI = desktop.loop != nullptr;
      options.withoutDesktopBecause = desktop.whyNot;
      options.openWindowAtLaunch = openWindow;
      HostAppDelegate delegate(std::move(options));
      int status = runApplication(delegate, args, desktop.loop.get(), std::move(registry));
      // The server, the sessions and their tasks are left to the process's end: the loop's executor is gone,
      // so work still queued on the shared pools must not be destroyed against it.
      std::fflush(nullptr);
      std::_Exit(status);
    }
  }
}

namespace {

// Brings the instance forward the way launching the bundle by path would: the bundle must exist, and the
// running instance's answer is the status (and what it has to say, the one line printed).
int reopenInstalledApp(const InstanceRegistry& registry) {
  const fs::path app = installedAppURL();
  std::error_code ec;
  if (!fs::exists(app, ec)) {
    std::fprintf(stderr, "Marrowkite: Unable to find the application at %s.\n", app.c_str());
    return 1;
  }
  if (auto answer = registry.requestReopen()) {
    if (!answer->message.empty()) std::fprintf(stderr, "%s\n", answer->message.c_str());
    return answer->status;
  }
  logLine("app", "the running instance did not answer the re-open request");
  std::fprintf(stderr, "Marrowkite is running but did not answer.\n");
  return 1;
}

std::unique_ptr<InstanceRegistry> claimOrEndIfAnotherInstanceRuns(bool reopen) {
  std::unique_ptr<InstanceRegistry> registry;
  try {
    registry = std::make_unique<InstanceRegistry>();
    // A holder that ends between our failed claim and the look at who holds it leaves the claim free: try
    // again, a few times.
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (registry->claim()) return registry;
      for (pid_t pid : registry->runningInstances()) {
        if (reopen) std::exit(reopenInstalledApp(*registry));
        std::fprintf(stderr, "Marrowkite is already running (pid %d).\n", static_cast<int>(pid));
        std::exit(0);
      }
    }
    logLine("app", "the instance registry could not be claimed; this start does not answer re-open requests");
  } catch (const std::exception& e) {
    logLine("app", std::string("instance registry unavailable: ") + e.what());
  }
  return nullptr;
}

}  // namespace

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
