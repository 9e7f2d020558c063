#pragma once
// One private Xvfb per test process and Qt's application on it through xcb, made on first use and ended
// (application first, then the server) when the tests of the process are done.
#include <functional>
#include <string>

#include "ui/qt/event_loop.h"

namespace mk::test {

// The loop whose QApplication the tests draw with; null with *why when no X server could be started.
qt::EventLoop* qtLoop(std::string* why);

// Runs Qt's loop until `done` holds (checked after every event and every 20 ms) or 20 s passed.
bool runQtUntil(const std::function<bool()>& done);

}  // namespace mk::test
