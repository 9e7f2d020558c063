#include "sys/audio/audio_tap_pulse.h"

#include <pulse/pulseaudio.h>

#include <asio/post.hpp>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "sys/errors.h"
#include "sys/log.h"

namespace mk {

namespace {

constexpr uint32_t kRate = 48000;
constexpr uint32_t kChannels = 2;
constexpr size_t kFrameBytes = kChannels * sizeof(float);
// A sound server that takes longer than this to accept us counts as absent.
constexpr pa_usec_t kConnectLimitUs = 3'000'000;

// Buffers handed from the sound server's thread to the audio queue, recycled so that steady capture does not
// allocate per block.
class BufferPool {
 public:
  std::vector<uint8_t>* acquire(size_t bytes) {
    std::vector<uint8_t>* b = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        b = free_.back().release();
        free_.pop_back();
      }
    }
    if (!b) b = new std::vector<uint8_t>();
    if (b->size() < bytes) b->resize(bytes);
    return b;
  }
  void release(std::vector<uint8_t>* b) {
    std::lock_guard lock(mutex_);
    free_.emplace_back(b);
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<std::vector<uint8_t>>> free_;
};

// One connection to the server on a threaded main loop; the loop's lock guards everything below it.
struct Connection {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;
  bool timedOut = false;

  ~Connection() { close(); }

  void close() {
    if (!loop) return;
    pa_threaded_mainloop_lock(loop);
    if (stream) {
      pa_stream_set_read_callback(stream, nullptr, nullptr);
      pa_stream_set_state_callback(stream, nullptr, nullptr);
      pa_stream_disconnect(stream);
      pa_stream_unref(stream);
      stream = nullptr;
    }
    if (context) {
      pa_context_set_state_callback(context, nullptr, nullptr);
      pa_context_disconnect(context);
      pa_context_unref(context);
      context = nullptr;
    }
    pa_threaded_mainloop_unlock(loop);
    pa_threaded_mainloop_stop(loop);
    pa_threaded_mainloop_free(loop);
    loop = nullptr;
  }

  static void signalLoop(pa_context*, void* user) {
    pa_threaded_mainloop_signal(static_cast<Connection*>(user)->loop, 0);
  }
  static void signalStream(pa_stream*, void* user) {
    pa_threaded_mainloop_signal(static_cast<Connection*>(user)->loop, 0);
  }
  static void onTimeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* user) {
    auto* c = static_cast<Connection*>(user);
    c->timedOut = true;
    pa_threaded_mainloop_signal(c->loop, 0);
  }

  // Connects the context; gives an empty string on success, otherwise why not. Called with the loop unlocked.
  std::string connect() {
    loop = pa_threaded_mainloop_new();
    if (!loop) return "no main loop";
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
    context = pa_context_new(api, "Marrowkite");
    if (!context) return "no context";
    pa_context_set_state_callback(context, &Connection::signalLoop, this);
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return pa_strerror(pa_context_errno(context));
    pa_threaded_mainloop_lock(loop);
    if (pa_threaded_mainloop_start(loop) < 0) {
      pa_threaded_mainloop_unlock(loop);
      return "main loop did not start";
    }
    struct timeval tv;
    pa_time_event* timer =
        api->time_new(api, pa_timeval_add(pa_gettimeofday(&tv), kConnectLimitUs), &Connection::onTimeout, this);
    std::string error;
    for (;;) {
      pa_context_state_t st = pa_context_get_state(context);
      if (st == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(st)) {
        error = pa_strerror(pa_context_errno(context));
        break;
      }
      if (timedOut) {
        error = "the sound server did not answer";
        break;
      }
      pa_threaded_mainloop_wait(loop);
    }
    if (timer) api->time_free(timer);
    pa_threaded_mainloop_unlock(loop);
    return error;
  }
};

}  // namespace

struct PulseAudioTap::State {
  std::mutex mutex;  // guards connection and active against start/stop from different threads
  std::unique_ptr<Connection> connection;
  // Cleared by stop(); blocks still queued for the handler check it and are dropped.
  std::shared_ptr<std::atomic<bool>> active;
  std::shared_ptr<BufferPool> pool = std::make_shared<BufferPool>();
  Strand queue{asio::make_strand(sharedPool().get_executor())};
  std::shared_ptr<Handler> handler;

