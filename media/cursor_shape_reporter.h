#pragma once
// Reports the pointer's shape to a viewer: polls the current shape every 75 ms and sends a notice each time
// the name changes. The first notice of a session goes out only once the shape differs from "default".
#include <asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>

#include "sys/clock.h"

namespace mk {

class CursorShapeReporter {
 public:
  static constexpr std::chrono::milliseconds kPeriod{75};

  using ShapeName = std::function<std::string()>;
  using SendNotice = std::function<void(const std::string& notice)>;
  CursorShapeReporter(ShapeName currentShape, SendNotice send);

  // One poll: sends and gives the notice when the shape changed.
  std::optional<std::string> poll();
  const std::string& lastCursorShape() const { return lastCursorShape_; }

 private:
  ShapeName currentShape_;
  SendNotice send_;
  std::string lastCursorShape_ = "default";
};

// The session's cursor task: polls until `sessionOpen` says no or the task is cancelled.
asio::awaitable<void> reportCursorShapes(Clock& clock, CursorShapeReporter& reporter,
                                         std::function<bool()> sessionOpen);

}  // namespace mk
