/*
 * Serves canned HTTPS replies from one background thread, which takes connections one after
 * another: it reads a request, records it, looks up the reply for its path, sends it and closes.
 * Test threads and the serving thread share the routes and the recorded requests under one mutex,
 * and a condition variable announces each new request. A pipe wakes the thread out of its polls,
 * so the destructor can join it. The certificate and key paths come from the CA class, whose
 * constructor makes the CA files that sign each leaf.
 */
#pragma once
// A small HTTPS responder on 127.0.0.1 for the peer-probe tests: canned replies by path, every request
// recorded. Its certificates come from a test CA made with the openssl tool.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_process.h"
#include "test_support.h"

namespace mk::test {

// A CA and leaf certificates signed by it, written into `dir`.
class TestCA {
 public:
  explicit TestCA(const TempDir& dir, const std::string& name = "ca") : dir_(dir.path().string()), name_(name) {
    run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", key(), "-out", cert(), "-days", "2", "-subj", "/CN=Marrowkite Test CA " + name, "-addext",
         "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  }
  std::string cert() const { return dir_ + "/" + name_ + ".pem"; }
  std::string key() const { return dir_ + "/" + name_ + ".key"; }

  // Issues a server certificate for `dnsName` (or an IPv4 address); gives {certificate, key} paths.
  std::pair<std::string, std::string> issue(const std::string& dnsName, const std::string& leaf) const {
    in_addr ip{};
    const bool isIP = inet_pton(AF_INET, dnsName.c_str(), &ip) == 1;
    const std::string base = dir_ + "/" + leaf;
    run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         base + ".key", "-out", base + ".csr", "-subj", "/CN=" + dnsName});
    {
      // The inner block closes the stream, so the extension file is complete on disk before
      // openssl reads it.
      std::ofstream ext(base + ".ext");
      ext << "subjectAltName=" << (isIP ? "IP:" : "DNS:") << dnsName << "\nextendedKeyUsage=serverAuth\n";
    }
    run({"openssl", "x509", "-req", "-in", base + ".csr", "-CA", cert(), "-CAkey", key(), "-CAcreateserial",
         "-out", base + ".pem", "-days", "2", "-extfile", base + ".ext"});
    return {base + ".pem", base + ".key"};
  }

 private:
  void run(const std::vector<std::string>& argv) const {
    if (runCommand(argv, dir_ + "/openssl.log") != 0) throw std::runtime_error("openssl failed, see openssl.log");
  }
  std::string dir_, name_;
};

struct RecordedRequest {
  std::string method, path, body;
  std::map<std::string, std::string> headers;  // lower-case names
};

class TlsResponder {
 public:
  TlsResponder(const std::string& certFile, const std::string& keyFile) {
    signal(SIGPIPE, SIG_IGN);  // a client that drops the connection must not end the test
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(ctx_, certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("responder certificate");
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the kernel picks a free one; getsockname() below reads back which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0)
      throw std::runtime_error("responder listen");
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (pipe(wake_) != 0) throw std::runtime_error("pipe");
    // Starts last, because loop() uses the context, the listening socket and the pipe at once.
    thread_ = std::thread([this] { loop(); });
  }
  // The byte in the pipe is never read, so the poll under way and later ones all see it. The
  // descriptors and the context are released only after the join, as the thread uses them until
  // then.
  ~TlsResponder() {
    stopping_ = true;
    (void)!write(wake_[1], "x", 1);
    thread_.join();
    close(fd_);
    close(wake_[0]);
    close(wake_[1]);
    SSL_CTX_free(ctx_);
  }

