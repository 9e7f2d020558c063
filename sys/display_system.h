#pragma once
// The window system's displays as the display service needs them: the screens with their bounds, each
// display's modes, switching a display to a mode in one configuration step, and virtual monitors that extend
// the desktop. The X11 form works on RandR: a display is a RandR monitor, its modes are the modes of the
// monitor's first output, and a virtual display is an output-less RandR monitor on a framebuffer grown to
// hold it. X has no logical points: every mode of a real output has as many pixels as points.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mk {

struct SystemDisplayMode {
  uint32_t id = 0;                      // the window system's mode id (RandR: the mode's XID)
  int width = 0, height = 0;            // logical size
  int pixelWidth = 0, pixelHeight = 0;  // size in pixels
  double refreshRate = 0;               // Hz; 0 when the system reports none
  bool usableForDesktop = true;
};

struct SystemScreen {
  uint32_t id = 0;  // display id, the one capture and input use
  std::string name;
  // A text that names this display across restarts, in lower case; empty when there is none. On X11 it is
  // the RandR output's name ("dp-1", "vnc-0"): unique on the server, kept across mode changes and restarts,
  // and present on every output (an EDID is missing on virtual servers and repeats on identical monitors).
  std::string stableID;
  bool primary = false;
  int x = 0, y = 0, width = 0, height = 0;  // bounds in root coordinates
};

// Where a configuration step failed, with the system's code.
struct DisplayConfigResult {
  enum class Stage { done, begin, configure, complete };
  Stage stage = Stage::done;
  int code = 0;
  bool ok() const { return stage == Stage::done; }
};

// A virtual display; it exists on the system as long as this object does.
class SystemVirtualMonitor {
 public:
  virtual ~SystemVirtualMonitor() = default;
  virtual uint32_t displayID() const = 0;
  // Gives the display exactly one mode, width x height points at 60 Hz (pixels doubled with hiDPI). A display
  // already on the desktop keeps its top-left corner. False when the system refuses the size.
  virtual bool setSize(int width, int height, bool hiDPI) = 0;
};

class DisplaySystem {
 public:
  virtual ~DisplaySystem() = default;
  // The screens in the system's order; empty when the window system cannot be reached.
  virtual std::vector<SystemScreen> screens() = 0;
  virtual std::optional<SystemDisplayMode> currentMode(uint32_t display) = 0;
  // Every mode of the display in the system's order; empty when it gives none.
  virtual std::vector<SystemDisplayMode> allModes(uint32_t display) = 0;
  // Switches the display to `mode` in one configuration step, for this login session; on failure the display
  // stays as it was.
  virtual DisplayConfigResult apply(uint32_t display, const SystemDisplayMode& mode) = 0;
  // A new virtual display named `name`, not yet on the desktop; nothing when the system refuses it.
  virtual std::unique_ptr<SystemVirtualMonitor> makeMonitor(const std::string& name) = 0;
  // Places the virtual display with its top-left corner at (x, y), extending (not mirroring) the desktop.
  virtual DisplayConfigResult extendDesktop(SystemVirtualMonitor& monitor, int x, int y) = 0;
  // Removes virtual displays called `name` that an earlier process left behind (X keeps a monitor after its
  // client has gone).
  virtual void removeLeftoverMonitors(const std::string& name) = 0;
};

// RandR on `displayName` (empty: $DISPLAY); the connection is opened at the first question.
std::shared_ptr<DisplaySystem> makeX11DisplaySystem(const std::string& displayName = {});

}  // namespace mk
