#include "sys/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>

namespace mk {
namespace fs = std::filesystem;

fs::path homeDirectory() {
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return fs::path(pw->pw_dir);
  return fs::path("/");
}

fs::path applicationSupportDirectory() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') return fs::path(x);
  return homeDirectory() / ".config";
}

std::optional<fs::path> runtimeDirectory() {
  const char* x = std::getenv("XDG_RUNTIME_DIR");
  if (!x || *x != '/') return std::nullopt;
  struct stat st {};
  if (stat(x, &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return fs::path(x);
}

void ensurePrivateDirectory(const fs::path& dir) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::system_error(errno, std::generic_category(), "Could not create " + dir.string());
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0)
    throw std::system_error(errno, std::generic_category(), "Could not examine " + dir.string());
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 0077) != 0)
    throw std::system_error(EPERM, std::generic_category(), dir.string() + " is not a private folder");
}

fs::path privateTemporaryDirectory() {
  if (auto rt = runtimeDirectory()) return *rt;
  fs::path dir = fs::path("/tmp") / ("marrowkite-" + std::to_string(geteuid()));
  ensurePrivateDirectory(dir);
  return dir;
}

fs::path privateCacheDirectory() {
  fs::path cache;
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x == '/')
    cache = fs::path(x);
  else
    cache = homeDirectory() / ".cache";
  // The cache folder itself is the user's; only a missing one is made (private, as desktops make it).
  if (mkdir(cache.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::system_error(errno, std::generic_category(), "Could not create " + cache.string());
  const fs::path dir = cache / "Marrowkite";
  ensurePrivateDirectory(dir);
  return dir;
}

namespace {

// One entry of user-dirs.dirs: NAME="$HOME/Folder" or NAME="/absolute/folder".
std::optional<fs::path> userDirsEntry(const std::string& name) {
  std::ifstream in(applicationSupportDirectory() / "user-dirs.dirs");
  std::string line;
  const std::string prefix = name + "=\"";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) != 0 || line.size() < prefix.size() + 1 || line.back() != '"') continue;
    std::string value = line.substr(prefix.size(), line.size() - prefix.size() - 1);
    if (value.rfind("$HOME", 0) == 0) return homeDirectory() / value.substr(value.size() > 5 && value[5] == '/' ? 6 : 5);
    if (!value.empty() && value.front() == '/') return fs::path(value);
  }
  return std::nullopt;
}

}  // namespace

fs::path desktopDirectory() { return userDirsEntry("XDG_DESKTOP_DIR").value_or(homeDirectory() / "Desktop"); }

fs::path downloadsDirectory() { return userDirsEntry("XDG_DOWNLOAD_DIR").value_or(homeDirectory() / "Downloads"); }

uint32_t fileType(const std::filesystem::path& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return kFileTypeUnknown;
  return static_cast<uint32_t>(st.st_mode & S_IFMT);
}

}  // namespace mk
