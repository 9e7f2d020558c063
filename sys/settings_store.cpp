#include "sys/settings_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "sys/paths.h"

namespace mk {
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

[[noreturn]] void throwErrno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

class FD {
 public:
  explicit FD(int fd = -1) : fd_(fd) {}
  ~FD() {
    if (fd_ >= 0) ::close(fd_);
  }
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

fs::path withSuffix(const fs::path& file, const char* suffix) {
  fs::path p = file;
  p += suffix;
  return p;
}

// Creates `dir` and its missing parents with mode 0700; existing folders are left as they are.
void createFolders(const fs::path& dir) {
  if (dir.empty()) return;
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) throwErrno(ENOTDIR, "Could not create the settings folder " + dir.string());
    return;
  }
  if (errno != ENOENT) throwErrno(errno, "Could not examine the settings folder " + dir.string());
  if (dir.has_parent_path() && dir.parent_path() != dir) createFolders(dir.parent_path());
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throwErrno(errno, "Could not create the settings folder " + dir.string());
}

void writeAll(int fd, const std::string& bytes, const fs::path& path) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno(errno, "Could not write the settings file " + path.string());
    }
    off += static_cast<size_t>(n);
  }
}

// Writes `bytes` to a 0600 temporary file beside `target`, syncs it and renames it into place.
void atomicWrite(const fs::path& target, const std::string& bytes) {
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  createFolders(target.parent_path());
  std::string tmpl = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  FD fd(mkostemp(tmpl.data(), O_CLOEXEC));
  if (fd.get() < 0) throwErrno(errno, "Could not write the settings file " + target.string());
  try {
    // Held while the file is written, so that the start-up clean-up can tell it from one a killed writer left.
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
      throwErrno(errno, "Could not write the settings file " + target.string());
    if (fchmod(fd.get(), 0600) != 0) throwErrno(errno, "Could not write the settings file " + target.string());
    writeAll(fd.get(), bytes, target);
    if (fsync(fd.get()) != 0) throwErrno(errno, "Could not write the settings file " + target.string());
    if (::close(fd.release()) != 0) throwErrno(errno, "Could not write the settings file " + target.string());
    if (rename(tmpl.c_str(), target.c_str()) != 0)
      throwErrno(errno, "Could not write the settings file " + target.string());
  } catch (...) {
    unlink(tmpl.c_str());
    throw;
  }
  // Make the rename itself durable; a failure here loses nothing that is not already on disk.
  FD dirfd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirfd.get() >= 0) fsync(dirfd.get());
}

enum class ReadResult { missing, ok };

// Reads the whole file. Gives `missing` when it does not exist; throws any other error.
ReadResult readFile(const fs::path& file, std::string& out) {
  out.clear();
  FD fd(open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return ReadResult::missing;
    throwErrno(errno, "Could not read the settings file " + file.string());
  }
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno(errno, "Could not read the settings file " + file.string());
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return ReadResult::ok;
}

// The settings object held in `bytes`, or nothing when they are not a JSON object.
std::optional<json> parseObject(const std::string& bytes) {
  json value = json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

// The cross-process half of the settings lock: an exclusive flock on "<file>.lock", held while alive.
class FileLock {
 public:
  explicit FileLock(const fs::path& file) {
    createFolders(file.parent_path());
    const fs::path lockPath = withSuffix(file, ".lock");
    fd_ = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) throwErrno(errno, "Could not lock the settings file " + file.string());
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd_);
      throwErrno(err, "Could not lock the settings file " + file.string());
    }
  }
  ~FileLock() { ::close(fd_); }  // closing releases the flock
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace

fs::path settingsFileURL() {
  if (const char* p = std::getenv("MARROWKITE_SETTINGS_PATH"); p && *p) {
    std::error_code ec;
    fs::path abs = fs::absolute(fs::path(p), ec);
    return ec ? fs::path(p) : abs;
  }
  return applicationSupportDirectory() / "Marrowkite" / "settings.json";
}

std::mutex& settingsLock() {
  static std::mutex* lock = new std::mutex;  // never destroyed: callers may run during exit
  return *lock;
}

void writeSettings(const json& settings, const fs::path& file) {
  if (!settings.is_object()) throw std::invalid_argument("The settings must be a JSON object.");
  // nlohmann's objects keep their keys sorted, so dump() sorts at every level.
  std::string bytes = settings.dump(2);
  bytes.push_back('\n');
  atomicWrite(file, bytes);
}

void writeSettingsLocked(const json& settings, const fs::path& file) {
  std::lock_guard lock(settingsLock());
  FileLock fileLock(file);
  writeSettings(settings, file);
}

void setDirectConfig(json& settings, const DirectNetworkConfig& config) {
  if (!settings.is_object()) settings = json::object();
  settings["directNetwork"] = directConfigDictionary(config);
}

json readSettings(const fs::path& file) {
  std::lock_guard lock(settingsLock());
  std::string bytes;
  try {
    if (readFile(file, bytes) == ReadResult::missing) return json::object();
  } catch (const std::system_error&) {
    return json::object();
  }
  return parseObject(bytes).value_or(json::object());
}

std::optional<json> readSettingsValue(const fs::path& file) {
  std::lock_guard lock(settingsLock());
  std::string bytes;
  if (readFile(file, bytes) == ReadResult::missing) return std::nullopt;
  return json::parse(bytes, nullptr, /*allow_exceptions=*/false);
}

void modifySettings(const fs::path& file, const std::function<void(json&)>& change) {
  std::lock_guard lock(settingsLock());
  FileLock fileLock(file);
  std::string bytes;
  json settings = json::object();
  bool corrupt = false;
  if (readFile(file, bytes) == ReadResult::ok) {
    if (auto parsed = parseObject(bytes))
      settings = std::move(*parsed);
    else
      corrupt = true;
  }
  change(settings);
  if (corrupt) atomicWrite(withSuffix(file, ".corrupt"), bytes);
  writeSettings(settings, file);
}

namespace {

// Whether `name` is what atomicWrite's template makes of ".<base>." (six characters from mkostemp), for the
// settings file itself or its ".corrupt" copy.
bool isTemporaryName(const std::string& name, const std::string& base) {
  const std::string prefix = "." + base + ".";
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
  std::string_view rest = std::string_view(name).substr(prefix.size());
  if (rest.substr(0, 8) == "corrupt.") rest.remove_prefix(8);
  if (rest.size() != 6) return false;
  for (char c : rest)
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

size_t removeStaleSettingsTemporaries(const fs::path& file) {
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  const std::string base = file.filename().string();
  auto candidates = [&] {
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      if (isTemporaryName(it->path().filename().string(), base)) found.push_back(it->path());
    return found;
  };
  // Nothing to do touches neither the folder nor the lock file.
  if (candidates().empty()) return 0;
  std::lock_guard lock(settingsLock());
  FileLock fileLock(file);
  size_t removed = 0;
  for (const fs::path& path : candidates()) {
    FD fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st {};
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) continue;
    // A writer that is alive holds its temporary locked.
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (unlink(path.c_str()) == 0) ++removed;
  }
  return removed;
}

std::optional<std::string> readSkippedUpdateVersion(const fs::path& file) {
  json settings = readSettings(file);
  auto it = settings.find("skippedUpdateVersion");
  if (it == settings.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace mk
