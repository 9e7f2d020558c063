#pragma once
// The screens waking, as an X server shows it: the screen saver ending (an MIT-SCREEN-SAVER notice, also
// after a forced activation) and display power management coming back to On from standby, suspend or off
// (DPMS sends no notices: its level is read at each look). X11 only.
#include <string>

#include "sys/x11/x11_display.h"

namespace mk::x11 {

class ScreenWakes {
 public:
  // Throws PlatformError when the display cannot be opened. A server without either extension never wakes.
  explicit ScreenWakes(const std::string& name = {});
  ~ScreenWakes();
  ScreenWakes(const ScreenWakes&) = delete;
  ScreenWakes& operator=(const ScreenWakes&) = delete;

  // Drains the notices and reads the power level; whether the screens woke since the last call.
  bool take();

 private:
  Connection conn_;
  int saverEvent_ = -1;  // none without MIT-SCREEN-SAVER
  bool dpms_ = false;
  bool dpmsAsleep_ = false;
};

}  // namespace mk::x11
