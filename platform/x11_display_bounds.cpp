#include "platform/x11_display_bounds.h"

#include "sys/x11/x11_display.h"

namespace mk {

X11DisplayBounds::X11DisplayBounds(std::string displayName) : displayName_(std::move(displayName)) {}

X11DisplayBounds::~X11DisplayBounds() = default;

std::optional<InputRect> X11DisplayBounds::displayBounds(uint32_t id) {
  std::lock_guard lock(mutex_);
  try {
    if (!displays_) displays_ = std::make_unique<x11::Displays>(displayName_);
    auto m = displays_->monitor(id);
    if (!m) return std::nullopt;
    return InputRect{double(m->x), double(m->y), double(m->width), double(m->height)};
  } catch (const std::exception&) {
    displays_.reset();  // the next question opens a new connection
    return std::nullopt;
  }
}

}  // namespace mk
