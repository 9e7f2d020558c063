#pragma once
// The application delegate of the host and the loop it runs in.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sys/instance_registry.h"
#include "sys/runtime.h"

namespace mk {

// The loop the main thread runs: a plain io_context headless, the window system's loop with a desktop.
class MainLoop {
 public:
  virtual ~MainLoop() = default;
  // The main actor's executor.
  virtual Executor executor() = 0;
  virtual void run() = 0;
  // Ends run(); called on the main actor.
  virtual void stop() = 0;
};

class AppDelegate {
 public:
  virtual ~AppDelegate() = default;
  // Called once on the main actor when the loop has started.
  virtual void applicationDidFinishLaunching(const std::vector<std::string>& args);
  // Another start asked this instance to come forward; the answer becomes that start's exit status and what
  // it tells its user.
  virtual ReopenAnswer applicationShouldHandleReopen();
  // The loop is about to end (SIGTERM, SIGINT or the status menu's quit).
  virtual void applicationWillTerminate();
  // Ends the application the way SIGTERM does; set by runApplication. Main actor only.
  std::function<void()> terminate;
};

// Installs the main actor (the executor of `loop`, default: an io_context on this thread), serves re-open
// requests on `registry`, the claim this start took (they reach `delegate` on the main actor; null: the registry
// was unavailable), ends the loop cleanly on SIGTERM and SIGINT, and runs until then. Gives the process's exit
// status.
int runApplication(AppDelegate& delegate, const std::vector<std::string>& args, MainLoop* loop = nullptr,
                   std::unique_ptr<InstanceRegistry> registry = nullptr);

}  // namespace mk
