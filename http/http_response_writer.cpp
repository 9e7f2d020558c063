// The sending side of KiteHTTPConnection: sends with the idle timer armed, response heads and bodies,
// paced file bodies, and the gentle close used while an unread request body may still arrive.
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "http/file_io.h"
#include "http/host_response.h"
#include "http/kite_http_connection.h"
#include "sys/transfer_pacer.h"

namespace mk {

namespace {
constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr size_t kFilePiece = 65536;
constexpr size_t kLingerBytes = 2097152;
constexpr auto kLingerTime = std::chrono::seconds(2);

const char* reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return status < 200 ? "Informational" : status < 300 ? "Success" : status < 400 ? "Redirection"
                                                  : status < 500 ? "Client Error" : "Server Error";
  }
}

bool equalsLower(std::string_view name, std::string_view lowerWord) {
  if (name.size() != lowerWord.size()) return false;
  for (size_t i = 0; i < name.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(name[i])) != lowerWord[i]) return false;
  return true;
}

void appendWithoutLineBreaks(std::string& out, std::string_view s) {
  for (char c : s)
    if (c != '\r' && c != '\n') out.push_back(c);
}
}  // namespace

asio::awaitable<void> KiteHTTPConnection::writeAll(asio::const_buffer bytes) {
  // Most sends fit the socket buffer at once; only a send that has to wait arms the idle timer.
  std::error_code ec;
  size_t n = socket_.write_some(bytes, ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) throw asio::system_error(ec);
  bytes += n;
  if (bytes.size() == 0) co_return;
  size_t written = 0;
  arm(idleTimeout());
  std::tie(ec, written) = co_await asio::async_write(socket_, bytes, asTuple);
  disarm();
  if (ec) throw asio::system_error(ec);
}

asio::awaitable<void> KiteHTTPConnection::send(asio::const_buffer bytes) { co_await writeAll(bytes); }

asio::awaitable<void> KiteHTTPConnection::write(HostResponse& response, bool headOnly, bool close) {
  const int64_t contentLength =
      response.file ? response.file->length() : static_cast<int64_t>(response.body.size());
  std::string head;
  head.reserve(256 + response.headers.size() * 48);
  head.append("HTTP/1.1 ").append(std::to_string(response.status)).append(" ");
  head.append(reasonPhrase(response.status)).append("\r\ncontent-length: ");
  head.append(std::to_string(contentLength)).append("\r\n");
  if (close) head.append("connection: close\r\n");
  for (const auto& [name, value] : response.headers) {
    if (equalsLower(name, "content-length")) continue;
    if (close && equalsLower(name, "connection")) continue;
    appendWithoutLineBreaks(head, name);
    head.append(": ");
    appendWithoutLineBreaks(head, value);
    head.append("\r\n");
  }
  head.append("\r\n");

  if (headOnly || response.file || response.body.empty()) {
    co_await send(asio::buffer(head));
  } else if (response.body.size() <= 16384) {
    // Small bodies go out with their head in one segment.
    head.append(response.body);
    co_await send(asio::buffer(head));
  } else {
    co_await send(asio::buffer(head));
    co_await send(asio::buffer(response.body));
  }
  if (headOnly || !response.file || response.file->length() <= 0) co_return;

  const int fd = response.file->handle();
  int64_t remaining = response.file->length();
  std::string piece;
  while (remaining > 0) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(remaining, kFilePiece));
    auto readPiece = [fd, want]() {
      std::string buf(want, '\0');
      ssize_t got;
      do {
        got = ::read(fd, buf.data(), want);
      } while (got < 0 && errno == EINTR);
      if (got < 0) throw std::system_error(errno, std::generic_category(), "read");
      buf.resize(static_cast<size_t>(got));
      return buf;
    };
    piece = co_await runOnFileIO(readPiece);
    if (piece.empty()) throw FramingError(500);
    if (pacer_) co_await pacer_->pace(static_cast<int64_t>(piece.size()));
    co_await send(asio::buffer(piece));
    remaining -= static_cast<int64_t>(piece.size());
  }
}

asio::awaitable<void> KiteHTTPConnection::lingerClose() {
  // The 2 s bound holds whatever the idle time-out is; when it passes the connection is cancelled, which
  // ends the wait below.
  arm(kLingerTime);
  std::error_code ec;
  socket_.shutdown(Socket::shutdown_send, ec);
  size_t total = 0;
  while (!ec && !eof_ && total < kLingerBytes) {
    size_t n = socket_.read_some(asio::buffer(scratch(), kReceiveSize), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      std::tie(ec) = co_await socket_.async_wait(Socket::wait_read, asTuple);
      continue;
    }
    if (ec || n == 0) break;
    total += n;
  }
  disarm();
}

}  // namespace mk
