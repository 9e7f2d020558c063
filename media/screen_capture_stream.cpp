#include "media/screen_capture_stream.h"

#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include "media/stage_times.h"
#include "sys/errors.h"
#include "sys/log.h"
#include "sys/timeout.h"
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

void CaptureDeadlines::restart(int64_t nowNs) {
  origin_ = nowNs;
  n_ = 0;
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
  // The picture of the last grab: what the rows that did not change since then are copied from.
  std::shared_ptr<Nv12Buffer> lastPicture;
  int64_t lastWholeNs = 0;  // the last tick that read the whole picture
  static constexpr int64_t kWholePictureEveryNs = 1'000'000'000;
  // The grabber's X connection as the capture queue waits on it; it stays the grabber's to close.
  std::optional<asio::posix::stream_descriptor> connection;
  ~Impl() {
    if (connection) connection->release();
  }
  int lastCursorX = -1, lastCursorY = -1;
  uint32_t lastCursorSerial = 0;
  // Settings given while the stream runs, taken at the start of the next tick.
  std::mutex pendingMutex;
  std::optional<ScreenCaptureConfig> pending;

  // The pictures handed on, at the output size: six in flight at most, like the queue depth of the capture.
  void makePool() {
    pool = std::make_unique<Nv12Pool>(config.outputSize.width, config.outputSize.height, 6);
    lastPicture.reset();
  }

  // The picture at the display's size that is scaled from, when the output size differs from it.
  void fitScaling() {
    const int w = config.width, h = config.height;
    if (config.outputSize.width == w && config.outputSize.height == h) {
      full = {};
      fullView = {};
      return;
    }
    if (!full.empty() && fullView.width == w && fullView.height == h) return;
    const int cw = 2 * ((w + 1) / 2);
    full.assign(size_t(w) * h + size_t(cw) * ((h + 1) / 2), 0);
    fullView = {full.data(), w, full.data() + size_t(w) * h, cw, w, h};
  }

  ScreenRect bounds() const { return {config.x, config.y, config.width, config.height}; }

  // Puts the grabber on the display's new place; false when it cannot be grabbed there.
  bool moveTo(const ScreenRect& r) {
    std::unique_ptr<x11::ScreenGrabber> moved;
    try {
      moved = std::make_unique<x11::ScreenGrabber>(config.displayName, r.x, r.y, r.width, r.height);
    } catch (const std::exception& e) {
      logLine("KiteRTC", std::string("Screen capture cannot follow its display: ") + e.what());
      return false;
    }
    // The old grabber's connection closes with it: the watch on it goes first.
    if (connection) connection->release();
    connection.reset();
    grabber = std::move(moved);
    lastPicture.reset();
    config.x = r.x, config.y = r.y, config.width = r.width, config.height = r.height;
    fitScaling();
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
    deadlines.setFrameRate(config.fps);
    // The scaling buffer is made once, for the new place and the new size together.
    const ScreenRect to{next->x, next->y, next->width, next->height};
    if (to != bounds()) {
      if (!moveTo(to)) return false;
    } else if (resized) {
      fitScaling();
    }
    if (resized) makePool();
    return true;
  }

  // A grab failed: the display may have moved or changed size under the stream. True when the grabber
  // follows it to a new place.
  bool followDisplay() {
    if (!config.locate) return false;
    std::optional<ScreenRect> now;
    try {
      now = config.locate();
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

  // Waits until damage is there to be taken (true) or the clock reaches `deadline` (false). The X connection
  // is watched on the capture queue; events that are no damage of this rectangle are drained on the way.
  asio::awaitable<bool> waitForDamage(int64_t deadline) {
    for (;;) {
      if (grabber->damagePending()) co_return true;
      const int64_t now = static_cast<int64_t>(clock->nowNs());
      if (now >= deadline || stopped) co_return false;
      if (!connection) {
        auto ex = co_await asio::this_coro::executor;
        connection.emplace(ex, grabber->connection().fd());
      }
      auto readable = connection->async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
      bool woke = false;
      try {
        auto readableOrDeadline = withTimeout(*clock, Nanos(deadline - now), std::move(readable));
        woke = co_await std::move(readableOrDeadline);
      } catch (const std::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;
        co_return true;  // a broken connection: the next grab finds out and stops the stream
      }
      if (!woke) co_return false;
    }
  }

  // What a tick did: handed on a picture, skipped one (every picture of the pool still held), found nothing
  // changed, or stopped the stream (the display can no longer be captured).
  enum class Tick { picture, skipped, nothing, stopped };

  Tick tick(int64_t now) {
    const x11::DamagedRows damaged = grabber->takeDamagedRows();
    bool changed = damaged.any() || first;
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
        // Only the changed rows are read and converted when the rest of the last picture still holds: no
        // pointer drawn in (it moves without damage) and nothing forced a whole picture. A whole one is read at
        // least once a second all the same, so that what a client drew without reporting damage does not stay
        // stale. Rows go in pairs, as chroma does.
        bool whole = first || cursor || !lastPicture || now - lastWholeNs >= kWholePictureEveryNs;
        int top = whole ? 0 : damaged.top & ~1;
        int bottom = whole ? config.height : std::min(config.height, (damaged.bottom + 1) & ~1);
        const int64_t grabStart = stage_times::enabled() ? int64_t(clock->nowNs()) : 0;
        x11::Grab g = whole ? grabber->grab() : grabber->grabRows(top, bottom);
        if (!g.data && followDisplay()) {
          // From its new place the whole picture is read anew, into the same output size.
          whole = true, top = 0, bottom = config.height;
          g = grabber->grab();
        }
        if (!g.data) {
          stopWith(now, "The display can no longer be captured.");
          return Tick::stopped;
        }
        const int64_t grabEnd = grabStart ? int64_t(clock->nowNs()) : 0;
        const uint8_t* src = g.data;
        if (cursor) {
          withCursor.assign(g.data, g.data + size_t(g.stride) * g.height);
          x11::drawCursor(withCursor.data(), g.stride, g.width, g.height, config.x, config.y, *cursor);
          src = withCursor.data();
        }
        if (full.empty()) {
          if (!whole) copyRowsOutside(*lastPicture, *picture, top, bottom);
          codec::bgrxToNv12(src + size_t(top) * g.stride, g.stride, rowsOf(picture->view, top, bottom));
        } else {
          codec::bgrxToNv12(src + size_t(top) * g.stride, g.stride, rowsOf(fullView, top, bottom));
          codec::scaleNv12(codec::Nv12ConstView(fullView), picture->view);
        }
        if (grabStart) stage_times::grab(now, grabStart, grabEnd, int64_t(clock->nowNs()), bottom - top);
        first = false;
        lastPicture = picture;
        if (whole) lastWholeNs = now;
        sample.status = CaptureFrameStatus::complete;
        sample.picture = std::move(picture);
      }
      // With every picture still held downstream this tick is skipped; the next one reads the whole picture.
      else {
        first = true;
        stage_times::skipped(now);
      }
    }
    if (onSample) onSample(sample);
    if (sample.picture) return Tick::picture;
    return changed ? Tick::skipped : Tick::nothing;
  }

  // The rows [top, bottom) of a picture (top even).
  static codec::Nv12View rowsOf(const codec::Nv12View& v, int top, int bottom) {
    return {v.y + size_t(top) * v.yStride, v.yStride, v.uv + size_t(top / 2) * v.uvStride, v.uvStride, v.width,
            bottom - top};
  }

  // Copies every row of `from` outside [top, bottom) (both even, or bottom the last row) into `to`.
  static void copyRowsOutside(const Nv12Buffer& from, Nv12Buffer& to, int top, int bottom) {
    const codec::Nv12View& a = from.view;
    const codec::Nv12View& b = to.view;
    const size_t chromaRows = size_t(a.height + 1) / 2, chromaWidth = size_t(2 * ((a.width + 1) / 2));
    auto copy = [](const uint8_t* src, int srcStride, uint8_t* dst, int dstStride, size_t width, size_t begin,
                   size_t end) {
      for (size_t r = begin; r < end; ++r) std::memcpy(dst + r * dstStride, src + r * srcStride, width);
    };
    copy(a.y, a.yStride, b.y, b.yStride, size_t(a.width), 0, size_t(top));
    copy(a.y, a.yStride, b.y, b.yStride, size_t(a.width), size_t(bottom), size_t(a.height));
    copy(a.uv, a.uvStride, b.uv, b.uvStride, chromaWidth, 0, size_t(top / 2));
    copy(a.uv, a.uvStride, b.uv, b.uvStride, chromaWidth, size_t(bottom + 1) / 2, chromaRows);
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
  impl->makePool();
  impl->fitScaling();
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
    const int64_t tickAt = static_cast<int64_t>(impl->clock->nowNs());
    const Impl::Tick did = impl->tick(tickAt);
    if (did == Impl::Tick::stopped) co_return;
    // The next tick keeps to the grid: the time this one took is not added to the interval.
    const int64_t now = static_cast<int64_t>(impl->clock->nowNs());
    const int64_t next = deadlines.advance(now);
    if (did != Impl::Tick::nothing) {
      // After a picture the next may come up to 0.15 of an interval early when its change is there by then,
      // never sooner than 0.85 of an interval after this one; it takes the place of the tick it came before,
      // so the rate stays what it is. A picture skipped for want of a free one waits the same: damage while the
      // pool stays empty does not make a tick at every change.
      const int64_t interval = 1'000'000'000LL / std::max(impl->config.fps, 1);
      const int64_t shortest = interval * 85 / 100;
      const int64_t earliest = std::max(tickAt + shortest, next - (interval - shortest));
      if (earliest > now) {
        auto untilEarliest = impl->clock->sleep(Nanos(earliest - now));
        co_await std::move(untilEarliest);
      }
      if (impl->stopped) co_return;
      auto damageOrDeadline = impl->waitForDamage(next);
      co_await std::move(damageOrDeadline);
      continue;
    }
    // The screen was still: a change is grabbed as soon as it is drawn rather than at the next tick, and the
    // grid starts again there. Pictures stay at least a frame interval apart: the one before came no later
    // than the tick that just found nothing.
    auto damageOrDeadline = impl->waitForDamage(next);
    const bool damaged = co_await std::move(damageOrDeadline);
    if (impl->stopped) co_return;
    if (damaged) deadlines.restart(static_cast<int64_t>(impl->clock->nowNs()));
  }
}

}  // namespace mk
