#pragma once
// Keeping the display awake while viewers watch it: the screen saver and display power management are held off
// for as long as a hold exists, and user activity can be declared to wake the display.
#include <memory>
#include <string>

namespace mk {

class DisplaySleepControl {
 public:
  virtual ~DisplaySleepControl() = default;
  // Wakes the display and restarts its idle timer.
  virtual void declareUserActivity() = 0;
  // Holds the screen saver and display power saving off. Gives false when it could not (nothing is held then).
  virtual bool preventDisplaySleep(const std::string& reason) = 0;
  // Puts back what the hold changed.
  virtual void allowDisplaySleep() = 0;
};

// The X11 form on `displayName` (empty: $DISPLAY): XScreenSaverSuspend and DPMS switched off while held, the
// earlier DPMS state restored afterwards. The hold keeps a connection of its own, so the server undoes the
// suspension by itself should the process end.
std::unique_ptr<DisplaySleepControl> makeX11DisplaySleepControl(const std::string& displayName = {});

}  // namespace mk
