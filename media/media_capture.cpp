/*
 * Turns one display into a stream of pictures for a transport's encoder. Samples come from a
 * screen capture stream, go through the pacing and then the feed, which passes them to the
 * transport. The control calls change activeStream_ and the pacing's stream and rate in a job on
 * the capture queue that they wait for. A stream is known by its address: replacing it first makes
 * the new address the active one, so late events of the old stream can be told apart. configure()
 * has to come first, as the other calls work on the stream and limits it leaves.
 */
#include "media/media_capture.h"

#include <asio/post.hpp>

#include <algorithm>
#include <future>

#include "sys/errors.h"
#include "sys/log.h"
#include "sys/x11/x11_display.h"

namespace mk {

CaptureDisplayLister x11CaptureDisplays(std::string displayName) {
  return [displayName] {
    x11::Displays displays(displayName);
    std::vector<CaptureDisplay> out;
    for (const auto& m : displays.monitors()) out.push_back({m.id, m.x, m.y, m.width, m.height});
    return out;
  };
}

namespace {

// Clearing the lowest bit rounds down: 1919 gives 1918, while 1 gives 0 and is raised to 2. NV12
// shares one chroma sample among 2x2 pixels and so needs even sides.
int evenAtLeastTwo(int v) { return std::max(2, v & ~1); }

// What a capture of `d` grabs: whole pixels of an even-sized rectangle; an odd last column or row is left out.
ScreenRect captureRect(const CaptureDisplay& d) { return {d.x, d.y, evenAtLeastTwo(d.width), evenAtLeastTwo(d.height)}; }

std::optional<CaptureDisplay> findIn(const CaptureDisplayLister& displays, uint32_t id) {
  for (const auto& d : displays())
    if (d.id == id) return d;
  return std::nullopt;
}

}  // namespace

std::shared_ptr<MediaCapture> MediaCapture::create(std::shared_ptr<MediaTransportSession> transport, Options options) {
  return std::shared_ptr<MediaCapture>(new MediaCapture(std::move(transport), std::move(options)));
}

MediaCapture::MediaCapture(std::shared_ptr<MediaTransportSession> transport, Options options)
    : transport_(std::move(transport)),
      queue_(makeCaptureQueue()),
      clock_(options.clock ? *options.clock : Clock::steady()),
      displayName_(std::move(options.displayName)),
      displays_(options.displays ? std::move(options.displays) : x11CaptureDisplays(displayName_)) {
  // The feed holds the transport weakly: a session's capture never keeps its transport alive.
  std::weak_ptr<MediaTransportSession> weak = transport_;
  EncoderSink sink;
  sink.encode = [weak](const Nv12Buffer& picture, int64_t ts, bool keyframe) {
    if (auto t = weak.lock()) t->encode(picture.constView(), ts, keyframe);
  };
  sink.setPostStopSettle = [weak](bool v) {
    if (auto t = weak.lock()) t->setPostStopSettle(v);
  };
  feed_ = std::make_shared<EncoderFeed>(std::move(sink));
  PacingTarget target;
  target.encode = [feed = feed_](const std::shared_ptr<Nv12Buffer>& picture, int64_t ts, bool keyframe) {
    feed->submit(picture, ts, keyframe);
  };
  target.setPostStopSettle = [feed = feed_](bool v) { feed->setPostStopSettle(v); };
  pacing_ = CapturePacing::create(queue_, clock_, std::move(target), 60);
}

MediaCapture::~MediaCapture() {
  if (stream_) stream_->stop();
}

// Must be called from outside the capture queue: post never runs fn at once, so a job on the queue
// would wait for one queued behind itself. fn and done can be captured by reference because this
// call stays until the job has run.
void MediaCapture::onQueueSync(std::function<void()> fn) {
  std::promise<void> done;
  auto future = done.get_future();
  asio::post(queue_, [&fn, &done] {
    fn();
    done.set_value();
  });
  future.wait();
}

void MediaCapture::setActiveStream(const ScreenCaptureStream* stream) {
  onQueueSync([this, stream] {
    activeStream_ = stream;
    pacing_->setActiveStream(stream);
  });
}

void MediaCapture::clearForRestart() {
  onQueueSync([this] {
    pacing_->clearForRestart();
    feed_->dropWaiting();
  });
}

void MediaCapture::clearFrameState() {
  pacing_->clearFrameState();
  feed_->dropWaiting();
}

std::optional<PixelSize> MediaCapture::outputSize() const {
  if (!stream_) return std::nullopt;
  return stream_->config().outputSize;
}

std::optional<CaptureDisplay> MediaCapture::findDisplay(uint32_t id) const { return findIn(displays_, id); }

bool MediaCapture::hasDisplay(uint32_t id) const {
  try {
    return findDisplay(id).has_value();
  } catch (const std::exception&) {
    return false;
  }
}

PixelSize MediaCapture::currentOutputSize() const {
  return captureOutputSize(native_, std::max(fps_, 1), limits_.value_or(CaptureLimits{}), maxSize_);
}

// Takes the output size from native_, not from d, so the caller has to set native_ to d's even
// size first.
std::shared_ptr<ScreenCaptureStream> MediaCapture::makeStream(const CaptureDisplay& d) const {
  ScreenCaptureConfig c;
  c.displayName = displayName_;
  const ScreenRect r = captureRect(d);
  c.x = r.x, c.y = r.y, c.width = r.width, c.height = r.height;
  c.outputSize = currentOutputSize();
  c.fps = std::max(fps_, 1);
  c.showCursor = showCursor_;
  // Looks the display up again by id each time it is called, and holds copies rather than this, so
  // the lookup does not depend on the capture object. An empty result means the display is no
  // longer listed.
  c.locate = [displays = displays_, id = d.id]() -> std::optional<ScreenRect> {
    const auto now = findIn(displays, id);
    if (!now) return std::nullopt;
    return captureRect(*now);
  };
  return std::make_shared<ScreenCaptureStream>(queue_, clock_, c);
}

asio::awaitable<void> MediaCapture::configure(uint32_t displayID, int fps, CaptureLimits limits,
                                              std::optional<PixelSize> maxSize, bool showCursor) {
  fps_ = fps;
  onQueueSync([this, fps] { pacing_->setFrameRate(fps); });
  limits_ = limits;
  maxSize_ = maxSize;
  showCursor_ = showCursor;
  displayID_ = displayID;
  auto d = findDisplay(displayID);
  if (!d) throw MediaError("The selected display is no longer available.");
  native_ = {evenAtLeastTwo(d->width), evenAtLeastTwo(d->height)};
  auto stream = makeStream(*d);
  setActiveStream(stream.get());
  stream_ = std::move(stream);
  co_return;
}

asio::awaitable<void> MediaCapture::reconfigure(uint32_t displayID) {
  if (!limits_) throw MediaError("Capture stream is not configured.");
  co_await configure(displayID, fps_, *limits_, maxSize_, showCursor_);
}

// Hands the stream over without stopping it. The active key is cleared only if it is still this
// stream's, so a stop already handled on the queue is left as it is.
std::shared_ptr<ScreenCaptureStream> MediaCapture::detachStream() {
  auto old = std::move(stream_);
  stream_.reset();
  if (old) {
    onQueueSync([this, key = old.get()] {
      if (activeStream_ == key) {
        activeStream_ = nullptr;
        pacing_->setActiveStream(nullptr);
      }
    });
  }
  return old;
}

bool MediaCapture::streamRunning(const ScreenCaptureStream* stream) const {
  return std::find(running_.begin(), running_.end(), stream) != running_.end();
}

void MediaCapture::startStream(const std::shared_ptr<ScreenCaptureStream>& stream) {
  std::weak_ptr<CapturePacing> pacing = pacing_;
  std::weak_ptr<MediaCapture> weak = weak_from_this();
  // The address serves only as an identity to compare; the handlers here do not read through it,
  // and they hold pacing and capture weakly.
  const ScreenCaptureStream* key = stream.get();
  stream->start(
      [pacing, key](const CaptureSample& sample) {
        if (auto p = pacing.lock()) p->handleSample(key, sample);
      },
      [weak, key, queue = queue_](const std::string& reason) {
        // The stream's loop runs on the capture queue; the stop is handled there, after the loop's turn.
        asio::post(queue, [weak, key, reason] {
          auto self = weak.lock();
          if (!self || self->activeStream_ != key) return;  // replaced or detached meanwhile
          self->activeStream_ = nullptr;
          self->pacing_->setActiveStream(nullptr);
          self->pacing_->clearForRestart();
          self->feed_->dropWaiting();
          logLine("KiteRTC", "Screen capture stopped: " + reason);
          // Runs on the capture queue after the state is cleared. A handler must not call update()
          // or switchDisplay() right here, since both can wait for that same queue.
          if (self->didStop) self->didStop();
        });
      });
  running_.push_back(key);
}

void MediaCapture::stopStream(const std::shared_ptr<ScreenCaptureStream>& stream) {
  if (!stream) return;
  stream->stop();
  running_.erase(std::remove(running_.begin(), running_.end(), stream.get()), running_.end());
}

void MediaCapture::replaceStream(const CaptureDisplay& d, bool clear) {
  auto fresh = makeStream(d);
  auto old = stream_;
  const bool wasRunning = old && streamRunning(old.get());
  // Throws before anything changed: the running stream goes on as it was.
  if (wasRunning) fresh->open();
  // The new key is set before the old stream is stopped, so a stop notice from the old one fails
  // the activeStream_ test and is ignored.
  onQueueSync([this, key = fresh.get(), clear, fps = fps_] {
    activeStream_ = key;
    pacing_->setActiveStream(key);
    if (clear) {
      pacing_->clearForDisplaySwitch(fps);
      feed_->dropWaiting();
    }
  });
  stream_ = fresh;
  if (old) stopStream(old);
  if (wasRunning) startStream(fresh);
}

asio::awaitable<void> MediaCapture::update(std::optional<int> fps, std::optional<bool> showCursor) {
  if (fps) {
    // Stored first, because currentOutputSize() below depends on the frame rate as well as on the
    // limits.
    fps_ = *fps;
    onQueueSync([this, f = *fps] { pacing_->setFrameRate(f); });
  }
  if (showCursor) showCursor_ = *showCursor;
  // The running stream takes the new settings itself: its held pictures stay and no keyframe is forced.
  if (stream_) stream_->reconfigure(std::max(fps_, 1), showCursor_, currentOutputSize());
  co_return;
}

asio::awaitable<void> MediaCapture::switchDisplay(uint32_t displayID, std::optional<int> fps,
                                                  std::optional<bool> showCursor) {
  if (!stream_) throw MediaError("Capture stream is not active.");
  auto d = findDisplay(displayID);
  if (!d) throw MediaError("Display not found.");
  const uint32_t oldID = displayID_;
  const PixelSize oldNative = native_;
  const int oldFps = fps_;
  const bool oldCursor = showCursor_;
  // Written before replaceStream because makeStream reads these members. If opening the new stream
  // throws, the catch puts all four back, and the old stream goes on with matching values.
  displayID_ = displayID;
  native_ = {evenAtLeastTwo(d->width), evenAtLeastTwo(d->height)};
  if (fps) fps_ = *fps;
  if (showCursor) showCursor_ = *showCursor;
  try {
    replaceStream(*d, true);
  } catch (...) {
    displayID_ = oldID;
    native_ = oldNative;
    fps_ = oldFps;
    showCursor_ = oldCursor;
    throw;
  }
  co_return;
}

asio::awaitable<void> MediaCapture::refreshContentFilter() {
  if (!stream_) co_return;
  auto d = findDisplay(displayID_);
  // A display that is missing from the list is no error here, unlike in switchDisplay: the stream
  // is left as it is.
  if (!d) co_return;
  const ScreenRect r = captureRect(*d);
  native_ = {r.width, r.height};
  // The stream follows the display where it is: no new stream, its pacing goes on and no keyframe is forced
  // (a new output size gives the encoder one of its own). A place it cannot grab stops the stream, which
  // then restarts as after any stop.
  stream_->follow(r, currentOutputSize());
  co_return;
}

}  // namespace mk
