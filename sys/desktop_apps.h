#pragma once
// The desktop's applications as the freedesktop.org specifications describe them: desktop entries under
// $XDG_DATA_HOME/applications and $XDG_DATA_DIRS, the default web browser from mimeapps.list (or
// "xdg-settings get default-web-browser", or $BROWSER), and starting an application with arguments.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace mk::sys {

struct DesktopApp {
  std::string id;                  // "google-chrome.desktop"; for $BROWSER the program's file name
  std::filesystem::path path;      // the entry's file; empty for $BROWSER
  std::vector<std::string> exec;   // the Exec line split into arguments, field codes dropped
  bool operator==(const DesktopApp&) const = default;
};

// Splits an Exec value by the desktop entry rules (quoted arguments, backslash escapes) and drops the field
// codes (%u, %U, %f, ...; "%%" is a percent sign). Empty when the line is malformed.
std::vector<std::string> splitDesktopExec(const std::string& exec);

class DesktopApps {
 public:
  virtual ~DesktopApps() = default;
  // The application that opens https links.
  virtual std::optional<DesktopApp> defaultBrowser() = 0;
  // The installed application with this desktop entry id.
  virtual std::optional<DesktopApp> appForID(const std::string& id) = 0;
  // Starts the application's program with its own arguments and `args`, detached, output discarded.
  virtual bool launch(const DesktopApp& app, const std::vector<std::string>& args) = 0;
  // Opens a URL the ordinary way (the default browser).
  virtual bool openURL(const std::string& url) = 0;
  // Brings the first top-level window whose title and window class (WM_CLASS's class, lower case) `match`
  // to the front, un-minimising it; false when none does or it cannot be done.
  using WindowMatch = std::function<bool(const std::string& title, const std::string& windowClass)>;
  virtual bool raiseWindow(const WindowMatch& matches) = 0;
};

// The environment's applications: XDG_* variables read at each call.
class XdgDesktopApps : public DesktopApps {
 public:
  std::optional<DesktopApp> defaultBrowser() override;
  std::optional<DesktopApp> appForID(const std::string& id) override;
  bool launch(const DesktopApp& app, const std::vector<std::string>& args) override;
  bool openURL(const std::string& url) override;
  // On the X display of $DISPLAY, through the window manager's _NET_ACTIVE_WINDOW (and a plain raise and
  // focus for a server without one).
  bool raiseWindow(const WindowMatch& matches) override;

  // The default handler's entry id for x-scheme-handler/https (then http) in the mimeapps.list files, in
  // their order of precedence.
  static std::optional<std::string> defaultHandlerID(const std::string& mimeType);
  // The folders searched for desktop entries, most important first.
  static std::vector<std::filesystem::path> applicationDirectories();
};

}  // namespace mk::sys
