#include "sys/net/udp_broadcast.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace mk::sys {

UDPBroadcastSocket::UDPBroadcastSocket() {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    failure_ = Failure::create;
    error_ = errno;
    return;
  }
  int on = 1;
  if (setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    failure_ = Failure::enableBroadcast;
    error_ = errno;
  }
}

UDPBroadcastSocket::~UDPBroadcastSocket() {
  if (fd_ >= 0) ::close(fd_);
}

int UDPBroadcastSocket::sendTo(uint32_t address, uint16_t port, const void* data, size_t size) {
  if (fd_ < 0 || failure_ != Failure::none) return EBADF;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(address);
  for (;;) {
    ssize_t n = ::sendto(fd_, data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    return static_cast<size_t>(n) == size ? 0 : EMSGSIZE;
  }
}

}  // namespace mk::sys
