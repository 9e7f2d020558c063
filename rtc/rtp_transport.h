#pragma once
// What the engine thread's senders (audio, pacer) need from the session: SRTP protection in place and one
// datagram to the selected remote address.
#include <cstddef>
#include <cstdint>

namespace mk::rtc {

class RtpTransport {
 public:
  virtual ~RtpTransport() = default;
  // Protects `length` bytes in place (room for `capacity`); the protected length, or negative on failure.
  virtual int protectRtp(uint8_t* packet, size_t length, size_t capacity) = 0;
  // Sends one datagram: the byte count, or -errno (EINTR, EAGAIN/EWOULDBLOCK, ENOBUFS, others).
  virtual long sendDatagram(const uint8_t* data, size_t length) = 0;
};

}  // namespace mk::rtc
