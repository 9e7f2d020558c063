#pragma once
// The desktop pieces of the application as Qt draws them: the status menu and the hub window, behind the
// plain interfaces of sys/desktop_shell.h so that the application layer never sees Qt.
#include <functional>
#include <memory>
#include <string>

#include "sys/desktop_shell.h"

namespace mk {
class HubViewModel;
class StatusMenuModel;
class TextClipboard;
class AlertPresenter;
}  // namespace mk

namespace mk::qt {

// What the status menu's items do.
struct StatusMenuActions {
  std::function<void(const std::string& peerID, const std::string& name)> openDesktop;
  std::function<void()> openMainWindow, connectAgain, checkForUpdates, terminate;
};

// The status item with its menu. Where the desktop has no system tray the menu exists but is not shown, and
// the log says so once.
std::unique_ptr<sys::StatusItem> makeStatusMenu(std::shared_ptr<StatusMenuModel> model, StatusMenuActions actions);

// The hub window over `model` ("Marrowkite", 500 points wide); created hidden, shown by show().
// `hostDeviceType` ("desktop" or "laptop") picks the Tailscale card's icon.
std::unique_ptr<sys::HubWindow> makeHubWindow(std::shared_ptr<HubViewModel> model, std::string hostDeviceType);

// Alerts as windows of their own; lives for the process.
AlertPresenter& desktopAlerts();

// The desktop's clipboard (CLIPBOARD selection) as plain text; lives for the process.
TextClipboard& desktopClipboard();

}  // namespace mk::qt
