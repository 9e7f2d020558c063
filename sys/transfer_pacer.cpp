/*
 * Spaces out transfers for all sessions that share a pacer, using one byte rate in which 0 means
 * no limit. reportPressure() sets the rate or cuts it, delay() raises it again after quiet time
 * and books the next send, and pace() sleeps until that booking ends. The shared state is guarded
 * by a mutex that is not held while sleeping.
 */
#include "sys/transfer_pacer.h"

#include <algorithm>

namespace mk {
namespace {
constexpr uint64_t kSecond = 1'000'000'000;
constexpr uint64_t kCutSpacingNs = 500'000'000;
constexpr uint64_t kQuietNs = 2 * kSecond;
constexpr uint64_t kBurstNs = 20'000'000;
constexpr uint64_t kLongestSleepNs = 250'000'000;
constexpr uint64_t kShortestSleepNs = 1'000'000;
// Above this many bytes, bytes * 10^9 no longer fits in 64 bits.
constexpr int64_t kLargestExactCount = 18446744073;
}  // namespace

HTTPTransferPacer::HTTPTransferPacer(NowFn nowNs, Clock& sleeper) : nowNs_(std::move(nowNs)), sleeper_(sleeper) {}

HTTPTransferPacer::HTTPTransferPacer(Clock& clock) : HTTPTransferPacer([&clock] { return clock.nowNs(); }, clock) {}

HTTPTransferPacer& HTTPTransferPacer::shared() {
  static HTTPTransferPacer* pacer = new HTTPTransferPacer(Clock::steady());  // never destroyed
  return *pacer;
}

void HTTPTransferPacer::sessionDidStart() {
  std::lock_guard lock(mutex_);
  state_.activeSessions += 1;
}

void HTTPTransferPacer::sessionDidEnd() {
  std::lock_guard lock(mutex_);
  if (state_.activeSessions >= 1) state_.activeSessions -= 1;
  // The last session to end also clears the limit and the bookings, so the next one starts
  // unpaced.
  if (state_.activeSessions == 0) state_ = State{};
}

void HTTPTransferPacer::reportPressure() {
  // Read before locking, so another thread may already have stored a later step time; the order
  // test below keeps the unsigned subtraction from wrapping.
  const uint64_t now = nowNs_();
  std::lock_guard lock(mutex_);
  if (state_.activeSessions < 1) return;
  state_.lastPressureNs = now;
  if (state_.bytesPerSecond == 0) {
    state_.bytesPerSecond = kFirstLimit;
    state_.lastStepNs = now;
  } else if (now >= state_.lastStepNs && now - state_.lastStepNs >= kCutSpacingNs) {
    state_.lastStepNs = now;
    // Halving stops at kSmallestLimit, which also keeps the rate from reaching 0 and thereby
    // meaning no limit.
    state_.bytesPerSecond = state_.bytesPerSecond <= 2 * kSmallestLimit ? kSmallestLimit : state_.bytesPerSecond / 2;
  }
}

uint64_t HTTPTransferPacer::delay(int64_t bytes) {
  if (bytes < 1) return 0;
  std::lock_guard lock(mutex_);
  if (state_.bytesPerSecond == 0) return 0;
  const uint64_t now = nowNs_();

  // Ramp steps are applied lazily, here: one per full second after the quiet time.
  if (now >= state_.lastPressureNs + kQuietNs) {
    // The first rise comes two seconds after the last pressure. With pressure at 10 s and no later
    // step, base is 11 s; a call at 13.5 s applies 2 steps, taking 1000 to 1500 to 2250, and
    // stores 13 s so the half second still counts.
    const uint64_t base = std::max(state_.lastStepNs, state_.lastPressureNs + kSecond);
    if (now >= base && now - base >= kSecond) {
      const uint64_t steps = (now - base) / kSecond;
      for (uint64_t i = 0; i < steps; ++i) {
        state_.bytesPerSecond += state_.bytesPerSecond / 2;
        if (state_.bytesPerSecond >= kLiftLimit) {
          state_.bytesPerSecond = 0;
          state_.nextSendNs = 0;
          return 0;
        }
      }
      state_.lastStepNs = base + steps * kSecond;
    }
  }

  const uint64_t spacing = bytes > kLargestExactCount
                               ? kLongestSleepNs
                               : static_cast<uint64_t>(bytes) * kSecond / state_.bytesPerSecond;
  // An idle pacer may book from 20 ms in the past. At 1,000,000 bytes per second, 50,000 bytes
  // take 50 ms, so the first such send waits 30 ms.
  const uint64_t earliest = now >= kBurstNs ? now - kBurstNs : 0;
  const uint64_t start = std::max(state_.nextSendNs, earliest);
  // Booked under the lock, so concurrent callers queue behind one another.
  state_.nextSendNs = start + spacing;
  return state_.nextSendNs > now ? state_.nextSendNs : 0;
}

asio::awaitable<void> HTTPTransferPacer::pace(int64_t bytes) {
  const uint64_t deadline = delay(bytes);
  if (deadline == 0) co_return;
  for (;;) {
    const uint64_t now = nowNs_();
    if (now >= deadline) co_return;
    if (bytesPerSecond() == 0) co_return;  // lifted while waiting
    const uint64_t remaining = deadline - now;
    // Long waits are cut into 250 ms slices so that a lifted limit is noticed between them; a
    // remainder under 1 ms is not slept.
    if (remaining >= kLongestSleepNs)
      co_await sleeper_.sleep(Nanos(kLongestSleepNs));
    else if (remaining >= kShortestSleepNs)
      co_await sleeper_.sleep(Nanos(remaining));
    else
      co_return;
  }
}

uint64_t HTTPTransferPacer::bytesPerSecond() const {
  std::lock_guard lock(mutex_);
  return state_.bytesPerSecond;
}

}  // namespace mk
