#pragma once
// Watches the X display's RandR configuration on a thread of its own and reports each change as display
// change flags (the media engine's flags: 0x10 added, 0x20 removed). X11 has no notion of a mode change
// that leaves a grabbed rectangle valid: a monitor whose rectangle changed is reported as removed and added.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace mk {

struct WatchedMonitor {
  uint32_t id = 0;
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const WatchedMonitor&) const = default;
};

// The flags for a change from `before` to `after`; 0 when nothing a capture depends on changed.
uint32_t displayChangeFlags(const std::vector<WatchedMonitor>& before, const std::vector<WatchedMonitor>& after);

class DisplayChangeWatcher {
 public:
  static constexpr uint32_t kAdded = 0x10;
  static constexpr uint32_t kRemoved = 0x20;

  // `onChange` runs on the watcher's thread. Throws PlatformError when the display cannot be opened.
  DisplayChangeWatcher(std::string displayName, std::function<void(uint32_t flags)> onChange);
  // Lets the thread end by itself (within its poll interval) without waiting for it.
  ~DisplayChangeWatcher();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace mk
