#pragma once
// An in-memory window system for the display service: screens with mode lists, applying a mode, and virtual
// monitors that appear as screens once placed. Tests set it up and read back what was done to it.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sys/display_system.h"

namespace mk::test {

class FakeDisplaySystem : public DisplaySystem, public std::enable_shared_from_this<FakeDisplaySystem> {
 public:
  struct Display {
    SystemScreen screen;
    std::vector<SystemDisplayMode> modes;
    uint32_t current = 0;  // id of the current mode
  };
  struct Monitor {
    std::string name;
    int width = 0, height = 0, scale = 1;
    int x = 0, y = 0;
    bool placed = false;
  };

  // A display with `modes`, the first of them current, its bounds from that mode at (x, 0).
  Display& addDisplay(uint32_t id, const std::string& stableID, std::vector<SystemDisplayMode> modes, int x = 0,
                      bool primary = false);
  Display* find(uint32_t id);
  // Changes a display's mode as the user of the machine would.
  void setCurrent(uint32_t display, uint32_t mode);

  std::vector<SystemScreen> screens() override;
  std::optional<SystemDisplayMode> currentMode(uint32_t display) override;
  std::vector<SystemDisplayMode> allModes(uint32_t display) override;
  DisplayConfigResult apply(uint32_t display, const SystemDisplayMode& mode) override;
  std::unique_ptr<SystemVirtualMonitor> makeMonitor(const std::string& name) override;
  DisplayConfigResult extendDesktop(SystemVirtualMonitor& monitor, int x, int y) override;
  void removeLeftoverMonitors(const std::string& name) override;

  std::vector<Display> displays;
  std::map<uint32_t, Monitor> monitors;  // by display id
  // Every successful apply: display id and mode id.
  std::vector<std::pair<uint32_t, uint32_t>> applied;
  // Makes the next applies fail at this stage.
  DisplayConfigResult failApply;
  bool refuseMonitor = false;
  bool refuseSize = false;
  // Monitors report this size instead of the one set, as a system that never publishes the wanted mode.
  std::optional<std::pair<int, int>> publishInstead;
  int monitorsMade = 0;
  std::vector<std::string> leftoversRemoved;

 private:
  friend class FakeVirtualMonitor;
  uint32_t nextMonitorID_ = 900;
};

inline SystemDisplayMode mode(uint32_t id, int w, int h, double hz, int scale = 1) {
  return SystemDisplayMode{id, w, h, w * scale, h * scale, hz, true};
}

}  // namespace mk::test
