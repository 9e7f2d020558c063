#include "media/screen_capture_stream.h"

#include <asio/post.hpp>

#include <algorithm>
#include <vector>

#include "sys/errors.h"
#include "sys/log.h"
#include "sys/x11/x11_display.h"

namespace mk {

Strand makeCaptureQueue() { return makeSerialQueue("Marrowkite.capture"); }

CaptureDeadlines::CaptureDeadlines(int fps, int64_t startNs) : fps_(std::max(fps, 1)), origin_(startNs) {}

int64_t CaptureDeadlines::advance(int64_t nowNs) {
  ++n_;
  if (at(n_) < nowNs) {
    origin_ = nowNs;
    n_ = 0;
  }
  return at(n_);
}

void CaptureDeadlines::setFrameRate(int fps) {
  fps = std::max(fps, 1);
  if (fps == fps_) return;
  origin_ = current();
  n_ = 0;
  fps_ = fps;
}

struct ScreenCaptureStream::Impl {
  std::unique_ptr<x11::ScreenGrabber> grabber;
  std::unique_ptr<Nv12Pool> pool;
  std::vector<uint8_t> full;  // NV12 at the display's size when the output is scaled
  codec::Nv12View fullView;
  std::vector<uint8_t> withCursor;  // BGRX copy when the pointer is drawn in
  // The loop reads only this state, so a stream object destroyed mid-tick leaves it nothing dangling.
  ScreenCaptureConfig config;
  Clock* clock = nullptr;
  SampleHandler onSample;
  StopHandler onStop;
  std::atomic<bool> stopped{false};
  bool first = true;
  int lastCursorX = -1, lastCursorY = -1;
  uint32_t lastCursorSerial = 0;
  // Settings given while the stream runs, taken at the start of the next tick.
  std::mutex pendingMutex;
  std::optional<ScreenCaptureConfig> pending;

  void allocate() {
    // Six pictures in flight at most, like the queue depth of the capture.
    pool = std::make_unique<Nv12Pool>(config.outputSize.width, config.outputSize.height, 6);
    full.clear();
    fullView = {};
    if (config.outputSize.width != config.width || config.outputSize.height != config.height) {
      const int w = config.width, h = config.height, cw = 2 * ((w + 1) / 2);
      full.resize(size_t(w) * h + size_t(cw) * ((h + 1) / 2));
      fullView = {full.data(), w, full.data() + size_t(w) * h, cw, w, h};
    }
  }

  ScreenRect bounds() const { return {config.x, config.y, config.width, config.height}; }

  // Puts the grabber on the display's new place; false when it cannot be grabbed there.
  bool moveTo(const ScreenRect& r) {
    try {
      grabber = std::make_unique<x11::ScreenGrabber>(config.displayName, r.x, r.y, r.width, r.height);
    } catch (const std::exception& e) {
      logLine("KiteRTC", std::string("Screen capture cannot follow its display: ") + e.what());
      return false;
    }
    const bool resized = r.width != config.width || r.height != config.height;
    config.x = r.x, config.y = r.y, config.width = r.width, config.height = r.height;
    if (resized) allocate();
    first = true;  // the whole picture anew, from its new place
    return true;
  }

  // False when the display's new place cannot be grabbed (the stream stops then).
  bool takePending(CaptureDeadlines& deadlines) {
    std::optional<ScreenCaptureConfig> next;
    {
      std::lock_guard lock(pendingMutex);
      next = std::move(pending);
      pending.reset();
    }
    if (!next) return true;
    const bool resized = next->outputSize != config.outputSize;
    // A pointer drawn in or left out changes the picture even on a still screen.
    if (resized || next->showCursor != config.showCursor) first = true;
    config.fps = next->fps;
    config.showCursor = next->showCursor;
    config.outputSize = next->outputSize;
    if (resized) allocate();
    deadlines.setFrameRate(config.fps);
    const ScreenRect to{next->x, next->y, next->width, next->height};
    return to == bounds() || moveTo(to);
  }

  // A grab failed: the display may have moved or changed size under the stream. True when the grabber
  // follows it to a new place.
  bool followDisplay() {
    if (!config.locate) return false;
    std::optional<ScreenRect> now;
    try {
      now = config.locate(config.displayID);
    } catch (const std::exception&) {
      return false;
    }
    return now && *now != bounds() && now->width >= 2 && now->height >= 2 && moveTo(*now);
  }

  void stopWith(int64_t now, const char* reason) {
    stopped = true;
    CaptureSample gone;
    gone.status = CaptureFrameStatus::stopped;
    gone.presentationNs = now;
    if (onSample) onSample(gone);
    if (onStop) onStop(reason);
  }

