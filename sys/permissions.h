#pragma once
// What the window system lets this process do for a viewer: read the screen and post input. Every question
// is answered afresh, so a change of the server's rules shows at the next one.
#include <memory>
#include <string>

namespace mk {

class PermissionProbe {
 public:
  virtual ~PermissionProbe() = default;
  // The screen can be read.
  virtual bool screenCapture() = 0;
  // Synthetic input can be posted.
  virtual bool inputControl() = 0;
};

// On X11 (`displayName` empty: $DISPLAY): screen capture when a one-pixel image of the root window can be
// read, input control when the server answers the XTEST extension's version request. No display: neither.
std::unique_ptr<PermissionProbe> makeX11PermissionProbe(const std::string& displayName = {});

// Answers given in advance.
class FixedPermissionProbe final : public PermissionProbe {
 public:
  FixedPermissionProbe(bool screen, bool control) : screen_(screen), control_(control) {}
  bool screenCapture() override { return screen_; }
  bool inputControl() override { return control_; }

 private:
  bool screen_, control_;
};

}  // namespace mk
