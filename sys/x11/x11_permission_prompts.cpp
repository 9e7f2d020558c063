#include "sys/log.h"
#include "sys/permission_prompts.h"

namespace mk {
namespace {

class X11PermissionPrompts final : public PermissionPrompts {
 public:
  explicit X11PermissionPrompts(std::shared_ptr<PermissionProbe> probe) : probe_(std::move(probe)) {}
  void announceScreenCapture() override {}
  bool requestScreenCapture() override { return probe_->screenCapture(); }
  bool requestInputControl() override { return probe_->inputControl(); }
  bool openSettings(const std::string& address) override {
    logLine("permissions", "X11 has no settings page for " + address);
    return false;
  }

 private:
  std::shared_ptr<PermissionProbe> probe_;
};

}  // namespace

std::unique_ptr<PermissionPrompts> makeX11PermissionPrompts(std::shared_ptr<PermissionProbe> probe) {
  return std::make_unique<X11PermissionPrompts>(std::move(probe));
}

}  // namespace mk
