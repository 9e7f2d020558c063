#pragma once
// The application delegate of the host and the loop it runs in.
#include <string>
#include <vector>

namespace mk {

class AppDelegate {
 public:
  virtual ~AppDelegate() = default;
  // Called once on the main actor when the loop has started.
  virtual void applicationDidFinishLaunching(const std::vector<std::string>& args);
  // Another start asked this instance to come forward.
  virtual void applicationShouldHandleReopen();
  // The loop is about to end (SIGTERM or SIGINT).
  virtual void applicationWillTerminate();
};

// Installs the main actor (an io_context on this thread), registers this process as the running instance
// (re-open requests reach `delegate` on the main actor), ends the loop cleanly on SIGTERM and SIGINT, and
// runs until then. Gives the process's exit status.
int runApplication(AppDelegate& delegate, const std::vector<std::string>& args);

}  // namespace mk
