#pragma once
// One accepted TCP connection of the HTTP/1.1 server: its receive buffer, idle timer, request heads,
// request body framing (Content-Length, chunked, "100-continue") and the sending side (responses, file
// bodies, lingering close). Used by exactly one coroutine at a time: its connection's serving task.
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "http/http_request.h"
#include "sys/clock.h"

namespace mk {

class HTTPTransferPacer;
struct HostResponse;

class KiteHTTPConnection {
 public:
  using Socket = asio::ip::tcp::socket;

  static constexpr size_t kHeadLimit = 32768;
  static constexpr size_t kReceiveSize = 65536;
  static constexpr size_t kCompactAfter = 65536;
  static constexpr size_t kChunkLineLimit = 256;
  static constexpr size_t kTrailerLimit = 8192;
  // A request head must be complete this long after its first byte, however steadily it trickles in.
  static constexpr Nanos kHeadTimeout = Nanos(30'000'000'000);

  // `timeoutSeconds` <= 0 disables the idle timer. `pacer` may be null (file bodies are then not paced).
  KiteHTTPConnection(Socket socket, Clock& clock, HTTPTransferPacer* pacer, double timeoutSeconds);
  KiteHTTPConnection(const KiteHTTPConnection&) = delete;
  KiteHTTPConnection& operator=(const KiteHTTPConnection&) = delete;

  // Reading.
  asio::awaitable<void> receive();
  asio::awaitable<std::string> readUntil(std::string_view delimiter, size_t limit, int overflowStatus);
  // The next request head (up to kHeadLimit, else 431): waiting for its first byte is the idle time-out's,
  // from there on it has kHeadTimeout, after which the connection is closed.
  asio::awaitable<std::string> readHead();
  std::string take(size_t n);
  void dropFirst(size_t n);
  HTTPRequest readRequest(std::string_view head);
  // The next piece of the current request body, or nothing once it has been read to its end.
  asio::awaitable<std::optional<std::string>> readBodyChunk();

  // Sending.
  asio::awaitable<void> send(asio::const_buffer bytes);
  asio::awaitable<void> write(HostResponse& response, bool headOnly, bool close);
  static bool wantsClose(const HTTPRequest& request);
  asio::awaitable<void> lingerClose();

  // Cancels the timer and the network connection. Only from the connection's own executor.
  void close();
  ~KiteHTTPConnection();

  bool bodyComplete() const { return bodyComplete_; }
  bool bodyFailed() const { return bodyFailed_; }
  bool eof() const { return eof_; }
  size_t buffered() const { return buffer_.size() - start_; }
  bool isOpen() const { return socket_.is_open(); }
  // The peer's address as text, or "unknown".
  const std::string& remoteAddress() const { return remoteAddress_; }
  Socket& socket() { return socket_; }
  Clock& clock() { return clock_; }

  // The uid owning the peer's socket when the peer is a process of this machine (looked up once).
  std::optional<uid_t> peerUid();

 private:
  struct IdleTimer;
  static char* scratch();
  static asio::awaitable<void> watch(std::shared_ptr<IdleTimer> timer);
  std::string_view view() const { return std::string_view(buffer_).substr(start_); }
  asio::awaitable<void> writeAll(asio::const_buffer bytes);
  asio::awaitable<void> readBodyInto(std::optional<std::string>& out);
  Nanos idleTimeout() const;
  // How long one receive may wait: the idle time-out, cut short by the end of a head's allowance.
  Nanos receiveTimeout();
  // The idle timer: armed, the connection is cancelled once `d` has passed; disarmed, it never fires.
  void arm(Nanos d);
  void disarm();

  Socket socket_;
  Clock& clock_;
  HTTPTransferPacer* pacer_;
  double timeout_;
  std::string remoteAddress_;
  std::optional<uint64_t> headDeadlineNs_;
  std::string buffer_;
  size_t start_ = 0;  // consumed prefix of buffer_
  bool eof_ = false;
  int64_t remaining_ = 0;
  bool chunked_ = false;
  int64_t chunkRemaining_ = 0;
  bool bodyComplete_ = true;
  bool bodyFailed_ = false;
  bool expectContinue_ = false;
  bool peerLooked_ = false;
  std::optional<uid_t> peerUid_;
  std::shared_ptr<IdleTimer> timer_;
};

}  // namespace mk
