#pragma once
// The screen capture of one viewer session: which display, at what size and rate, and the stream that grabs
// it. Frame pacing (re-sends, keyframes, the first-picture hold) is the CapturePacing it feeds; the pictures
// it passes on reach the transport's encoder through an EncoderFeed, so grabbing overlaps encoding.
//
// Threads: every operation runs on the main actor except the queue hops, which post onto the capture queue.
// The capture queue owns the pacing and the id of the stream whose samples are accepted.
//
// A change of display opens the new stream before it gives up the old one: a stream that cannot start leaves
// the running one as it was, and the failure is thrown. A display that moved or changed its mode keeps its
// stream, which follows it there. A change of rate or cursor reconfigures the running stream, keeping its
// held pictures and forcing no keyframe.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/capture_limits.h"
#include "media/capture_pacing.h"
#include "media/encoder_feed.h"
#include "media/media_transport.h"
#include "media/screen_capture_stream.h"
#include "sys/clock.h"
#include "sys/runtime.h"

namespace mk {

// One capturable display: a RandR monitor's id and its rectangle in root coordinates.
struct CaptureDisplay {
  uint32_t id = 0;
  int x = 0, y = 0, width = 0, height = 0;
};

// The displays capture may pick from, read fresh on each call. Throws PlatformError when the X display is
// unreachable.
using CaptureDisplayLister = std::function<std::vector<CaptureDisplay>()>;
// The RandR monitors of `displayName` (empty: $DISPLAY).
CaptureDisplayLister x11CaptureDisplays(std::string displayName);

struct MediaCaptureOptions {
  std::string displayName;        // X display of the streams; empty: $DISPLAY
  Clock* clock = nullptr;         // the steady clock when null
  CaptureDisplayLister displays;  // x11CaptureDisplays(displayName) when empty
};

class MediaCapture : public std::enable_shared_from_this<MediaCapture> {
 public:
  using Options = MediaCaptureOptions;

  static std::shared_ptr<MediaCapture> create(std::shared_ptr<MediaTransportSession> transport, Options options = {});
  ~MediaCapture();

  // --- main actor
  // Prepares a new stream for the display (not started).
  asio::awaitable<void> configure(uint32_t displayID, int fps, CaptureLimits limits, std::optional<PixelSize> maxSize,
                                  bool showCursor);
  // configure() with the stored rate, limits, size cap and cursor flag.
  asio::awaitable<void> reconfigure(uint32_t displayID);
  asio::awaitable<void> update(std::optional<int> fps, std::optional<bool> showCursor);
  asio::awaitable<void> switchDisplay(uint32_t displayID, std::optional<int> fps, std::optional<bool> showCursor);
  // Re-reads the display's rectangle and size; the running stream follows it there.
  asio::awaitable<void> refreshContentFilter();

  const std::shared_ptr<ScreenCaptureStream>& stream() const { return stream_; }
  // Whether the displays now include `id`; false also when they cannot be read.
  bool hasDisplay(uint32_t id) const;
  // Forgets the current stream; no sample of it is accepted once this returns.
  std::shared_ptr<ScreenCaptureStream> detachStream();
  // Starts a prepared stream (throws PlatformError when the grabber cannot be opened).
  void startStream(const std::shared_ptr<ScreenCaptureStream>& stream);
  void stopStream(const std::shared_ptr<ScreenCaptureStream>& stream);
  bool streamRunning(const ScreenCaptureStream* stream) const;

  // --- hops onto the capture queue
  void requestKeyframe() { pacing_->requestKeyframe(); }
  void scheduleDropRetry() { pacing_->scheduleDropRetry(); }
  void endFirstPictureHold() { pacing_->endFirstPictureHold(); }
  void clearFrameState();
  // Synchronous: the next picture is a keyframe and nothing of the old stream is re-sent.
  void clearForRestart();

  // Called on the capture queue when the running stream stopped by itself.
  std::function<void()> didStop;

  // Read-outs (main actor).
  uint32_t displayID() const { return displayID_; }
  int fps() const { return fps_; }
  bool showCursor() const { return showCursor_; }
  PixelSize nativePixelSize() const { return native_; }
  std::optional<PixelSize> outputSize() const;
  const std::shared_ptr<CapturePacing>& pacing() const { return pacing_; }
  EncoderFeed& encoderFeed() const { return *feed_; }

 private:
  MediaCapture(std::shared_ptr<MediaTransportSession> transport, Options options);
  std::optional<CaptureDisplay> findDisplay(uint32_t id) const;
  std::shared_ptr<ScreenCaptureStream> makeStream(const CaptureDisplay& d) const;
  // Runs `fn` on the capture queue and waits for it.
  void onQueueSync(std::function<void()> fn);
  void setActiveStream(const ScreenCaptureStream* stream);
  // Moves capture onto a new stream for `d` with the current settings. A running stream is replaced only once
  // the new one has opened (its failure is thrown and nothing changes); `clear` then empties the frame state.
  void replaceStream(const CaptureDisplay& d, bool clear);
  PixelSize currentOutputSize() const;

  std::shared_ptr<MediaTransportSession> transport_;
  Strand queue_;
  Clock& clock_;
  std::string displayName_;
  CaptureDisplayLister displays_;
  std::shared_ptr<EncoderFeed> feed_;
  std::shared_ptr<CapturePacing> pacing_;

  // Main actor.
  std::shared_ptr<ScreenCaptureStream> stream_;
  std::vector<const ScreenCaptureStream*> running_;
  PixelSize native_{2, 2};
  int fps_ = 60;
  std::optional<CaptureLimits> limits_;
  std::optional<PixelSize> maxSize_;
  bool showCursor_ = false;
  uint32_t displayID_ = 0;

  // Capture queue.
  const ScreenCaptureStream* activeStream_ = nullptr;
};

}  // namespace mk
