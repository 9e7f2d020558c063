#include "media/stage_times.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace mk::stage_times {
namespace {

struct Sink {
  std::mutex mutex;
  FILE* file = nullptr;
  Sink() {
    const char* path = std::getenv("MARROWKITE_STAGE_TIMES");
    if (path && *path) file = std::fopen(path, "ae");
  }
};

Sink& sink() {
  static Sink s;
  return s;
}

// One whole line per call, so that the lines of two threads never interleave.
template <class... Args>
void line(const char* format, Args... args) {
  Sink& s = sink();
  if (!s.file) return;
  std::lock_guard lock(s.mutex);
  std::fprintf(s.file, format, args...);
  std::fflush(s.file);
}

}  // namespace

bool enabled() { return sink().file != nullptr; }

void grab(int64_t pts, int64_t grabStart, int64_t grabEnd, int64_t conversionEnd, int rows) {
  line("grab %" PRId64 " %" PRId64 " %" PRId64 " %" PRId64 " %d\n", pts, grabStart, grabEnd, conversionEnd, rows);
}

void skipped(int64_t tick) { line("skipped %" PRId64 "\n", tick); }

void replaced(int64_t pts) { line("replaced %" PRId64 "\n", pts); }

void fed(int64_t pts, int64_t submitted, int64_t taken) {
  line("fed %" PRId64 " %" PRId64 " %" PRId64 "\n", pts, submitted, taken);
}

void encoded(int64_t pts, int64_t encodeStart, int64_t encodeEnd, int64_t handedOver, uint32_t rtpTimestamp,
             size_t bytes, bool keyframe) {
  line("encoded %" PRId64 " %" PRId64 " %" PRId64 " %" PRId64 " %" PRIu32 " %zu %d\n", pts, encodeStart, encodeEnd,
       handedOver, rtpTimestamp, bytes, keyframe ? 1 : 0);
}

void refused(int64_t pts) { line("refused %" PRId64 "\n", pts); }

}  // namespace mk::stage_times
