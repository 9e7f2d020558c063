#pragma once
// The single-instance registry: which process is the running host, and how a second start asks it to come
// forward. The running host holds an flock on "<bundle id>.lock" (which also records its pid) and listens on
// the UNIX socket "<bundle id>.sock", both in the user's private runtime folder. A re-open request is the
// line "reopen"; the answer is one line: the requester's exit status in decimal, then, after a space, what
// the requester should tell its user (when there is something to tell).
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sys/clock.h"
#include "sys/runtime.h"

namespace mk {

inline constexpr const char* kBundleIdentifier = "com.quorvex.marrowkite";

// The running instance's answer to a re-open request.
struct ReopenAnswer {
  ReopenAnswer(int s = 0, std::string m = {}) : status(s), message(std::move(m)) {}
  int status;           // 0-255
  std::string message;  // one line for the requester's user; empty: nothing to say
  bool operator==(const ReopenAnswer&) const = default;
};

class InstanceRegistry {
 public:
  // `folder` defaults to the private temporary folder ($XDG_RUNTIME_DIR, else /tmp/marrowkite-UID).
  explicit InstanceRegistry(std::optional<std::filesystem::path> folder = std::nullopt,
                            std::string bundleID = kBundleIdentifier);
  // Stops serving, removes the socket and gives up the claim. Destroy it on the thread that runs the serving
  // executor, or after that executor has stopped.
  ~InstanceRegistry();
  InstanceRegistry(const InstanceRegistry&) = delete;
  InstanceRegistry& operator=(const InstanceRegistry&) = delete;

  // The running instances (at most one): the pid of the claim's holder, our own when we hold it. A socket left
  // behind by an instance that died is removed on the way.
  std::vector<pid_t> runningInstances() const;

  // Takes the claim and binds the socket; requests queue there until serve(). False when another process
  // (or another registry object) holds it.
  bool claim();
  bool claimed() const;

  // Accepts re-open requests on `ex`: each one from a process of our own user runs `onReopen` there and its
  // result goes back as the requester's exit status. Needs the claim. `clock` bounds how long a silent
  // requester may hold its connection.
  void serve(Executor ex, std::function<ReopenAnswer()> onReopen, Clock& clock = Clock::steady());

  // Asks the running instance to re-open and gives its answer, or nothing when no instance answered within
  // `timeout`.
  std::optional<ReopenAnswer> requestReopen(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  const std::filesystem::path& lockPath() const { return lockPath_; }
  const std::filesystem::path& socketPath() const { return socketPath_; }

  struct Server;

 private:
  std::filesystem::path lockPath_;
  std::filesystem::path socketPath_;
  int lockFD_ = -1;
  int listenFD_ = -1;
  std::shared_ptr<Server> server_;
};

}  // namespace mk
