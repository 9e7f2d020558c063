#include "app/app_delegate.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <signal.h>
#include <unistd.h>

#include <optional>

#include "sys/log.h"
#include "sys/runtime.h"

namespace mk {

void AppDelegate::applicationDidFinishLaunching(const std::vector<std::string>&) {}

ReopenAnswer AppDelegate::applicationShouldHandleReopen() { return {}; }

void AppDelegate::applicationWillTerminate() {}

namespace {

// Headless: the main thread runs an io_context.
class PlainMainLoop final : public MainLoop {
 public:
  Executor executor() override { return ctx_.get_executor(); }
  void run() override { ctx_.run(); }
  void stop() override {
    work_.reset();
    ctx_.stop();
  }

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ctx_);
};

}  // namespace

int runApplication(AppDelegate& delegate, const std::vector<std::string>& args, MainLoop* loop,
                   std::unique_ptr<InstanceRegistry> registry) {
  // Writes to a peer that went away must give EPIPE, not end the host.
  signal(SIGPIPE, SIG_IGN);

  std::optional<PlainMainLoop> plain;
  if (!loop) loop = &plain.emplace();
  const Executor main = loop->executor();
  MainActor::install(main);

  // Requests that came while this start got ready have queued on the claimed socket.
  if (registry) {
    registry->serve(main, [&delegate] {
      logLine("app", "re-open requested");
      return delegate.applicationShouldHandleReopen();
    });
  }

  bool terminated = false;
  delegate.terminate = [&] {
    if (terminated) return;
    terminated = true;
    delegate.applicationWillTerminate();
    loop->stop();
  };
  asio::signal_set signals(main, SIGTERM, SIGINT);
  signals.async_wait([&](const std::error_code& ec, int) {
    if (!ec) delegate.terminate();
  });

  asio::post(main, [&] {
    logLine("app", "running as pid " + std::to_string(getpid()));
    delegate.applicationDidFinishLaunching(args);
  });
  loop->run();
  delegate.terminate = nullptr;
  registry.reset();
  return 0;
}

}  // namespace mk
