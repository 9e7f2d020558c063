#pragma once
// The desktop's windows as the drop-target probe and the paste flow see them: the on-screen windows front to
// back with their owners, bringing an application forward, and which application is in front. The X11 form
// reads the EWMH properties a window manager keeps (stacking list, states, types, opacity, WM_CLASS) and takes
// a window's owning process from the XRes extension, else from _NET_WM_PID.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sys/input_event.h"

namespace mk {

struct WindowDescription {
  uint64_t number = 0;               // the window system's window id; 0 when it gives none
  std::optional<int64_t> ownerPID;
  std::string ownerName;             // the owning application's name (X11: the WM_CLASS class)
  // 0 for ordinary application windows; panels, docks, menus and notices stand on other layers.
  std::optional<int> layer;
  std::optional<double> alpha;       // 0...1, when the window says
  std::optional<InputRect> bounds;   // global coordinates, top-left origin
  bool desktopElement = false;       // the desktop's own background window
  bool operator==(const WindowDescription&) const = default;
};

class WindowList {
 public:
  virtual ~WindowList() = default;
  // The windows on screen, frontmost first; nothing when the list cannot be read. Blocking.
  virtual std::optional<std::vector<WindowDescription>> onScreenWindows() = 0;
  // Brings the frontmost window of the process forward and gives it the keyboard; nothing happens when the
  // process has no window.
  virtual void activate(int64_t pid) = 0;
  // The process of the window in front (the active window, else the one holding the keyboard focus).
  virtual std::optional<int64_t> frontmostPID() = 0;
};

// EWMH on `displayName` (empty: $DISPLAY); its connection is opened at the first question. Without a display
// the list cannot be read and nothing is in front.
std::shared_ptr<WindowList> makeX11WindowList(const std::string& displayName = {});

// A list given in advance; activation makes the process frontmost unless told not to.
class FakeWindowList final : public WindowList {
 public:
  std::optional<std::vector<WindowDescription>> onScreenWindows() override {
    std::lock_guard lock(mutex_);
    return windows_;
  }
  void activate(int64_t pid) override {
    std::lock_guard lock(mutex_);
    activated_.push_back(pid);
    if (activationWorks_) frontmost_ = pid;
  }
  std::optional<int64_t> frontmostPID() override {
    std::lock_guard lock(mutex_);
    ++frontmostQueries_;
    return frontmost_;
  }

  void setWindows(std::optional<std::vector<WindowDescription>> w) {
    std::lock_guard lock(mutex_);
    windows_ = std::move(w);
  }
  void setFrontmost(std::optional<int64_t> pid) {
    std::lock_guard lock(mutex_);
    frontmost_ = pid;
  }
  void setActivationWorks(bool works) {
    std::lock_guard lock(mutex_);
    activationWorks_ = works;
  }
  std::vector<int64_t> activated() const {
    std::lock_guard lock(mutex_);
    return activated_;
  }
  int frontmostQueries() const {
    std::lock_guard lock(mutex_);
    return frontmostQueries_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::vector<WindowDescription>> windows_ = std::vector<WindowDescription>{};
  std::optional<int64_t> frontmost_;
  bool activationWorks_ = true;
  std::vector<int64_t> activated_;
  int frontmostQueries_ = 0;
};

}  // namespace mk
