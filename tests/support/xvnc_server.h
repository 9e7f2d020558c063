#pragma once
// Private X servers for tests. Each picks a free display number itself and reports it on a pipe
// (-displayfd) once it accepts clients, so parallel tests never race for a number and nothing waits on a
// guess. No TCP; killed by its pid. Xvnc has RandR modes and monitors; Xvfb lets a test leave extensions out.
#include <string>
#include <vector>

#include <sys/types.h>

#include "test_process.h"

namespace mk::test {

class XServerProcess {
 public:
  ~XServerProcess();
  XServerProcess(const XServerProcess&) = delete;
  XServerProcess& operator=(const XServerProcess&) = delete;

  // ":N", or empty when the server could not be started (error() says why).
  const std::string& name() const { return name_; }
  const std::string& error() const { return error_; }
  pid_t pid() const { return process_.pid(); }

 protected:
  // `args` follow the program and its -displayfd option.
  XServerProcess(const std::string& program, const std::vector<std::string>& args, const std::string& missing);

 private:
  // One start; false when trying again cannot help.
  bool start(const std::string& program, const std::vector<std::string>& args, const std::string& missing);

  ChildProcess process_;
  std::string name_, error_;
};

class XvncServer : public XServerProcess {
 public:
  explicit XvncServer(const std::string& geometry = "1280x720", const std::vector<std::string>& extraArgs = {});
};

// `extraArgs` such as {"-extension", "XTEST"} switch an extension off.
class XvfbServer : public XServerProcess {
 public:
  explicit XvfbServer(const std::string& geometry = "1280x720", const std::vector<std::string>& extraArgs = {});
};

}  // namespace mk::test
