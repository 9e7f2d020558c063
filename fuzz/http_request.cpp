// The request reader over a real socket pair: the input is what a client sends, the reader takes heads and
// bodies from it as the server would until it refuses or the input ends. Checks what a parsed head promises.
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/kite_http_connection.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void checkRequest(const mk::HTTPRequest& r) {
  check(!r.method.empty());
  check(!r.path.empty() && r.path.front() == '/');
  check(r.path.find('\0') == std::string::npos);
  for (const auto& [name, value] : r.headers) {
    check(!name.empty());
    for (char c : name) check(c > 0x20 && c < 0x7F && !(c >= 'A' && c <= 'Z'));
    check(value.find('\0') == std::string::npos && value.find('\r') == std::string::npos &&
          value.find('\n') == std::string::npos);
  }
  check(!r.contentLength || *r.contentLength >= 0);
}

asio::awaitable<void> readAll(mk::KiteHTTPConnection& conn) {
  try {
    for (int requests = 0; requests < 64; ++requests) {
      std::string head = co_await conn.readUntil("\r\n\r\n", mk::KiteHTTPConnection::kHeadLimit, 431);
      check(head.size() + 4 <= mk::KiteHTTPConnection::kHeadLimit);
      mk::HTTPRequest request = conn.readRequest(head);
      checkRequest(request);
      int64_t total = 0;
      while (auto piece = co_await conn.readBodyChunk()) {
        check(!piece->empty());
        total += static_cast<int64_t>(piece->size());
        if (request.contentLength) check(total <= *request.contentLength);
      }
      check(conn.bodyComplete());
      if (request.contentLength) check(total == *request.contentLength);
    }
  } catch (const mk::FramingError& e) {
    check(e.status() == 400 || e.status() == 431);
  } catch (const asio::system_error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static asio::io_context ctx;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  int buf = 1 << 20;
  setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = ::send(fds[0], data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fds[0], SHUT_WR);
  {
    asio::ip::tcp::socket socket(ctx);
    socket.assign(asio::ip::tcp::v4(), fds[1]);
    mk::KiteHTTPConnection conn(std::move(socket), mk::Clock::steady(), nullptr, 0);
    asio::co_spawn(ctx, readAll(conn), asio::detached);
    ctx.restart();
    ctx.run();
  }
  ::close(fds[0]);
  return 0;
}
