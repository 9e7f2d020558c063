#pragma once
// A blocking raw HTTP/1.1 client for tests, and a fixture that runs a KiteHTTPServer on a free loopback port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "http/kite_http_server.h"
#include "sys/runtime.h"
#include "wait_until.h"

namespace mk::test {

struct RawResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string head;
};

class RawClient {
 public:
  // `source`: the local address to connect from (another loopback address stands for another machine).
  explicit RawClient(uint16_t port, const char* address = "127.0.0.1", const char* source = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    if (source) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      ::inet_pton(AF_INET, source, &from.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        ::close(fd_);
        throw std::runtime_error("bind failed");
      }
    }
    // A safety net against a hanging server, never a wait the test relies on.
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &sa.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd_);
      fd_ = -1;
      throw std::runtime_error("connect failed");
    }
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  int fd() const { return fd_; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  void shutdownSend() { ::shutdown(fd_, SHUT_WR); }

  // Reads one response (head and content-length body). Nothing when the stream ends first.
  std::optional<RawResponse> read() {
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return std::nullopt;
    RawResponse r;
    r.head = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    size_t lineEnd = r.head.find("\r\n");
    std::string statusLine = r.head.substr(0, lineEnd);
    if (statusLine.size() < 12) return std::nullopt;
    r.status = std::stoi(statusLine.substr(9, 3));
    size_t pos = lineEnd == std::string::npos ? r.head.size() : lineEnd + 2;
    while (pos < r.head.size()) {
      size_t e = r.head.find("\r\n", pos);
      if (e == std::string::npos) e = r.head.size();
      std::string line = r.head.substr(pos, e - pos);
      size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers[name] = value;
      pos = e + 2;
    }
    if (r.status == 100) return r;
    size_t length = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
    if (headOnly_) length = 0;
    while (buffer_.size() < length)
      if (!fill()) {
        r.body = buffer_;
        buffer_.clear();
        return r;
      }
    r.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return r;
  }
  void expectHeadOnly(bool on) { headOnly_ = on; }

  // True when the server has closed: the next read gives end of stream (or a reset).
  bool closedByPeer() {
    if (!buffer_.empty()) return false;
    char c;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
  // Whatever is left until the peer closes.
  std::string readToEnd() {
    while (fill()) {
    }
    std::string out;
    out.swap(buffer_);
    return out;
  }
  // Whether bytes (or end of stream) are ready within `ms` wall milliseconds.
  bool readable(int ms) {
    if (!buffer_.empty()) return true;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }

 private:
  bool fill() {
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string buffer_;
  bool headOnly_ = false;
};

// Runs an awaitable on the shared pool and waits for it.
template <typename T>
T await(asio::awaitable<T> aw) {
  return asio::co_spawn(mk::sharedPool().get_executor(), std::move(aw), asio::use_future).get();
}
inline void await(asio::awaitable<void> aw) {
  asio::co_spawn(mk::sharedPool().get_executor(), std::move(aw), asio::use_future).get();
}

// A KiteHTTPServer on 127.0.0.1 with a free port, running until the fixture ends.
class RunningServer {
 public:
  RunningServer(KiteHTTPServer::Handler handler, Clock& clock = Clock::steady(), double timeout = 300,
                HTTPTransferPacer* pacer = nullptr)
      : server_(std::make_shared<KiteHTTPServer>("127.0.0.1", 0, true, timeout, pacer, clock)) {
    done_ = asio::co_spawn(mk::sharedPool().get_executor(), server_->run(std::move(handler)), asio::use_future);
    await(server_->waitUntilListening());
  }
  ~RunningServer() {
    await(server_->stop());
    done_.get();
  }
  uint16_t port() const { return *server_->listeningPort(); }
  KiteHTTPServer& server() { return *server_; }

 private:
  std::shared_ptr<KiteHTTPServer> server_;
  std::future<void> done_;
};

}  // namespace mk::test
