/*
 * Answers whether the screen can be captured and input posted by asking a probe, and requests
 * either permission through a prompts object. A flag per permission, kept in a user defaults file,
 * decides whether a request shows the prompt or opens the settings page.
 */
#include "platform/platform_permissions.h"

#include <system_error>

#include "sys/log.h"
#include "sys/user_defaults.h"

namespace mk {

// The default prompts are built from probe_, so probe_ must stay declared before prompts_ in the
// class.
PlatformPermissions::PlatformPermissions(Options options)
    : probe_(options.probe ? std::move(options.probe) : std::shared_ptr<PermissionProbe>(makeX11PermissionProbe())),
      prompts_(options.prompts ? std::move(options.prompts)
                               : std::shared_ptr<PermissionPrompts>(makeX11PermissionPrompts(probe_))),
      defaultsFile_(options.userDefaultsFile.empty() ? sys::UserDefaults::defaultFile()
                                                     : std::move(options.userDefaultsFile)) {}

bool PlatformPermissions::screenRecording() const { return probe_->screenCapture(); }

bool PlatformPermissions::accessibility() const { return probe_->inputControl(); }

bool PlatformPermissions::request(const std::string& kind) {
  const bool screen = kind == "screen";
  if (!screen && kind != "control") return false;
  if (screen ? probe_->screenCapture() : probe_->inputControl()) return true;
  if (screen) prompts_->announceScreenCapture();

  sys::UserDefaults defaults(defaultsFile_);
  const char* flag = screen ? kScreenPromptedKey : kControlPromptedKey;
  // The flag is saved before the prompt appears, so a refused prompt still sends the next request
  // to the settings page.
  if (defaults.boolValue(flag)) {
    prompts_->openSettings(screen ? kScreenSettingsAddress : kControlSettingsAddress);
    return false;
  }
  try {
    defaults.setBool(flag, true);
  } catch (const std::system_error& e) {
    // The prompt is still shown; the next request shows it again instead of the settings page.
    logLine("permissions", std::string("could not remember the prompt: ") + e.what());
  }
  return screen ? prompts_->requestScreenCapture() : prompts_->requestInputControl();
}

}  // namespace mk