  int port() const { return port_; }
  // The whole raw reply (status line, headers, body) for a path; an empty reply holds the connection open
  // without answering until the responder is destroyed.
  void route(const std::string& path, std::string rawReply) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(rawReply);
  }
  std::vector<RecordedRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Waits (wall time, bounded) until at least `n` requests were read.
  bool waitForRequests(size_t n, std::chrono::milliseconds limit) {
    // The count is checked before any waiting, so requests recorded earlier count too: with n = 2
    // and two recorded, it returns true at once.
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
  }

  // extraHeaders goes right before the blank line, so every header in it must end with its own
  // CRLF.
  static std::string reply(int status, const std::string& body, const std::string& extraHeaders = "") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n" + extraHeaders + "\r\n" + body;
  }
  // Splits the body into chunks of at most 4096 bytes with hexadecimal sizes: 5000 bytes become
  // chunks "1000" and "388" (4096 and 904). An empty body gives only the closing zero chunk.
  static std::string chunkedReply(const std::string& body) {
    std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
                      "Connection: close\r\n\r\n";
    for (size_t i = 0; i < body.size(); i += 4096) {
      std::string piece = body.substr(i, 4096);
      char size[16];
      snprintf(size, sizeof size, "%zx\r\n", piece.size());
      out += size + piece + "\r\n";
    }
    return out + "0\r\n\r\n";
  }

 private:
  // False means stop, or that poll failed. The pipe is looked at first, so a shutdown wins over a
  // waiting connection; a hang-up on `fd` also counts as readable.
  bool waitReadable(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    for (;;) {
      if (poll(p, 2, -1) < 0) return false;
      if (p[1].revents) return false;
      if (p[0].revents) return true;
    }
  }
  void loop() {
    while (!stopping_) {
      if (!waitReadable(fd_)) return;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      serve(c);
      close(c);
    }
  }
  void serve(int c) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    // A client that refuses the certificate fails here, so it leaves no entry in requests_.
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      return;
    }
    std::string data;
    char buf[4096];
    size_t headEnd;
    // The head may arrive in several reads, and the last of them may already hold the start of the
    // body, which is picked up below.
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) {
        SSL_free(ssl);
        return;
      }
      data.append(buf, n);
    }
    RecordedRequest req;
    std::string head = data.substr(0, headEnd);
    size_t lineEnd = head.find("\r\n");
    std::string first = head.substr(0, lineEnd);
    // "GET /a?b=1 HTTP/1.1" gives method "GET" and path "/a?b=1"; the query stays in the path, so
    // a route must include it.
    req.method = first.substr(0, first.find(' '));
    req.path = first.substr(first.find(' ') + 1);
    req.path = req.path.substr(0, req.path.find(' '));
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), ::tolower);
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        req.headers[name] = value;
      }
      pos = e + 2;
    }
    req.body = data.substr(headEnd + 4);
    if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
      size_t want = std::stoul(it->second);
      while (req.body.size() < want) {
        int n = SSL_read(ssl, buf, sizeof buf);
        // A client that closes early is still recorded, with the shorter body.
        if (n <= 0) break;
        req.body.append(buf, n);
      }
    }
    std::string raw;
    {
      // The reply is copied under the lock and sent after it is released, so a slow client does
      // not block route() or requests(). Waiters are told before the reply goes out, so a test can
      // wake before the client has its answer.
      std::lock_guard lock(mutex_);
      requests_.push_back(req);
      auto it = routes_.find(req.path);
      raw = it == routes_.end() ? reply(404, "{}") : it->second;
      cv_.notify_all();
    }
    if (raw.empty()) {
      waitReadable(c);  // hold the connection until the client gives up or the responder stops
    } else {
      size_t off = 0;
      while (off < raw.size()) {
        // 16384 bytes is the plaintext limit of one TLS record; a 40000-byte reply goes out as
        // 16384, 16384 and 7232.
        int n = SSL_write(ssl, raw.data() + off, static_cast<int>(std::min<size_t>(raw.size() - off, 16384)));
        if (n <= 0) break;
        off += n;
      }
      // Sends the TLS close notice, by which the client can tell a finished reply from a cut-off
      // one.
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  // Atomic because the destructor sets it while the serving thread reads it without the mutex.
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, std::string> routes_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace mk::test
