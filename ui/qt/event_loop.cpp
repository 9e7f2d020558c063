#include "ui/qt/event_loop.h"

#include <asio/execution.hpp>
#include <asio/executor_work_guard.hpp>

#include <QApplication>
#include <QEvent>
#include <QObject>

#include <atomic>
#include <clocale>
#include <optional>
#include <thread>
#include <utility>

namespace mk::qt {

namespace {

const QEvent::Type kRunHandler = static_cast<QEvent::Type>(QEvent::registerEventType());

// One posted handler, carried by a Qt event to the receiver on the main thread.
class HandlerEvent final : public QEvent {
 public:
  struct Body {
    virtual ~Body() = default;
    virtual void run() = 0;
  };
  template <typename F>
  struct Holder final : Body {
    explicit Holder(F&& f) : fn(std::move(f)) {}
    void run() override { std::move(fn)(); }
    F fn;
  };
  explicit HandlerEvent(std::unique_ptr<Body> body) : QEvent(kRunHandler), body_(std::move(body)) {}
  void run() { body_->run(); }

 private:
  std::unique_ptr<Body> body_;
};

class Receiver final : public QObject {
 public:
  bool event(QEvent* e) override {
    if (e->type() != kRunHandler) return QObject::event(e);
    static_cast<HandlerEvent*>(e)->run();
    return true;
  }
};

}  // namespace

struct EventLoop::Shared {
  asio::io_context io;
  std::unique_ptr<Receiver> receiver;
  std::atomic<bool> open{true};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread waiter;
};

namespace {

// The main actor's executor. Its execution context is the io_context (so timers and sockets made on it wait
// there); execute() always posts to the Qt loop, also for blocking.possibly, so a handler never runs inside
// the caller's stack and a handler that posts again waits for the next round of window-system events.
class QtExecutor {
 public:
  explicit QtExecutor(std::shared_ptr<EventLoop::Shared> s) noexcept : s_(std::move(s)) {}

  asio::execution_context& query(asio::execution::context_t) const noexcept { return s_->io; }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  static constexpr asio::execution::relationship_t query(asio::execution::relationship_t) noexcept {
    return asio::execution::relationship.fork;
  }
  QtExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }
  QtExecutor prefer(asio::execution::blocking_t::possibly_t) const noexcept { return *this; }
  QtExecutor prefer(asio::execution::outstanding_work_t::tracked_t) const noexcept { return *this; }
  QtExecutor prefer(asio::execution::outstanding_work_t::untracked_t) const noexcept { return *this; }
  QtExecutor prefer(asio::execution::relationship_t::fork_t) const noexcept { return *this; }
  QtExecutor prefer(asio::execution::relationship_t::continuation_t) const noexcept { return *this; }

  template <typename F>
  void execute(F f) const {
    // After the loop has ended nothing runs any more; the handler is destroyed here.
    if (!s_->open.load(std::memory_order_acquire) || !s_->receiver) return;
    auto body = std::make_unique<HandlerEvent::Holder<F>>(std::move(f));
    QCoreApplication::postEvent(s_->receiver.get(), new HandlerEvent(std::move(body)));
  }

  friend bool operator==(const QtExecutor& a, const QtExecutor& b) noexcept { return a.s_ == b.s_; }
  friend bool operator!=(const QtExecutor& a, const QtExecutor& b) noexcept { return a.s_ != b.s_; }

 private:
  std::shared_ptr<EventLoop::Shared> s_;
};

// QApplication keeps references to these for its whole life.
int gArgc = 1;
char gArg0[] = "marrowkite";
char* gArgv[] = {gArg0, nullptr};

}  // namespace

EventLoop::EventLoop(const std::string& appName) : shared_(std::make_shared<Shared>()) {
  auto* app = new QApplication(gArgc, gArgv);
  // Qt takes the desktop's locale for the C library too; numbers in the C library's text forms (strtod,
  // printf) must keep reading and writing "0.5" under de_DE, so that category goes back to "C".
  setlocale(LC_NUMERIC, "C");
  app->setApplicationName(QString::fromStdString(appName));
  app->setApplicationDisplayName(QString::fromStdString(appName));
  // The status menu keeps the host running while no window is open.
  app->setQuitOnLastWindowClosed(false);
  shared_->receiver = std::make_unique<Receiver>();
  shared_->work.emplace(shared_->io.get_executor());
  shared_->waiter = std::thread([s = shared_.get()] { s->io.run(); });
}

EventLoop::~EventLoop() {
  shared_->open.store(false, std::memory_order_release);
  shared_->work.reset();
  shared_->io.stop();
  if (shared_->waiter.joinable()) shared_->waiter.join();
  // Posted handlers still queued are dropped with the receiver.
  shared_->receiver.reset();
  delete qApp;
}

Executor EventLoop::executor() const { return QtExecutor(shared_); }

int EventLoop::run() { return QApplication::exec(); }

void EventLoop::quit() {
  // QCoreApplication::quit is only safe on the main thread; posting keeps it there.
  asio::execution::execute(QtExecutor(shared_), [] { QCoreApplication::quit(); });
}

}  // namespace mk::qt
