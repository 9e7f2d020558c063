// What the display watcher reports for a change of the monitor list: a monitor that keeps its id but moves or
// takes another size is the same display (moved, mode changed), never one removed and another added.
#include <gtest/gtest.h>

#include "media/display_change_watcher.h"

namespace {

using mk::DisplayChange;
using mk::WatchedMonitor;

TEST(DisplayChanges, EachMonitorIsReportedByIdWithWhatChanged) {
  const WatchedMonitor a{1, 0, 0, 1280, 720}, b{2, 1280, 0, 800, 600};
  struct Case {
    const char* name;
    std::vector<WatchedMonitor> after;
    std::vector<DisplayChange> changes;
  } cases[] = {
      {"nothing", {a, b}, {}},
      {"listed in another order", {b, a}, {}},
      {"moved", {a, {2, 1024, 0, 800, 600}}, {{2, 0x2}}},
      {"mode changed in place", {{1, 0, 0, 1024, 768}, b}, {{1, 0x8}}},
      {"both", {a, {2, 1024, 0, 640, 480}}, {{2, 0xA}}},
      {"removed", {a}, {{2, 0x20}}},
      {"added", {a, b, {3, 0, 720, 640, 480}}, {{3, 0x10}}},
      {"one removed, another added", {a, {3, 1280, 0, 800, 600}}, {{2, 0x20}, {3, 0x10}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mk::displayChanges({a, b}, c.after), c.changes);
  }
}

}  // namespace
