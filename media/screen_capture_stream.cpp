#include "media/screen_capture_stream.h"

#include <asio/post.hpp>

#include <vector>

#include "sys/errors.h"
#include "sys/log.h"
#include "sys/x11/x11_display.h"

namespace mk {

Strand makeCaptureQueue() { return makeSerialQueue("Marrowkite.capture"); }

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
};

ScreenCaptureStream::ScreenCaptureStream(Strand queue, Clock& clock, ScreenCaptureConfig config)
    : queue_(std::move(queue)), clock_(clock), config_(std::move(config)) {
  if (config_.outputSize.width < 2 || config_.outputSize.height < 2) config_.outputSize = {config_.width & ~1, config_.height & ~1};
}

ScreenCaptureStream::~ScreenCaptureStream() { stop(); }

void ScreenCaptureStream::start(SampleHandler onSample, StopHandler onStop) {
  auto impl = std::make_shared<Impl>();
  impl->grabber = std::make_unique<x11::ScreenGrabber>(config_.displayName, config_.x, config_.y, config_.width, config_.height);
  // Six pictures in flight at most, like the queue depth of the capture.
  impl->pool = std::make_unique<Nv12Pool>(config_.outputSize.width, config_.outputSize.height, 6);
  if (config_.outputSize.width != config_.width || config_.outputSize.height != config_.height) {
    const int w = config_.width, h = config_.height, cw = 2 * ((w + 1) / 2);
    impl->full.resize(size_t(w) * h + size_t(cw) * ((h + 1) / 2));
    impl->fullView = {impl->full.data(), w, impl->full.data() + size_t(w) * h, cw, w, h};
  }
  impl->config = config_;
  impl->clock = &clock_;
  impl->onSample = std::move(onSample);
  impl->onStop = std::move(onStop);
  impl_ = impl;
  task_ = spawnTask(queue_, run(impl), "capture");
}

void ScreenCaptureStream::stop() {
  if (impl_) impl_->stopped = true;
  task_.cancel();
}

asio::awaitable<void> ScreenCaptureStream::run(std::shared_ptr<Impl> impl) {
  const auto interval = Nanos(1'000'000'000LL / std::max(impl->config.fps, 1));
  for (;;) {
    if (impl->stopped) co_return;
    const int64_t now = static_cast<int64_t>(impl->clock->nowNs());
    bool changed = impl->grabber->takeDamage() || impl->first;
    std::optional<x11::CursorImage> cursor;
    if (impl->config.showCursor) {
      cursor = impl->grabber->cursor();
      if (cursor && (cursor->x != impl->lastCursorX || cursor->y != impl->lastCursorY || cursor->serial != impl->lastCursorSerial)) {
        changed = true;
        impl->lastCursorX = cursor->x, impl->lastCursorY = cursor->y, impl->lastCursorSerial = cursor->serial;
      }
    }
    CaptureSample sample;
    sample.presentationNs = now;
    if (changed) {
      auto picture = impl->pool->acquire();
      if (picture) {
        x11::Grab g = impl->grabber->grab();
        if (!g.data) {
          impl->stopped = true;
          CaptureSample gone;
          gone.status = CaptureFrameStatus::stopped;
          gone.presentationNs = now;
          if (impl->onSample) impl->onSample(gone);
          if (impl->onStop) impl->onStop("The display can no longer be captured.");
          co_return;
        }
        const uint8_t* src = g.data;
        int stride = g.stride;
        if (cursor) {
          impl->withCursor.assign(g.data, g.data + size_t(g.stride) * g.height);
          x11::drawCursor(impl->withCursor.data(), g.stride, g.width, g.height, impl->config.x, impl->config.y, *cursor);
          src = impl->withCursor.data();
        }
        if (impl->full.empty()) {
          codec::bgrxToNv12(src, stride, picture->view);
        } else {
          codec::bgrxToNv12(src, stride, impl->fullView);
          codec::scaleNv12(codec::Nv12ConstView(impl->fullView), picture->view);
        }
        impl->first = false;
        sample.status = CaptureFrameStatus::complete;
        sample.picture = std::move(picture);
      }
      // With every picture still held downstream this tick is skipped; the damage stays noted for the next.
      else impl->first = true;
    }
    if (impl->onSample) impl->onSample(sample);
    co_await impl->clock->sleep(interval);
  }
}

}  // namespace mk
