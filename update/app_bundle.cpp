/*
 * Decides whether a folder on disk is an installed copy of this application, and finds the copy
 * that a running executable belongs to. A path from the kernel has its links resolved, the two
 * folders above it are checked by name, and the folder around them must then pass the tests of
 * shape, property list and version. A rejection gives nothing and no reason, and since no state is
 * kept, a later call sees the disk as it is then.
 */
#include "update/app_bundle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "update/property_list.h"
#include "update/version.h"

namespace mk {
namespace fs = std::filesystem;

namespace {

// lstat describes a link itself and not its target, so a symbolic link to a folder fails here, as
// does a missing path.
bool isDirectoryNoFollow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isRegularNoFollow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> readSmallFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

std::optional<std::string> textValue(const nlohmann::json& dict, const char* key) {
  auto it = dict.find(key);
  if (it == dict.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::optional<InstalledAppBundle> validateBundle(const fs::path& folder,
                                                 const std::optional<std::string>& expectedExecutable) {
  try {
    const std::string path = folder.string();
    if (path.empty() || path.front() != '/' || path == "/") return std::nullopt;
    // A trailing slash leaves an empty file name, so "/opt/A.app" passes here and "/opt/A.app/"
    // does not.
    if (folder.extension() != ".app" || folder.filename() == ".app") return std::nullopt;
    const fs::path contents = folder / "Contents";
    const fs::path macos = contents / "MacOS";
    const fs::path plist = contents / "Info.plist";
    if (!isDirectoryNoFollow(folder) || !isDirectoryNoFollow(contents) || !isDirectoryNoFollow(macos) ||
        !isRegularNoFollow(plist))
      return std::nullopt;
    auto bytes = readSmallFile(plist);
    if (!bytes) return std::nullopt;
    auto info = parsePropertyList(*bytes);
    if (!info || !info->is_object()) return std::nullopt;
    // An empty optional is unequal to any text, so a missing or non-string value is refused too.
    if (textValue(*info, "CFBundleIdentifier") != kAppBundleIdentifier) return std::nullopt;
    if (textValue(*info, "CFBundlePackageType") != "APPL") return std::nullopt;
    auto exe = textValue(*info, "CFBundleExecutable");
    // The name is joined to the MacOS folder below; a slash or ".." could lead out of it.
    if (!exe || exe->empty() || exe->find('/') != std::string::npos || *exe == "." || *exe == "..")
      return std::nullopt;
    if (expectedExecutable && *expectedExecutable != *exe) return std::nullopt;
    const fs::path executable = macos / *exe;
    if (!isRegularNoFollow(executable)) return std::nullopt;
    auto shortVersion = textValue(*info, "CFBundleShortVersionString");
    if (!shortVersion) return std::nullopt;
    std::string version = trimmedVersionText(*shortVersion);
    if (!versionComponents(version)) return std::nullopt;
    return InstalledAppBundle{folder, executable, *exe, version};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<InstalledAppBundle> locateInstalledBundle(const std::optional<fs::path>& executable) {
  if (!executable || executable->empty()) return std::nullopt;
  try {
    std::error_code ec;
    const fs::path resolved = fs::canonical(*executable, ec);
    if (ec || !isRegularNoFollow(resolved)) return std::nullopt;
    const fs::path macos = resolved.parent_path();
    const fs::path contents = macos.parent_path();
    if (macos.filename() != "MacOS" || contents.filename() != "Contents") return std::nullopt;
    // Passing the file name refuses a second program in the same MacOS folder: the running file
    // must be the declared one.
    return validateBundle(contents.parent_path(), resolved.filename().string());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<fs::path> runningExecutablePath() {
  std::error_code ec;
  // Linux appends " (deleted)" to this link once the file is unlinked; canonical then normally
  // fails and no bundle is found.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

}  // namespace mk
