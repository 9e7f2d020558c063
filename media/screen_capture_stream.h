#pragma once
// The screen source of one capture: grabs one display on a fixed schedule on the capture queue and hands each
// tick over as a sample: a complete NV12 picture when the screen (or the drawn-in pointer) changed, an idle
// notice when it did not. After an idle tick a change does not wait for the next one: its damage makes a tick
// at once, and the schedule goes on from there. After a picture, a change already drawn in the last 0.15 of the
// interval before the next tick is grabbed then, in that tick's place. Only the rows that changed are read and
// converted when the rest of the last picture still holds. The stream follows its display when it moves or
// changes size (told by follow(), or found out when a grab fails), scaling into the output size it has until
// told another; a grab that fails while the display is gone stops the stream.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "media/capture_limits.h"
#include "media/nv12_pool.h"
#include "sys/clock.h"
#include "sys/runtime.h"

namespace mk {

enum class CaptureFrameStatus { complete = 0, idle = 1, stopped = 5 };

struct CaptureSample {
  CaptureFrameStatus status = CaptureFrameStatus::idle;
  int64_t presentationNs = 0;            // clock time of the grab
  std::shared_ptr<Nv12Buffer> picture;  // set for complete samples
};

// A display's place in root coordinates.
struct ScreenRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const ScreenRect&) const = default;
};
// Where the stream's display is now (even width and height); none when it is gone. May throw when the
// displays cannot be read. Runs on the capture queue.
using DisplayLocator = std::function<std::optional<ScreenRect>()>;

struct ScreenCaptureConfig {
  std::string displayName;  // X display; empty: $DISPLAY
  int x = 0, y = 0, width = 0, height = 0;  // the display's bounds in root coordinates
  DisplayLocator locate;    // none: a failed grab stops the stream
  PixelSize outputSize;     // the picture handed on; scaled when it differs from the bounds
  int fps = 60;
  bool showCursor = false;
};

// When a capture ticks: on a grid of frame intervals from its first tick, each deadline computed from the
// grid's origin so that rounding never drifts. A deadline already past when the tick's work is done is not
// caught up with a burst: the next tick comes at once and the grid starts again from there.
class CaptureDeadlines {
 public:
  CaptureDeadlines(int fps, int64_t startNs);
  int64_t current() const { return at(n_); }
  // Moves on to the next tick, given the time now; gives its deadline (never before now).
  int64_t advance(int64_t nowNs);
  // A new rate: the grid starts again from the current deadline.
  void setFrameRate(int fps);
  // A tick now, out of turn: the grid starts again from here.
  void restart(int64_t nowNs);
  int fps() const { return fps_; }

 private:
  int64_t at(int64_t n) const { return origin_ + n * 1'000'000'000LL / fps_; }
  int fps_;
  int64_t origin_;
  int64_t n_ = 0;
};

// The capture queue: the one serial queue "Marrowkite.capture" on which samples arrive.
Strand makeCaptureQueue();

class ScreenCaptureStream : public std::enable_shared_from_this<ScreenCaptureStream> {
 public:
  using SampleHandler = std::function<void(const CaptureSample&)>;
  using StopHandler = std::function<void(const std::string& reason)>;

  ScreenCaptureStream(Strand queue, Clock& clock, ScreenCaptureConfig config);
  ~ScreenCaptureStream();

  // Opens the display connection and the grabber (throws PlatformError); start() opens when this was not done.
  // Lets a caller find out that a stream cannot run before it gives up the one it has.
  void open();
  // Ticks on the queue from now on.
  void start(SampleHandler onSample, StopHandler onStop);
  void stop();
  // Whether the stream's loop is still on the queue (a stopped stream leaves it at its next wake-up).
  bool ticking() const { return !task_.finished(); }
  // New rate, cursor flag and output size, taken by the running stream at its next tick; the grabber and the
  // held pictures stay. Main actor.
  void reconfigure(int fps, bool showCursor, PixelSize outputSize);
  // The display's new place and the output size for it, taken at the next tick like reconfigure(): the
  // grabber moves onto the rectangle, the stream and its pacing go on. Main actor.
  void follow(const ScreenRect& bounds, PixelSize outputSize);
  const ScreenCaptureConfig& config() const { return config_; }

 private:
  struct Impl;
  asio::awaitable<void> run(std::shared_ptr<Impl> impl);

  Strand queue_;
  Clock& clock_;
  ScreenCaptureConfig config_;
  Task task_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace mk
