#pragma once
// A private Xvnc server for tests: a free display number, no VNC port, killed by its pid.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace mk::test {

class XvncServer {
 public:
  explicit XvncServer(const std::string& geometry = "1280x720") {
    for (int n = 40 + static_cast<int>(getpid() % 200); n < 400; ++n) {
      if (exists("/tmp/.X11-unix/X" + std::to_string(n)) || exists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
      if (start(n, geometry)) return;
    }
    throw std::runtime_error("no Xvnc display could be started");
  }
  ~XvncServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& name() const { return name_; }

 private:
  static bool exists(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
  }
  static bool socketAccepts(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    close(fd);
    return ok;
  }
  // The server writes its pid into the lock file; another test's server on the same number is not ours.
  static pid_t lockHolder(int n) {
    FILE* f = std::fopen(("/tmp/.X" + std::to_string(n) + "-lock").c_str(), "r");
    if (!f) return -1;
    long v = -1;
    if (std::fscanf(f, "%ld", &v) != 1) v = -1;
    std::fclose(f);
    return static_cast<pid_t>(v);
  }
  bool start(int n, const std::string& geometry) {
    const std::string display = ":" + std::to_string(n);
    std::vector<std::string> args = {"Xvnc", display, "-SecurityTypes", "None", "-rfbport", "-1", "-geometry", geometry,
                                     "-depth", "24", "-nolisten", "tcp"};
    pid_t pid = fork();
    if (pid == 0) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      freopen("/dev/null", "w", stderr);
      execvp("Xvnc", argv.data());
      _exit(127);
    }
    if (pid < 0) return false;
    // Ready when its socket accepts; a server that exits lost the display number to someone else.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const std::string sock = "/tmp/.X11-unix/X" + std::to_string(n);
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) return false;
      if (socketAccepts(sock) && lockHolder(n) == pid) {
        pid_ = pid;
        name_ = display;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return false;
  }
  pid_t pid_ = -1;
  std::string name_;
};

}  // namespace mk::test
