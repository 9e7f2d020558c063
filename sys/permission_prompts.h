#pragma once
// Asking the system for the two permissions the host needs (reading the screen, posting input), and the
// system settings page where the user grants them later. X11 has neither a prompt nor such a page: a client
// that may connect to the display may read it and post XTest input, so the X11 form only asks the server again.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sys/permissions.h"

namespace mk {

class PermissionPrompts {
 public:
  virtual ~PermissionPrompts() = default;
  // Makes the host known to the system as a program that wants to read the screen.
  virtual void announceScreenCapture() = 0;
  // Shows the system's prompt (where there is one) and gives whether the permission is granted now.
  virtual bool requestScreenCapture() = 0;
  virtual bool requestInputControl() = 0;
  // Opens the system settings page named by `address`; false when there is no such page to open.
  virtual bool openSettings(const std::string& address) = 0;
};

// The X11 form on `probe`: the requests give the probe's answers; nothing is announced or opened.
std::unique_ptr<PermissionPrompts> makeX11PermissionPrompts(std::shared_ptr<PermissionProbe> probe);

// Records what was asked and answers as told.
class RecordingPermissionPrompts final : public PermissionPrompts {
 public:
  void announceScreenCapture() override { record("announce screen"); }
  bool requestScreenCapture() override {
    record("prompt screen");
    return grantScreen;
  }
  bool requestInputControl() override {
    record("prompt control");
    return grantControl;
  }
  bool openSettings(const std::string& address) override {
    record("open " + address);
    return true;
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  bool grantScreen = false, grantControl = false;

 private:
  void record(std::string what) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(what));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace mk
