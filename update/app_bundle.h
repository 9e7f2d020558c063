#pragma once
// The application bundle the host runs from (Marrowkite.app/Contents/{Info.plist, MacOS/<executable>}) and
// the checks that make a folder count as one.
#include <filesystem>
#include <optional>
#include <string>

namespace mk {

inline constexpr const char* kAppBundleIdentifier = "com.quorvex.marrowkite";

struct InstalledAppBundle {
  std::filesystem::path url;            // the ".app" folder
  std::filesystem::path executableURL;  // Contents/MacOS/<executableName>
  std::string executableName;           // CFBundleExecutable
  std::string version;                  // CFBundleShortVersionString, trimmed
  bool operator==(const InstalledAppBundle&) const = default;
};

// A valid bundle of this application at `folder`, examined without following links; `expectedExecutable`,
// when given, must be its CFBundleExecutable. Never throws.
std::optional<InstalledAppBundle> validateBundle(const std::filesystem::path& folder,
                                                 const std::optional<std::string>& expectedExecutable = {});

// The bundle around a running executable (links resolved): <bundle>/Contents/MacOS/<file>. Never throws.
std::optional<InstalledAppBundle> locateInstalledBundle(const std::optional<std::filesystem::path>& executable);

// The running executable's path as the kernel reports it, or nothing.
std::optional<std::filesystem::path> runningExecutablePath();

}  // namespace mk
