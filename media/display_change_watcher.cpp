#include "media/display_change_watcher.h"

#include <algorithm>
#include <thread>

#include "sys/x11/x11_display.h"

namespace mk {

uint32_t displayChangeFlags(const std::vector<WatchedMonitor>& before, const std::vector<WatchedMonitor>& after) {
  uint32_t flags = 0;
  for (const auto& b : before)
    if (std::find(after.begin(), after.end(), b) == after.end()) flags |= DisplayChangeWatcher::kRemoved;
  for (const auto& a : after)
    if (std::find(before.begin(), before.end(), a) == before.end()) flags |= DisplayChangeWatcher::kAdded;
  return flags;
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

DisplayChangeWatcher::DisplayChangeWatcher(std::string displayName, std::function<void(uint32_t)> onChange)
    : shared_(std::make_shared<Shared>()) {
  auto displays = std::make_shared<x11::Displays>(displayName);
  auto last = read(*displays);
  displays->takeChange();
  std::thread([shared = shared_, displays, last, onChange = std::move(onChange)]() mutable {
    while (!shared->stop.load()) {
      if (!displays->waitForChange(100)) continue;
      auto now = read(*displays);
      const uint32_t flags = displayChangeFlags(last, now);
      last = std::move(now);
      if (flags && !shared->stop.load()) onChange(flags);
    }
  }).detach();
}

DisplayChangeWatcher::~DisplayChangeWatcher() { shared_->stop = true; }

}  // namespace mk
