/*
 * Looks settings up by key in one JSON object that is read from the file afresh on each call, so
 * nothing is cached between calls. A setter changes one key in what read() returns and has
 * writeSettings store the whole object, all under one lock.
 */
#include "sys/user_defaults.h"

#include <fstream>
#include <mutex>
#include <sstream>

#include "sys/paths.h"
#include "sys/settings_store.h"

namespace mk::sys {

namespace {
// One mutex for all UserDefaults objects of the process: two of them on the same file cannot
// interleave between read and write.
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
  // With exceptions off, malformed text parses to a discarded value, which is not an object.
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
  writeSettings(v, file_);
}

}  // namespace mk::sys

namespace mk::sys {

nlohmann::json UserDefaults::value(const std::string& key) const {
  std::lock_guard lock(defaultsLock());
  auto v = read();
  auto it = v.find(key);
  return it == v.end() ? nlohmann::json() : *it;
}

void UserDefaults::setValue(const std::string& key, const nlohmann::json& value) {
  std::lock_guard lock(defaultsLock());
  auto v = read();
  v[key] = value;
  writeSettings(v, file_);
}

std::optional<std::string> UserDefaults::stringValue(const std::string& key) const {
  // value() takes the lock itself; the mutex is not recursive, so it must not be held here.
  auto v = value(key);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

}  // namespace mk::sys
