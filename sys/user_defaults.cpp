#include "sys/user_defaults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "sys/paths.h"

namespace mk::sys {

namespace {
std::mutex& defaultsLock() {
  static std::mutex m;
  return m;
}
}  // namespace

UserDefaults::UserDefaults(std::filesystem::path file) : file_(std::move(file)) {}

std::filesystem::path UserDefaults::defaultFile() {
  return applicationSupportDirectory() / "Marrowkite" / "user-defaults.json";
}

nlohmann::json UserDefaults::read() const {
  std::ifstream in(file_);
  if (!in) return nlohmann::json::object();
  std::stringstream ss;
  ss << in.rdbuf();
  auto v = nlohmann::json::parse(ss.str(), nullptr, false);
  return v.is_object() ? v : nlohmann::json::object();
}

bool UserDefaults::boolValue(const std::string& key) const {
  std::lock_guard lock(defaultsLock());
  auto v = read();
  auto it = v.find(key);
  return it != v.end() && it->is_boolean() && it->get<bool>();
}

void UserDefaults::setBool(const std::string& key, bool value) {
  std::lock_guard lock(defaultsLock());
  auto v = read();
  v[key] = value;
  std::string bytes = v.dump(2) + "\n";
  std::filesystem::create_directories(file_.parent_path());
  std::string tmp = file_.string() + ".tmpXXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "user defaults");
  fchmod(fd, 0600);
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      throw std::system_error(err, std::generic_category(), "user defaults");
    }
    off += static_cast<size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  if (::rename(tmp.c_str(), file_.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw std::system_error(err, std::generic_category(), "user defaults");
  }
}

}  // namespace mk::sys
