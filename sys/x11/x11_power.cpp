#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>
#include <X11/extensions/scrnsaver.h>

#include <mutex>

#include "sys/log.h"
#include "sys/power.h"

namespace mk {
namespace {

class X11DisplaySleepControl final : public DisplaySleepControl {
 public:
  explicit X11DisplaySleepControl(std::string name) : name_(std::move(name)) {}
  ~X11DisplaySleepControl() override { allowDisplaySleep(); }

  void declareUserActivity() override {
    std::lock_guard lock(mutex_);
    Display* dpy = held_ ? held_ : open();
    if (!dpy) return;
    XResetScreenSaver(dpy);
    int ev, err;
    if (DPMSQueryExtension(dpy, &ev, &err) && DPMSCapable(dpy)) DPMSForceLevel(dpy, DPMSModeOn);
    XFlush(dpy);
    if (dpy != held_) XCloseDisplay(dpy);
  }

  bool preventDisplaySleep(const std::string& reason) override {
    std::lock_guard lock(mutex_);
    if (held_) return true;
    Display* dpy = open();
    if (!dpy) return false;
    int ev, err;
    bool any = false;
    if (XScreenSaverQueryExtension(dpy, &ev, &err)) {
      XScreenSaverSuspend(dpy, True);
      any = true;
    }
    dpmsWasEnabled_ = false;
    if (DPMSQueryExtension(dpy, &ev, &err) && DPMSCapable(dpy)) {
      CARD16 level = 0;
      BOOL enabled = False;
      if (DPMSInfo(dpy, &level, &enabled) && enabled) {
        dpmsWasEnabled_ = true;
        DPMSDisable(dpy);
      }
      any = true;
    }
    XSync(dpy, False);
    if (!any) {
      XCloseDisplay(dpy);
      return false;
    }
    held_ = dpy;
    logLine("Power", "display sleep held off: " + reason);
    return true;
  }

  void allowDisplaySleep() override {
    std::lock_guard lock(mutex_);
    if (!held_) return;
    int ev, err;
    if (XScreenSaverQueryExtension(held_, &ev, &err)) XScreenSaverSuspend(held_, False);
    if (dpmsWasEnabled_) DPMSEnable(held_);
    XSync(held_, False);
    XCloseDisplay(held_);
    held_ = nullptr;
    dpmsWasEnabled_ = false;
  }

 private:
  Display* open() const { return XOpenDisplay(name_.empty() ? nullptr : name_.c_str()); }

  std::mutex mutex_;
  std::string name_;
  Display* held_ = nullptr;
  bool dpmsWasEnabled_ = false;
};

}  // namespace

std::unique_ptr<DisplaySleepControl> makeX11DisplaySleepControl(const std::string& displayName) {
  return std::make_unique<X11DisplaySleepControl>(displayName);
}

}  // namespace mk
