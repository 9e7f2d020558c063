#include "sys/desktop_shell.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "sys/errors.h"
#include "sys/log.h"
#include "sys/paths.h"

namespace mk::sys {

namespace {

class UnavailableLoginItem final : public LoginItemService {
 public:
  Status status() const override { return Status::notFound; }
  void registerItem() override { throw PlatformError("Login items are not available in this build.", 500); }
};

// An Exec argument quoted by the desktop entry rules, then escaped once more as a string value.
std::string quoteExecArgument(const std::string& arg) {
  bool plain = !arg.empty() && arg.find_first_of(" \t\n\"'\\><~|&;$*?#()`=%") == std::string::npos;
  std::string quoted;
  if (plain) {
    quoted = arg;
  } else {
    quoted = "\"";
    for (char c : arg) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += "\"";
  }
  std::string escaped;
  for (char c : quoted) {
    if (c == '\\') escaped += "\\\\";
    else if (c == '%') escaped += "%%";
    else escaped += c;
  }
  return escaped;
}

std::string currentExecutable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("marrowkite") : p.string();
}

class UnavailableStatusItem final : public StatusItem {
 public:
  bool available() const override { return false; }
  void setToolTip(const std::string&) override {}
};

class UnavailableHubWindow final : public HubWindow {
 public:
  void show(bool activate) override {
    logLine("hub", activate ? "The hub window is not available in this build (re-open request)."
                            : "The hub window is not available in this build.");
  }
};

}  // namespace

DesktopShell DesktopShell::platformDefault() {
  DesktopShell shell;
  shell.makeStatusItem = [] { return std::make_unique<UnavailableStatusItem>(); };
  shell.makeHubWindow = [] { return std::make_unique<UnavailableHubWindow>(); };
  shell.loginItem = std::make_shared<XdgLoginItem>(currentExecutable());
  return shell;
}

}  // namespace mk::sys

namespace mk::sys {

void LoginItemService::unregisterItem() { throw PlatformError("Login items are not available in this build.", 500); }

XdgLoginItem::XdgLoginItem(std::string executable, std::optional<std::string> entryPath)
    : executable_(std::move(executable)), entryPath_(std::move(entryPath)) {}

std::string XdgLoginItem::entryPath() const {
  if (entryPath_) return *entryPath_;
  return (applicationSupportDirectory() / "autostart" / "marrowkite.desktop").string();
}

std::string XdgLoginItem::entryText(const std::string& executable) {
  std::string text = "[Desktop Entry]\nType=Application\nName=Marrowkite\nComment=Remote desktop host\n";
  text += "Exec=" + quoteExecArgument(executable) + " " + kLoginItemArgument + "\n";
  text += "Terminal=false\nX-GNOME-Autostart-enabled=true\n";
  return text;
}

LoginItemService::Status XdgLoginItem::status() const {
  std::ifstream in(entryPath());
  if (!in) return Status::notRegistered;
  std::string line;
  bool inEntry = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '[') {
      inEntry = line == "[Desktop Entry]";
      continue;
    }
    if (!inEntry) continue;
    // A hidden entry or one switched off is how desktops record a disabled autostart.
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return Status::notRegistered;
  }
  return Status::enabled;
}

void XdgLoginItem::registerItem() {
  std::filesystem::path path = entryPath();
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) throw PlatformError("Could not create " + path.parent_path().string() + ": " + ec.message() + ".", 500);
  std::filesystem::path temp = path;
  temp += ".tmp-" + std::to_string(::getpid());
  {
    std::ofstream out(temp, std::ios::trunc);
    out << entryText(executable_);
    out.flush();
    if (!out) {
      std::filesystem::remove(temp, ec);
      throw PlatformError("Could not write " + path.string() + ".", 500);
    }
  }
  std::filesystem::rename(temp, path, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    throw PlatformError("Could not write " + path.string() + ": " + ec.message() + ".", 500);
  }
}

void XdgLoginItem::unregisterItem() {
  std::error_code ec;
  std::filesystem::remove(entryPath(), ec);
  if (ec) throw PlatformError("Could not remove " + entryPath() + ": " + ec.message() + ".", 500);
}

}  // namespace mk::sys