  // One grab; false when the display can no longer be captured (the stream has stopped then).
  bool tick(int64_t now) {
    bool changed = grabber->takeDamage() || first;
    std::optional<x11::CursorImage> cursor;
    if (config.showCursor) {
      cursor = grabber->cursor();
      if (cursor && (cursor->x != lastCursorX || cursor->y != lastCursorY || cursor->serial != lastCursorSerial)) {
        changed = true;
        lastCursorX = cursor->x, lastCursorY = cursor->y, lastCursorSerial = cursor->serial;
      }
    }
    CaptureSample sample;
    sample.presentationNs = now;
    if (changed) {
      auto picture = pool->acquire();
      if (picture) {
        x11::Grab g = grabber->grab();
        if (!g.data && followDisplay()) {
          picture = pool->acquire();  // the pool may have been made anew for the new size
          if (picture) g = grabber->grab();
        }
        if (!picture) {
          first = true;
          if (onSample) onSample(sample);
          return true;
        }
        if (!g.data) {
          stopWith(now, "The display can no longer be captured.");
          return false;
        }
        const uint8_t* src = g.data;
        if (cursor) {
          withCursor.assign(g.data, g.data + size_t(g.stride) * g.height);
          x11::drawCursor(withCursor.data(), g.stride, g.width, g.height, config.x, config.y, *cursor);
          src = withCursor.data();
        }
        if (full.empty()) {
          codec::bgrxToNv12(src, g.stride, picture->view);
        } else {
          codec::bgrxToNv12(src, g.stride, fullView);
          codec::scaleNv12(codec::Nv12ConstView(fullView), picture->view);
        }
        first = false;
        sample.status = CaptureFrameStatus::complete;
        sample.picture = std::move(picture);
      }
      // With every picture still held downstream this tick is skipped; the damage stays noted for the next.
      else first = true;
    }
    if (onSample) onSample(sample);
    return true;
  }
};

ScreenCaptureStream::ScreenCaptureStream(Strand queue, Clock& clock, ScreenCaptureConfig config)
    : queue_(std::move(queue)), clock_(clock), config_(std::move(config)) {
  if (config_.outputSize.width < 2 || config_.outputSize.height < 2) config_.outputSize = {config_.width & ~1, config_.height & ~1};
}

ScreenCaptureStream::~ScreenCaptureStream() { stop(); }

void ScreenCaptureStream::open() {
  if (impl_) return;
  auto impl = std::make_shared<Impl>();
  impl->grabber = std::make_unique<x11::ScreenGrabber>(config_.displayName, config_.x, config_.y, config_.width, config_.height);
  impl->config = config_;
  impl->allocate();
  impl->clock = &clock_;
  impl_ = std::move(impl);
}

void ScreenCaptureStream::start(SampleHandler onSample, StopHandler onStop) {
  open();
  impl_->onSample = std::move(onSample);
  impl_->onStop = std::move(onStop);
  task_ = spawnTask(queue_, run(impl_), "capture");
}

void ScreenCaptureStream::stop() {
  if (impl_) impl_->stopped = true;
  task_.cancel();
}

void ScreenCaptureStream::follow(const ScreenRect& bounds, PixelSize outputSize) {
  config_.x = bounds.x, config_.y = bounds.y, config_.width = bounds.width, config_.height = bounds.height;
  reconfigure(config_.fps, config_.showCursor, outputSize);
}

void ScreenCaptureStream::reconfigure(int fps, bool showCursor, PixelSize outputSize) {
  config_.fps = std::max(fps, 1);
  config_.showCursor = showCursor;
  if (outputSize.width >= 2 && outputSize.height >= 2) config_.outputSize = outputSize;
  if (!impl_) return;
  std::lock_guard lock(impl_->pendingMutex);
  impl_->pending = config_;
}

asio::awaitable<void> ScreenCaptureStream::run(std::shared_ptr<Impl> impl) {
  CaptureDeadlines deadlines(impl->config.fps, static_cast<int64_t>(impl->clock->nowNs()));
  for (;;) {
    if (impl->stopped) co_return;
    if (!impl->takePending(deadlines)) {
      impl->stopWith(static_cast<int64_t>(impl->clock->nowNs()), "The display can no longer be captured.");
      co_return;
    }
    if (!impl->tick(static_cast<int64_t>(impl->clock->nowNs()))) co_return;
    // The next tick keeps to the grid: the time this one took is not added to the interval.
    const int64_t now = static_cast<int64_t>(impl->clock->nowNs());
    const int64_t next = deadlines.advance(now);
    co_await impl->clock->sleep(Nanos(next - now));
  }
}

}  // namespace mk
