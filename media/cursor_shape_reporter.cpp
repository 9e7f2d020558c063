#include "media/cursor_shape_reporter.h"

#include <asio/this_coro.hpp>

#include "media/cursor_shape_table.h"

namespace mk {

CursorShapeReporter::CursorShapeReporter(ShapeName currentShape, SendNotice send)
    : currentShape_(std::move(currentShape)), send_(std::move(send)) {}

std::optional<std::string> CursorShapeReporter::poll() {
  std::string name = currentShape_();
  if (name == lastCursorShape_) return std::nullopt;
  lastCursorShape_ = name;
  std::string notice = cursorShapeNotice(name);
  if (send_) send_(notice);
  return notice;
}

asio::awaitable<void> reportCursorShapes(Clock& clock, CursorShapeReporter& reporter,
                                         std::function<bool()> sessionOpen) {
  for (;;) {
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none || !sessionOpen()) co_return;
    reporter.poll();
    try {
      co_await clock.sleep(CursorShapeReporter::kPeriod);
    } catch (...) {
      co_return;  // cancelled
    }
  }
}

}  // namespace mk
