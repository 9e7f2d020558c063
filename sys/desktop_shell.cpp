#include "sys/desktop_shell.h"

#include "sys/errors.h"
#include "sys/log.h"

namespace mk::sys {

namespace {

class UnavailableLoginItem final : public LoginItemService {
 public:
  Status status() const override { return Status::notFound; }
  void registerItem() override { throw PlatformError("Login items are not available in this build.", 500); }
};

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
  shell.loginItem = std::make_shared<UnavailableLoginItem>();
  return shell;
}

}  // namespace mk::sys
