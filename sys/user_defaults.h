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
  // The entry as stored; null when missing or unreadable.
  nlohmann::json value(const std::string& key) const;
  // Throws std::system_error when the file cannot be written.
  void setValue(const std::string& key, const nlohmann::json& value);
  // A text entry; none when missing or not text.
  std::optional<std::string> stringValue(const std::string& key) const;
  const std::filesystem::path& file() const { return file_; }

 private:
  nlohmann::json read() const;
  std::filesystem::path file_;
};

}  // namespace mk::sys
