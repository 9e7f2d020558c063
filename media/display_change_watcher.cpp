#include "media/display_change_watcher.h"

#include <algorithm>
#include <optional>
#include <thread>

#include "sys/log.h"
#include "sys/x11/x11_display.h"
#include "sys/x11/x11_screen_wakes.h"

namespace mk {

std::vector<DisplayChange> displayChanges(const std::vector<WatchedMonitor>& before,
                                          const std::vector<WatchedMonitor>& after) {
  auto byId = [](const std::vector<WatchedMonitor>& list, uint32_t id) {
    return std::find_if(list.begin(), list.end(), [id](const WatchedMonitor& m) { return m.id == id; });
  };
  std::vector<DisplayChange> out;
  for (const auto& b : before) {
    auto a = byId(after, b.id);
    uint32_t flags = 0;
    if (a == after.end()) {
      flags = DisplayChangeWatcher::kRemoved;
    } else {
      if (a->x != b.x || a->y != b.y) flags |= DisplayChangeWatcher::kMoved;
      if (a->width != b.width || a->height != b.height) flags |= DisplayChangeWatcher::kModeChanged;
    }
    if (flags) out.push_back({b.id, flags});
  }
  for (const auto& a : after)
    if (byId(before, a.id) == before.end()) out.push_back({a.id, DisplayChangeWatcher::kAdded});
  return out;
}

namespace {

std::vector<WatchedMonitor> read(x11::Displays& d) {
  std::vector<WatchedMonitor> out;
  for (const auto& m : d.monitors()) out.push_back({m.id, m.x, m.y, m.width, m.height});
  return out;
}

}  // namespace

struct DisplayChangeWatcher::Shared {
  std::atomic<bool> stop{false};
};

DisplayChangeWatcher::DisplayChangeWatcher(std::string displayName, Handlers handlers)
    : shared_(std::make_shared<Shared>()) {
  auto displays = std::make_shared<x11::Displays>(displayName);
  std::shared_ptr<x11::ScreenWakes> wakes;
  try {
    wakes = std::make_shared<x11::ScreenWakes>(displayName);
  } catch (const std::exception& e) {
    logLine("KiteRTC", std::string("Screen wakes cannot be watched: ") + e.what());
  }
  auto last = read(*displays);
  displays->takeChange();
  std::thread([shared = shared_, displays, wakes, last, handlers = std::move(handlers)]() mutable {
    // Woken every 100 ms at the latest, to see whether it is to stop and whether the screens woke.
    while (!shared->stop.load()) {
      const bool changed = displays->waitForChange(100);
      if (shared->stop.load()) break;
      if (wakes && wakes->take() && handlers.onWake) handlers.onWake();
      if (!changed) continue;
      auto now = read(*displays);
      const auto changes = displayChanges(last, now);
      last = std::move(now);
      if (!changes.empty() && !shared->stop.load() && handlers.onChange) handlers.onChange(changes);
    }
  }).detach();
}

DisplayChangeWatcher::~DisplayChangeWatcher() { shared_->stop = true; }

}  // namespace mk
