/*
 * Keeps displays and virtual monitors in plain containers and answers the display interface from
 * them. Displays have mode lists and change through apply() or setCurrent(); a monitor is made,
 * sized through its handle and then placed by extendDesktop(), and only from then on do screens()
 * and the mode queries report it. The handle and the system share the monitor's map entry by id,
 * and destroying the handle removes it.
 */
#include "fake_display_system.h"

namespace mk::test {

// Holds the system weakly, so a handle may outlive it: setSize() then fails and the destructor
// does nothing.
class FakeVirtualMonitor final : public SystemVirtualMonitor {
 public:
  FakeVirtualMonitor(std::weak_ptr<FakeDisplaySystem> system, uint32_t id) : system_(std::move(system)), id_(id) {}
  ~FakeVirtualMonitor() override {
    if (auto s = system_.lock()) s->monitors.erase(id_);
  }
  uint32_t displayID() const override { return id_; }
  bool setSize(int width, int height, bool hiDPI) override {
    auto s = system_.lock();
    if (!s || s->refuseSize) return false;
    auto& m = s->monitors.at(id_);
    // The size is kept unscaled and multiplied on reading: 1280x720 with hiDPI is stored with
    // scale 2 and listed by screens() as 2560x1440.
    m.width = width, m.height = height, m.scale = hiDPI ? 2 : 1;
    return true;
  }

 private:
  std::weak_ptr<FakeDisplaySystem> system_;
  uint32_t id_;
};

// The reference points into the `displays` vector, so adding another display may invalidate it.
FakeDisplaySystem::Display& FakeDisplaySystem::addDisplay(uint32_t id, const std::string& stableID,
                                                          std::vector<SystemDisplayMode> modes, int x, bool primary) {
  Display d;
  d.screen.id = id;
  d.screen.name = "Display " + std::to_string(id);
  d.screen.stableID = stableID;
  d.screen.primary = primary;
  d.screen.x = x;
  // Read before `modes` is moved away below. With no modes, the current id stays 0 and the size is
  // left at its default.
  if (!modes.empty()) {
    d.current = modes.front().id;
    d.screen.width = modes.front().pixelWidth;
    d.screen.height = modes.front().pixelHeight;
  }
  d.modes = std::move(modes);
  displays.push_back(std::move(d));
  return displays.back();
}

FakeDisplaySystem::Display* FakeDisplaySystem::find(uint32_t id) {
  for (auto& d : displays)
    if (d.screen.id == id) return &d;
  return nullptr;
}

// An unknown display or mode changes nothing. Unlike apply(), this leaves no entry in `applied`,
// so tests can tell the two apart.
void FakeDisplaySystem::setCurrent(uint32_t display, uint32_t modeID) {
  Display* d = find(display);
  if (!d) return;
  for (const auto& m : d->modes)
    if (m.id == modeID) {
      d->current = modeID;
      d->screen.width = m.pixelWidth;
      d->screen.height = m.pixelHeight;
    }
}

std::vector<SystemScreen> FakeDisplaySystem::screens() {
  std::vector<SystemScreen> out;
  for (const auto& d : displays) out.push_back(d.screen);
  for (const auto& [id, m] : monitors) {
    if (!m.placed) continue;
    const int w = publishInstead ? publishInstead->first : m.width, h = publishInstead ? publishInstead->second : m.height;
    out.push_back(SystemScreen{id, m.name, "monitor-" + std::to_string(id), false, m.x, m.y, w * m.scale, h * m.scale});
  }
  return out;
}

std::optional<SystemDisplayMode> FakeDisplaySystem::currentMode(uint32_t display) {
  // Displays are searched first, so one with the same id would hide a monitor.
  if (Display* d = find(display)) {
    for (const auto& m : d->modes)
      if (m.id == d->current) return m;
    return std::nullopt;
  }
  auto it = monitors.find(display);
  if (it == monitors.end() || !it->second.placed) return std::nullopt;
  const auto& m = it->second;
  const int w = publishInstead ? publishInstead->first : m.width, h = publishInstead ? publishInstead->second : m.height;
  // A placed monitor has just this one mode, with a fixed id and 60 Hz; allModes() returns it as a
  // list of one.
  return mode(7, w, h, 60, m.scale);
}

std::vector<SystemDisplayMode> FakeDisplaySystem::allModes(uint32_t display) {
  if (Display* d = find(display)) return d->modes;
  auto only = currentMode(display);
  return only ? std::vector<SystemDisplayMode>{*only} : std::vector<SystemDisplayMode>{};
}

DisplayConfigResult FakeDisplaySystem::apply(uint32_t display, const SystemDisplayMode& m) {
  // Checked first, so a forced failure changes no mode and records nothing. It lasts until the
  // test resets failApply.
  if (!failApply.ok()) return failApply;
  Display* d = find(display);
  if (!d) return {DisplayConfigResult::Stage::begin, 0};
  bool offered = false;
  // Only the id is compared; the other fields of `m` are ignored, and setCurrent() takes the size
  // from the stored mode.
  for (const auto& o : d->modes) offered = offered || o.id == m.id;
  if (!offered) return {DisplayConfigResult::Stage::configure, 3};
  setCurrent(display, m.id);
  applied.emplace_back(display, m.id);
  return {};
}

std::unique_ptr<SystemVirtualMonitor> FakeDisplaySystem::makeMonitor(const std::string& name) {
  if (refuseMonitor) return nullptr;
  // Ids count up from 900 and are not reused after a monitor goes.
  const uint32_t id = nextMonitorID_++;
  monitors[id] = Monitor{name};
  ++monitorsMade;
  // weak_from_this() gives a usable pointer only if a shared_ptr owns this object; otherwise the
  // handle could neither resize nor remove its monitor.
  return std::make_unique<FakeVirtualMonitor>(weak_from_this(), id);
}

DisplayConfigResult FakeDisplaySystem::extendDesktop(SystemVirtualMonitor& monitor, int x, int y) {
  auto it = monitors.find(monitor.displayID());
  if (it == monitors.end()) return {DisplayConfigResult::Stage::begin, 0};
  it->second.x = x, it->second.y = y, it->second.placed = true;
  return {};
}

void FakeDisplaySystem::removeLeftoverMonitors(const std::string& name) { leftoversRemoved.push_back(name); }

}  // namespace mk::test
