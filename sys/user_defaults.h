#pragma once
// The user defaults of the host ("ConfiguredLoginItem", "RecentDesktopNames", "ShareTab"): a small JSON
// object in Marrowkite/user-defaults.json under the Application Support folder, written atomically, 0600.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace mk::sys {

class UserDefaults {
 public:
  explicit UserDefaults(std::filesystem::path file = defaultFile());
  static std::filesystem::path defaultFile();

  // A missing or unreadable entry reads as false.
  bool boolValue(const std::string& key) const;
  // Throws std::system_error when the file cannot be written.
  void setBool(const std::string& key, bool value);

 private:
  nlohmann::json read() const;
  std::filesystem::path file_;
};

}  // namespace mk::sys
