#pragma once
// Waiting in wall time, bounded, for what another thread or process brings about: a real peer coming up, a
// hand-over between threads. Never a stand-in for a timer; timed behaviour runs on the virtual clock.
#include <algorithm>
#include <chrono>
#include <thread>

namespace mk::test {

// Polls `ready` until it holds or `limit` has passed; gives whether it held. The polls start 1 ms apart and
// back off to 50 ms, so a quick hand-over is seen at once and a slow peer costs little.
template <typename Ready>
bool waitUntil(Ready&& ready, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::milliseconds(1);
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  return ready();
}

}  // namespace mk::test