  static void onRead(pa_stream* s, size_t, void* user) {
    auto* self = static_cast<State*>(user);
    const void* data = nullptr;
    size_t bytes = 0;
    while (pa_stream_readable_size(s) > 0) {
      if (pa_stream_peek(s, &data, &bytes) < 0) return;
      if (bytes == 0) return;
      if (data) self->deliver(data, bytes);  // a hole (data null) is silence we never heard: skip it
      pa_stream_drop(s);
    }
  }

  void deliver(const void* data, size_t bytes) {
    const size_t frames = bytes / kFrameBytes;
    if (frames == 0) return;
    auto* buffer = pool->acquire(frames * kFrameBytes);
    std::memcpy(buffer->data(), data, frames * kFrameBytes);
    asio::post(queue, [buffer, frames, pool = pool, flag = active, h = handler]() {
      if (flag->load()) {
        AudioBufferView view{buffer->data(), frames * kFrameBytes};
        AudioSampleBlock block;
        block.format = AudioStreamFormat{kRate, kChannels, 32, true, false};
        block.frames = frames;
        block.buffers = &view;
        block.bufferCount = 1;
        (*h)(block);
      }
      pool->release(buffer);
    });
  }
};

PulseAudioTap::PulseAudioTap() : state_(std::make_shared<State>()) {}

PulseAudioTap::~PulseAudioTap() { stop(); }

void PulseAudioTap::start(Strand queue, Handler handler) {
  stop();
  std::lock_guard lock(state_->mutex);
  auto conn = std::make_unique<Connection>();
  std::string error = conn->connect();
  if (!error.empty()) throw MediaError("Could not reach the sound server: " + error + ".");

  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, static_cast<uint8_t>(kChannels)};
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = static_cast<uint32_t>(-1);
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.minreq = static_cast<uint32_t>(-1);
  attr.fragsize = static_cast<uint32_t>(kRate / 100 * kFrameBytes);  // 10 ms per block

  // The handler's home must be in place before the stream can call back.
  state_->queue = queue;
  state_->handler = std::make_shared<Handler>(std::move(handler));
  state_->active = std::make_shared<std::atomic<bool>>(true);

  pa_threaded_mainloop_lock(conn->loop);
  conn->stream = pa_stream_new(conn->context, "System audio", &spec, nullptr);
  if (!conn->stream) {
    pa_threaded_mainloop_unlock(conn->loop);
    throw MediaError("Could not create the system audio stream.");
  }
  pa_stream_set_state_callback(conn->stream, &Connection::signalStream, conn.get());
  pa_stream_set_read_callback(conn->stream, &State::onRead, state_.get());
  if (pa_stream_connect_record(conn->stream, "@DEFAULT_MONITOR@", &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
    std::string why = pa_strerror(pa_context_errno(conn->context));
    pa_threaded_mainloop_unlock(conn->loop);
    throw MediaError("Could not capture system audio: " + why + ".");
  }
  std::string streamError;
  for (;;) {
    pa_stream_state_t st = pa_stream_get_state(conn->stream);
    if (st == PA_STREAM_READY) break;
    if (!PA_STREAM_IS_GOOD(st)) {
      streamError = pa_strerror(pa_context_errno(conn->context));
      break;
    }
    pa_threaded_mainloop_wait(conn->loop);
  }
  pa_threaded_mainloop_unlock(conn->loop);
  if (!streamError.empty()) {
    state_->active->store(false);
    throw MediaError("Could not capture system audio: " + streamError + ".");
  }
  state_->connection = std::move(conn);
}

void PulseAudioTap::stop() {
  std::unique_ptr<Connection> conn;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->active) state_->active->store(false);
    conn = std::move(state_->connection);
  }
  // Closing joins the server's thread, after which no read callback runs.
  if (conn) conn->close();
}

bool PulseAudioTap::serverAvailable() {
  Connection probe;
  return probe.connect().empty();
}

std::unique_ptr<AudioTap> makeSystemAudioTap() {
  if (PulseAudioTap::serverAvailable()) return std::make_unique<PulseAudioTap>();
  logLine("audio", "No sound server answers; system audio stays off.");
  return std::make_unique<NoneAudioTap>();
}

}  // namespace mk
