#include "app/app_delegate.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <signal.h>
#include <unistd.h>

#include <optional>

#include "sys/instance_registry.h"
#include "sys/log.h"
#include "sys/runtime.h"

namespace mk {

void AppDelegate::applicationDidFinishLaunching(const std::vector<std::string>&) {}

void AppDelegate::applicationShouldHandleReopen() {}

void AppDelegate::applicationWillTerminate() {}

int runApplication(AppDelegate& delegate, const std::vector<std::string>& args) {
  // Writes to a peer that went away must give EPIPE, not end the host.
  signal(SIGPIPE, SIG_IGN);

  asio::io_context ctx;
  auto work = asio::make_work_guard(ctx);
  MainActor::install(ctx.get_executor());

  std::optional<InstanceRegistry> registry;
  try {
    registry.emplace();
    if (registry->claim()) {
      registry->serve(ctx.get_executor(), [&delegate] {
        logLine("app", "re-open requested");
        delegate.applicationShouldHandleReopen();
        return 0;
      });
    } else {
      logLine("app", "another instance holds the instance registry; this one does not answer re-open requests");
    }
  } catch (const std::exception& e) {
    logLine("app", std::string("instance registry unavailable: ") + e.what());
  }

  asio::signal_set signals(ctx, SIGTERM, SIGINT);
  signals.async_wait([&](const std::error_code& ec, int) {
    if (ec) return;
    delegate.applicationWillTerminate();
    work.reset();
    ctx.stop();
  });

  asio::post(ctx, [&] {
    logLine("app", "running as pid " + std::to_string(getpid()));
    delegate.applicationDidFinishLaunching(args);
  });
  ctx.run();
  registry.reset();
  return 0;
}

}  // namespace mk
