#pragma once
// Watches the X display on a thread of its own: its RandR configuration and monitors (on the server's
// notices), reported per monitor as display change flags (the media engine's: 0x2 moved, 0x8 mode changed,
// 0x10 added, 0x20 removed), and the screens waking from the screen saver or display power saving.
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

struct DisplayChange {
  uint32_t id = 0;
  uint32_t flags = 0;
  bool operator==(const DisplayChange&) const = default;
};

// What changed from `before` to `after`, one entry per monitor (by id) that went, came, moved or changed its
// size, in the order of `before` and then of the new ones in `after`; empty when nothing did.
std::vector<DisplayChange> displayChanges(const std::vector<WatchedMonitor>& before,
                                          const std::vector<WatchedMonitor>& after);

class DisplayChangeWatcher {
 public:
  static constexpr uint32_t kMoved = 0x2;
  static constexpr uint32_t kModeChanged = 0x8;
  static constexpr uint32_t kAdded = 0x10;
  static constexpr uint32_t kRemoved = 0x20;

  struct Handlers {
    // Every monitor that changed in one reading of the list.
    std::function<void(const std::vector<DisplayChange>& changes)> onChange;
    std::function<void()> onWake;
  };

  // The handlers run on the watcher's thread. Throws PlatformError when the display cannot be opened.
  DisplayChangeWatcher(std::string displayName, Handlers handlers);
  // Lets the thread end by itself (within its poll interval) without waiting for it.
  ~DisplayChangeWatcher();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace mk
