#pragma once
// The event loop of the application with a window system. The main thread runs Qt's loop; the main actor's
// executor posts its handlers into that loop as Qt events, so every handler runs on the main thread between
// window-system events and neither side waits for the other. Timers and sockets of the main actor wait in an
// io_context whose own thread does nothing but wait: it hands every completion straight back to the loop.
// No Qt type appears here, so the application layer can start the loop without seeing Qt.
#include <asio/io_context.hpp>

#include <memory>
#include <string>

#include "sys/runtime.h"

namespace mk::qt {

class EventLoop {
 public:
  // Creates the Qt application object on this thread, which becomes the main thread. `displayName` empty:
  // $DISPLAY. The X display must be reachable (Qt ends the process otherwise).
  explicit EventLoop(const std::string& appName = "Marrowkite");
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // The main actor: handlers posted here run on the main thread, inside Qt's loop.
  Executor executor() const;
  // Runs Qt's loop until quit(); gives its exit status.
  int run();
  // Ends run() once the handlers that are running have returned. Any thread.
  void quit();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace mk::qt
