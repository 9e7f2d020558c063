#pragma once
// The host's two permissions (reading the screen, "screen"; posting input, "control"): their state, and
// asking for one of them from the hub. The first request of a kind asks the system; later ones, while the
// permission is still missing, open the system's settings page for it. On X11 there is no prompt and no such
// page: a request gives the display server's current answer.
#include <filesystem>
#include <memory>
#include <string>

#include "sys/permission_prompts.h"
#include "sys/permissions.h"

namespace mk {

class PlatformPermissions {
 public:
  static constexpr const char* kScreenPromptedKey = "Marrowkite.screenPermissionPrompted";
  static constexpr const char* kControlPromptedKey = "Marrowkite.controlPermissionPrompted";
  static constexpr const char* kScreenSettingsAddress =
      "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";
  static constexpr const char* kControlSettingsAddress =
      "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";

  struct Options {
    std::shared_ptr<PermissionProbe> probe;      // the X11 probe on $DISPLAY when null
    std::shared_ptr<PermissionPrompts> prompts;  // the X11 form on the probe when null
    std::filesystem::path userDefaultsFile;      // the user defaults' own file when empty
  };

  explicit PlatformPermissions(Options options = {});

  // The permissions as the system grants them right now.
  bool screenRecording() const;
  bool accessibility() const;

  // Asks for the permission of `kind` ("screen" or "control"). True when it is granted (already, or by the
  // prompt just shown); false for another kind, when the settings page was opened instead, or when refused.
  bool request(const std::string& kind);

 private:
  std::shared_ptr<PermissionProbe> probe_;
  std::shared_ptr<PermissionPrompts> prompts_;
  std::filesystem::path defaultsFile_;
};

}  // namespace mk
