#include "qt_display.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <memory>

#include "xvnc_server.h"

namespace mk::test {

namespace {

struct QtOnXvfb {
  std::unique_ptr<XvfbServer> server;
  std::unique_ptr<qt::EventLoop> loop;
  std::string error;
};

QtOnXvfb& state() {
  static QtOnXvfb s;
  return s;
}

class TearDownQt : public ::testing::Environment {
 public:
  void TearDown() override {
    state().loop.reset();
    state().server.reset();
  }
};
const auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new TearDownQt);

}  // namespace

qt::EventLoop* qtLoop(std::string* why) {
  auto& s = state();
  if (!s.loop && s.error.empty()) {
    s.server = std::make_unique<XvfbServer>("1280x1024");
    if (s.server->name().empty()) {
      s.error = "Xvfb did not start: " + s.server->error();
    } else {
      setenv("DISPLAY", s.server->name().c_str(), 1);
      setenv("QT_QPA_PLATFORM", "xcb", 1);
      // The desktop's own theme plug-ins stay out of it: the palette is the test's.
      unsetenv("QT_QPA_PLATFORMTHEME");
      s.loop = std::make_unique<qt::EventLoop>();
    }
  }
  if (why) *why = s.error;
  return s.loop.get();
}

bool runQtUntil(const std::function<bool()>& done) {
  QElapsedTimer elapsed;
  elapsed.start();
  // Wakes the wait below now and then, so the deadline holds even when nothing else happens.
  QTimer tick;
  tick.start(20);
  while (!done()) {
    if (elapsed.elapsed() > 20000) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
  return true;
}

}  // namespace mk::test
