#pragma once
// The pieces of the desktop session the application delegate uses: the status-bar item, the login item and
// the hub window. Each one here is the honest "not available" form, which headless runs never need.
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace mk::sys {

// The host's own launch options (not command words). Each one opens no window at launch.
inline constexpr const char* kHeadlessArgument = "--headless";      // no status menu and no window at all
inline constexpr const char* kLoginItemArgument = "--login-item";   // the login item's start
inline constexpr const char* kBackgroundArgument = "--background";  // `marrowkite start`'s launch
inline constexpr std::array<const char*, 3> kHostLaunchOptions = {kHeadlessArgument, kLoginItemArgument,
                                                                  kBackgroundArgument};

// The login item that starts the host when the user logs in.
class LoginItemService {
 public:
  enum class Status { notRegistered = 0, enabled = 1, requiresApproval = 2, notFound = 3 };
  virtual ~LoginItemService() = default;
  virtual Status status() const = 0;
  // Throws PlatformError with a user-facing message when the item cannot be registered.
  virtual void registerItem() = 0;
  // Throws PlatformError with a user-facing message when the item cannot be removed (by default: always).
  virtual void unregisterItem();
};

// The XDG autostart entry $XDG_CONFIG_HOME/autostart/marrowkite.desktop (default ~/.config), which starts
// `executable` with "--login-item" (a login start: no window, the status menu all the same). Enabled while
// the file exists and is not hidden.
class XdgLoginItem final : public LoginItemService {
 public:
  explicit XdgLoginItem(std::string executable, std::optional<std::string> entryPath = std::nullopt);
  Status status() const override;
  void registerItem() override;
  void unregisterItem() override;
  std::string entryPath() const;
  // The entry's text for an executable.
  static std::string entryText(const std::string& executable);

 private:
  std::string executable_;
  std::optional<std::string> entryPath_;
};

// The square item in the status bar with its menu.
class StatusItem {
 public:
  virtual ~StatusItem() = default;
  // False when this desktop has no status bar for the item (nothing is shown).
  virtual bool available() const = 0;
  virtual void setToolTip(const std::string& text) = 0;
};

// The hub window.
class HubWindow {
 public:
  virtual ~HubWindow() = default;
  // Creates the window on first use and brings it to the front; `activate` when the user asked for it.
  virtual void show(bool activate) = 0;
};

struct DesktopShell {
  std::function<std::unique_ptr<StatusItem>()> makeStatusItem;
  std::function<std::unique_ptr<HubWindow>()> makeHubWindow;
  std::shared_ptr<LoginItemService> loginItem;
  // The forms available on this build.
  static DesktopShell platformDefault();
};

}  // namespace mk::sys
