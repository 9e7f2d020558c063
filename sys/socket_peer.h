#pragma once
// Who is at the other end of a local socket: the kernel's credentials of the connecting process and the
// executable that process runs.
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace mk {

struct SocketPeer {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// SO_PEERCRED of a connected UNIX socket; nothing when the kernel gives none.
std::optional<SocketPeer> socketPeer(int fd);

struct ProcessExecutable {
  std::filesystem::path path;  // the link text of /proc/PID/exe
  struct stat file {};         // the file it names (still the running one when the path was replaced)
};

// The executable process `pid` runs; nothing when the process is gone or cannot be examined.
std::optional<ProcessExecutable> processExecutable(pid_t pid);

}  // namespace mk
