#pragma once
// The process entry: which role this process plays, decided from its argument list alone.
#include <filesystem>
#include <string>
#include <vector>

namespace mk {

enum class LaunchMode {
  inputDaemon,   // "--daemon" anywhere
  commandLine,   // a command word as the second argument
  handOff,       // no argument at all: hand over to a running instance, else become the host
  host,          // any other start, "--headless" included (it too ends when a host already runs)
};

LaunchMode launchModeFor(const std::vector<std::string>& args);

// Dispatches on launchModeFor(args). Returns only as the host, after its loop has ended.
void runLaunchMode(const std::vector<std::string>& args);

// Where the installed application bundle is: the bundle around the (link-resolved) executable, else the
// executable's own folder when that is a bundle, else the system location when it exists, else
// ~/Applications/Marrowkite.app whether or not it exists.
struct AppLocationInputs {
  std::filesystem::path executable;
  std::filesystem::path home;
  std::filesystem::path systemApplication = "/Applications/Marrowkite.app";
};
std::filesystem::path installedAppURL(const AppLocationInputs& inputs);
std::filesystem::path installedAppURL();

}  // namespace mk
