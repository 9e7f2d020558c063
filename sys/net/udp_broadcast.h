#pragma once
// An IPv4 UDP socket with broadcast enabled, for sending a datagram to a broadcast address.
#include <cstddef>
#include <cstdint>

namespace mk::sys {

class UDPBroadcastSocket {
 public:
  enum class Failure { none, create, enableBroadcast };

  // Opens the socket and enables broadcast on it; failure() says which step failed, error() its errno.
  UDPBroadcastSocket();
  ~UDPBroadcastSocket();
  UDPBroadcastSocket(const UDPBroadcastSocket&) = delete;
  UDPBroadcastSocket& operator=(const UDPBroadcastSocket&) = delete;

  Failure failure() const { return failure_; }
  int error() const { return error_; }

  // Sends `size` bytes to `address` (host byte order) at `port`. Gives 0 when all bytes went out, else the
  // errno of the failure (EMSGSIZE when fewer bytes went out).
  int sendTo(uint32_t address, uint16_t port, const void* data, size_t size);

 private:
  int fd_ = -1;
  Failure failure_ = Failure::none;
  int error_ = 0;
};

}  // namespace mk::sys
