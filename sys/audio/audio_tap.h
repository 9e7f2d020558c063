#pragma once
// A tap on the system's audio output. The tap delivers blocks of captured samples on a serial queue that the
// caller chooses; what the blocks hold is described by their format so that the consumer can refuse what it
// does not handle.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "sys/runtime.h"

namespace mk {

struct AudioStreamFormat {
  uint32_t sampleRate = 0;
  uint32_t channels = 0;
  uint32_t bitsPerChannel = 0;
  bool isFloat = false;
  bool nonInterleaved = false;  // one buffer per channel instead of one interleaved buffer
};

struct AudioBufferView {
  const void* data = nullptr;
  size_t bytes = 0;
};

struct AudioSampleBlock {
  AudioStreamFormat format;
  size_t frames = 0;
  const AudioBufferView* buffers = nullptr;
  size_t bufferCount = 0;
};

class AudioTap {
 public:
  using Handler = std::function<void(const AudioSampleBlock&)>;
  virtual ~AudioTap() = default;
  // "pulse" or "none".
  virtual std::string_view name() const = 0;
  // Starts capturing; every block goes to `handler` on `queue`. May block briefly while the sound server is
  // reached, so callers run it off the main thread. Throws MediaError when the capture cannot start.
  virtual void start(Strand queue, Handler handler) = 0;
  // Stops capturing. Blocks still queued are dropped; called on the queue itself, no block reaches the handler
  // once it returns.
  virtual void stop() = 0;
};

// The tap of a machine without a sound server: it starts, and never delivers anything.
class NoneAudioTap final : public AudioTap {
 public:
  std::string_view name() const override { return "none"; }
  void start(Strand, Handler) override {}
  void stop() override {}
};

}  // namespace mk
