#pragma once
// Display bounds for input from the X display's RandR monitors, read fresh on each call so that a mode
// change is seen by the next message.
#include <memory>
#include <mutex>
#include <string>

#include "sys/input_event.h"

namespace mk {

namespace x11 {
class Displays;
}

class X11DisplayBounds final : public DisplayBoundsSource {
 public:
  // `displayName` empty: $DISPLAY. The connection is opened at the first question.
  explicit X11DisplayBounds(std::string displayName = {});
  ~X11DisplayBounds() override;
  std::optional<InputRect> displayBounds(uint32_t id) override;

 private:
  std::string displayName_;
  std::mutex mutex_;
  std::unique_ptr<x11::Displays> displays_;
};

}  // namespace mk
