#include "sys/x11/x11_screen_wakes.h"

#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>
#include <X11/extensions/scrnsaver.h>

namespace mk::x11 {

ScreenWakes::ScreenWakes(const std::string& name) : conn_(name) {
  Display* d = conn_.display();
  int event = 0, error = 0;
  if (XScreenSaverQueryExtension(d, &event, &error)) {
    saverEvent_ = event;
    XScreenSaverSelectInput(d, conn_.root(), ScreenSaverNotifyMask);
  }
  dpms_ = DPMSQueryExtension(d, &event, &error) && DPMSCapable(d);
  take();  // what was before the watch began is not a wake
}

ScreenWakes::~ScreenWakes() = default;

bool ScreenWakes::take() {
  Display* d = conn_.display();
  bool woke = false;
  while (XPending(d) > 0) {
    XEvent e;
    XNextEvent(d, &e);
    if (saverEvent_ >= 0 && e.type == saverEvent_ + ScreenSaverNotify &&
        reinterpret_cast<XScreenSaverNotifyEvent*>(&e)->state == ScreenSaverOff)
      woke = true;
  }
  if (dpms_) {
    CARD16 level = DPMSModeOn;
    BOOL enabled = False;
    if (DPMSInfo(d, &level, &enabled)) {
      const bool asleep = level != DPMSModeOn;
      if (dpmsAsleep_ && !asleep) woke = true;
      dpmsAsleep_ = asleep;
    }
  }
  return woke;
}

}  // namespace mk::x11
