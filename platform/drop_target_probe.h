#pragma once
// What lies under a screen point when a viewer drags files over the remote screen: a file manager's folder,
// an application, the Desktop or the Downloads folder. X11 has no accessibility element lookup, so the answer
// always comes from the window list; a window of the file manager ("Finder") is asked for its folder through a
// pluggable script runner with a hard time limit and a short cache. The same window list finds the application
// for a paste at a point: click there, bring the application forward, then type the paste keystroke.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "sys/clock.h"
#include "sys/input_event.h"
#include "sys/platform_description.h"
#include "sys/window_list.h"

namespace mk {

struct DropTargetResult {
  std::string kind;   // "folder", "app", "desktop" or "downloads"
  std::string label;
  std::optional<std::string> path;  // "folder" only: the resolved absolute path
  std::string pasteShortcut = platform::kPasteShortcut;
  bool operator==(const DropTargetResult&) const = default;

  static DropTargetResult desktop() { return {"desktop", "Desktop", std::nullopt}; }
  static DropTargetResult downloads() { return {"downloads", "Downloads", std::nullopt}; }
  static DropTargetResult app(std::string name) { return {"app", std::move(name), std::nullopt}; }
  // Labelled with the folder's last component, or its whole path when it has none ("/").
  static DropTargetResult folder(const std::filesystem::path& path);
};

// Owner names and bundle identifiers of system surfaces that are never a target.
bool isExcludedOwnerName(const std::string& name);
bool isExcludedBundleIdentifier(const std::string& identifier);

class DropTargetProbe : public std::enable_shared_from_this<DropTargetProbe> {
 public:
  static constexpr double kFinderCacheSeconds = 2.5;
  static constexpr size_t kFinderCacheLimit = 64;
  static constexpr std::chrono::milliseconds kFolderScriptTimeout{600};

  struct Options {
    std::shared_ptr<WindowList> windows;                  // default: EWMH on $DISPLAY
    std::shared_ptr<DisplayBoundsSource> displayBounds;   // default: RandR monitors on $DISPLAY
    // Where the click and the paste keystroke go; made at the first paste (default: XTest on $DISPLAY).
    std::function<std::shared_ptr<InputEventSink>()> inputSink;
    std::function<bool()> hasPostEventAccess;             // default: always
    // The program that tells which folder a file manager window shows; it is run with "--", the window number
    // and the window's left, top, right and bottom edges, and prints the folder's path. None: no answer.
    std::optional<std::filesystem::path> folderScript;
    Clock* clock = nullptr;                               // default: the steady clock
    std::optional<int64_t> ownPID;                        // default: this process
  };
  static std::shared_ptr<DropTargetProbe> create(Options options);

  // The normalised point (each coordinate clamped to 0...1) in the display's global bounds; (0, 0) for a
  // display without area or bounds.
  InputPoint point(uint32_t display, double x, double y);
  // The probe of accessibility elements; X11 has none to ask, so the answer is always nothing.
  asio::awaitable<std::optional<DropTargetResult>> probe(InputPoint point);
  asio::awaitable<DropTargetResult> windowListTarget(InputPoint point);
  // point, then probe, then the window list.
  asio::awaitable<std::optional<DropTargetResult>> targetAt(uint32_t display, double x, double y);
  // The folder a file manager window shows, cached for a short while (failures too).
  asio::awaitable<std::optional<std::string>> finderFolder(uint64_t windowNumber, InputRect bounds);
  // A "file:" URL of an existing, writable folder on this machine, resolved; nothing otherwise. This platform
  // has no packages, so `rejectPackages` refuses nothing more.
  static std::optional<std::filesystem::path> validatedFolderURL(const std::string& url, bool rejectPackages);

  // The process of the application under the point, from the window list; nothing when none qualifies or it
  // is this process. Blocking.
  std::optional<int64_t> appPIDAtPoint(InputPoint point);
  // Click at the point, bring the application under it forward and type the paste keystroke; true when the
  // keystroke was posted.
  asio::awaitable<bool> clickAndPaste(uint32_t display, double x, double y);

  size_t finderCacheSize() const { return finderCache_.size(); }

 private:
  explicit DropTargetProbe(Options options);
  // The first eligible window under the point, front to back; nothing when the list cannot be read.
  std::optional<std::optional<WindowDescription>> firstEligibleWindow(InputPoint point);
  std::optional<std::string> runFolderScript(uint64_t windowNumber, InputRect bounds) const;

  struct FinderCacheEntry {
    uint64_t windowNumber;
    std::optional<std::string> path;
    uint64_t expiryNs;
  };
  std::shared_ptr<WindowList> windows_;
  std::shared_ptr<DisplayBoundsSource> displayBounds_;
  std::function<std::shared_ptr<InputEventSink>()> makeSink_;
  std::shared_ptr<InputEventSink> sink_;
  std::function<bool()> hasPostEventAccess_;
  std::optional<std::filesystem::path> folderScript_;
  Clock* clock_;
  int64_t ownPID_;
  std::deque<FinderCacheEntry> finderCache_;  // oldest first, main actor only
};

// Click, bring forward and paste: false without a process or when the click fails; otherwise activates the
// target unless it is in front, waits `initialDelayMs`, then polls every `pollIntervalMs` until the target is in
// front or `timeoutSeconds` (counted from after the activation) have passed, and gives the paste's result when
// it is in front, else false without pasting.
asio::awaitable<bool> activateAppAndWait(Clock& clock, std::optional<int64_t> pid,
                                         const std::function<void(int64_t)>& activate,
                                         const std::function<bool()>& click,
                                         const std::function<std::optional<int64_t>()>& frontmost,
                                         const std::function<asio::awaitable<bool>()>& paste,
                                         double timeoutSeconds, int initialDelayMs, int pollIntervalMs);

// A mouse move, a left press and a left release at the point; false when one could not be posted.
bool postClick(InputEventSink& sink, InputPoint point);

// The paste keystroke as this platform types it, Control-V: Control down, V down, a pause of `pauseMs`, V up,
// Control up. False when an event could not be posted.
asio::awaitable<bool> postCommandV(Clock& clock, InputEventSink& sink, int pauseMs);
// postCommandV with the 8 ms pause.
asio::awaitable<bool> pasteWithCommandV(Clock& clock, InputEventSink& sink);

}  // namespace mk
