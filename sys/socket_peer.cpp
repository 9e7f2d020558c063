#include "sys/socket_peer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace mk {

std::optional<SocketPeer> socketPeer(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred) || cred.pid <= 0) {
    return std::nullopt;
  }
  return SocketPeer{cred.pid, cred.uid, cred.gid};
}

std::optional<ProcessExecutable> processExecutable(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ProcessExecutable out;
  // stat follows the kernel's link to the file the process runs, even one that has since been replaced.
  if (::stat(link.c_str(), &out.file) != 0) return std::nullopt;
  std::string target(4096, '\0');
  ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n <= 0 || static_cast<size_t>(n) >= target.size()) return std::nullopt;
  target.resize(static_cast<size_t>(n));
  out.path = target;
  return out;
}

}  // namespace mk
