#pragma once
// The daemon's end of the input socket for tests: a listener on a private path that reads only when told to,
// so that a test can make it stop reading.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace mk::test {

class DaemonListener {
 public:
  explicit DaemonListener(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && ::listen(fd_, 8) == 0;
  }
  ~DaemonListener() {
    for (int c : conns_) ::close(c);
    if (fd_ >= 0) ::close(fd_);
  }
  DaemonListener(const DaemonListener&) = delete;
  DaemonListener& operator=(const DaemonListener&) = delete;

  bool ok() const { return ok_; }
  // The next waiting connection, or -1 when none waits.
  int accept() {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c >= 0) conns_.push_back(c);
    return c;
  }
  // Takes a waiting connection, if there is one.
  bool hasPendingConnection() { return accept() >= 0; }
  // Everything the connection holds right now.
  static std::string read(int conn) {
    std::string out;
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(conn, buf, sizeof(buf), MSG_DONTWAIT);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // Drops every accepted connection, as a daemon that goes away would.
  void closeConnections() {
    for (int c : conns_) ::close(c);
    conns_.clear();
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::vector<int> conns_;
};

}  // namespace mk::test
