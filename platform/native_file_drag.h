#pragma once
// A synthetic native drag of files onto a screen point, so that the application there receives an ordinary
// drop. A drag source window sits under a start point near the target; a synthetic press on it begins a real
// drag session of the window system, the synthetic pointer moves along a short path to the target and is
// released there, and the session reports what the receiver did. One drag runs at a time, later callers wait
// their turn in arrival order; when a native drag cannot be done the caller's fallback (a paste) takes over.
// A session the system never ends is ended after kStuckDragSeconds (Escape and release), freeing the slot.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "sys/clock.h"
#include "sys/file_drag.h"
#include "sys/input_event.h"
#include "sys/timeout.h"

namespace mk {

struct NativeDropResult {
  bool dropped = false;
  bool pasted = false;
  bool cancelled = false;
  bool pending = false;
  bool operator==(const NativeDropResult&) const = default;
};

enum class DragOutcome { dropped, failed, cancelled, pending };

struct DragGeometry {
  InputPoint target, start;       // global, top-left origin
  std::vector<InputPoint> points;  // the path after the start; the last is the target
  InputPoint panelOrigin;          // bottom-left origin of the primary display
  double panelWidth = 0, panelHeight = 0;
  bool operator==(const DragGeometry&) const = default;
};

class NativeFileDrag : public std::enable_shared_from_this<NativeFileDrag> {
 public:
  static constexpr double kStuckDragSeconds = 10;

  // Registers a callback for the end of a session still running when the drag came back.
  using LateEndRegistrar = std::function<void(std::function<void()>)>;
  struct ExecutorResult {
    DragOutcome outcome = DragOutcome::failed;
    LateEndRegistrar registrar;      // set while the session runs on
    std::function<void()> forceEnd;  // ends that running session (Escape and release)
  };
  using Executor = std::function<asio::awaitable<ExecutorResult>(std::vector<std::filesystem::path>, DragGeometry,
                                                                 double timeoutSeconds)>;

  struct Options {
    std::function<bool()> hasPostEventAccess;                        // default: always
    std::function<std::optional<InputRect>(uint32_t)> displayBounds;  // required
    std::function<double()> primaryDisplayHeight;                    // required
    double timeoutSeconds = 1.5;
    Executor executor;                                               // default: performDrag
    // For performDrag: the synthetic pointer and keys (default: XTest on $DISPLAY, made at the first drag) and
    // the drag source (default: XDND on $DISPLAY).
    std::function<std::shared_ptr<InputEventSink>()> inputSink;
    std::shared_ptr<FileDragSource> dragSource;
    Clock* clock = nullptr;                                          // default: the steady clock
  };
  static std::shared_ptr<NativeFileDrag> create(Options options);

  // Drags the files onto the normalised point of the display, or runs `fallback` when the drag cannot be
  // done. Main actor.
  asio::awaitable<NativeDropResult> drop(std::vector<std::filesystem::path> files, double x, double y,
                                         uint32_t display, std::function<asio::awaitable<bool>()> fallback);

  static DragGeometry geometry(double x, double y, const InputRect& bounds, double primaryHeight, int steps,
                               double panelSize, double offset);

  // The built-in drag: the drag source's window under the start point, the synthetic sequence through the
  // input sink, and the wait for the session's end.
  asio::awaitable<ExecutorResult> performDrag(std::vector<std::filesystem::path> files, DragGeometry geometry,
                                              double timeoutSeconds);

  // The one-drag slot: false when the caller was cancelled before it got the slot.
  asio::awaitable<bool> acquireSlot();
  void releaseSlot();
  bool inFlight() const { return inFlight_; }
  size_t waiterCount() const { return waiters_.size(); }

 private:
  explicit NativeFileDrag(Options options);
  std::shared_ptr<InputEventSink> sink();
  void holdSlotUntilEnd(const ExecutorResult& r, asio::any_io_executor ex);

  Options options_;
  Clock* clock_;
  std::shared_ptr<InputEventSink> sink_;
  bool inFlight_ = false;
  int64_t nextWaiterID_ = 0;
  std::deque<std::pair<int64_t, std::shared_ptr<OnceSlot<bool>>>> waiters_;
};

}  // namespace mk
