#pragma once
// A private Xvnc server for tests. It picks a free display number itself and reports it on a pipe
// (-displayfd) once it accepts clients, so parallel tests never race for a number and nothing waits on a
// guess. No VNC port, no TCP; killed by its pid.
#include <string>
#include <vector>

#include <sys/types.h>

namespace mk::test {

class XvncServer {
 public:
  explicit XvncServer(const std::string& geometry = "1280x720", const std::vector<std::string>& extraArgs = {});
  ~XvncServer();
  XvncServer(const XvncServer&) = delete;
  XvncServer& operator=(const XvncServer&) = delete;

  // ":N", or empty when the server could not be started (error() says why).
  const std::string& name() const { return name_; }
  const std::string& error() const { return error_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string name_, error_;
};

}  // namespace mk::test
