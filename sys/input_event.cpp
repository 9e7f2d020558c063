#include "sys/input_event.h"

#include <vector>

namespace mk {

bool secureEventInputEnabled() { return false; }

DisplayBoundsSource::Observation DisplayBoundsSource::observeScreenParameters(std::function<void()> observer) {
  auto token = std::make_shared<std::function<void()>>(std::move(observer));
  std::lock_guard lock(observersMutex_);
  std::erase_if(observers_, [](const auto& w) { return w.expired(); });
  observers_.push_back(token);
  return token;
}

void DisplayBoundsSource::screenParametersDidChange() {
  std::vector<std::shared_ptr<std::function<void()>>> live;
  {
    std::lock_guard lock(observersMutex_);
    for (const auto& w : observers_)
      if (auto o = w.lock()) live.push_back(std::move(o));
  }
  // Outside the lock: an observer may register or let go of others.
  for (const auto& o : live) (*o)();
}

}  // namespace mk
