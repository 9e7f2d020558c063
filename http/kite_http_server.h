#pragma once
// The host's own HTTP/1.1 server: one TCP listener on one local address and port, one detached coroutine
// per accepted connection, requests handed one at a time per connection to a handler whose responses are
// written back. Routes and admission live in the handler (HostHTTPServer).
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http/host_response.h"
#include "http/http_request.h"
#include "sys/clock.h"
#include "sys/runtime.h"
#include "sys/timeout.h"

namespace mk {

class HTTPTransferPacer;
class KiteHTTPConnection;

class KiteHTTPServer : public std::enable_shared_from_this<KiteHTTPServer> {
 public:
  // Called once per well-formed request, one at a time per connection, in arrival order. It may read the
  // body through request.connection->readBodyChunk() and must not write to the connection itself.
  using Handler = std::function<asio::awaitable<HostResponse>(HTTPRequest)>;

  // What the listener lets in, checked as each connection is accepted, before anything is read from it.
  struct Admission {
    size_t perPeer = 0;            // connections held at once per peer address; 0: no limit
    size_t descriptorReserve = 0;  // descriptors this listener leaves to the rest of the process; 0: none
    // False closes the connection at once.
    std::function<bool(KiteHTTPConnection&)> filter;
  };

  // `reuse` sets SO_REUSEADDR (never SO_REUSEPORT). `timeout` is each connection's idle time-out in
  // seconds. Connections run on strands of `executor`; timers on `clock`.
  KiteHTTPServer(std::string host, uint16_t port, bool reuse, double timeout, HTTPTransferPacer* pacer,
                 Clock& clock = Clock::steady(), Executor executor = sharedPool().get_executor());
  ~KiteHTTPServer();

  // Binds, listens and serves until stop() completes (returns) or the listener fails (throws). Once.
  asio::awaitable<void> run(Handler handler);
  // Returns once listening; throws the start-up error, or operation_aborted when stopped before that.
  asio::awaitable<void> waitUntilListening();
  std::optional<uint16_t> listeningPort() const;
  // Stops listening, closes every connection and waits until every connection task has ended.
  asio::awaitable<void> stop();

  // Before run().
  void setAdmission(Admission admission);

  size_t connectionCount() const;
  const std::string& host() const { return host_; }

 private:
  asio::awaitable<void> acceptLoop(Handler handler);
  void accept(asio::ip::tcp::socket socket, const Handler& handler);
  asio::awaitable<void> serveConnection(uint64_t id, std::shared_ptr<KiteHTTPConnection> conn, Handler handler);
  void removeConnection(uint64_t id);
  void finishStartup(std::exception_ptr error);
  // Whether one more descriptor leaves the reserve untouched; counts the new connection's. Acceptor strand.
  bool descriptorsToSpare();

  const std::string host_;
  const uint16_t port_;
  const bool reuse_;
  const double timeout_;
  HTTPTransferPacer* const pacer_;
  Clock& clock_;
  Executor executor_;
  Strand strand_;  // the acceptor's operations
  asio::ip::tcp::acceptor acceptor_;

  mutable std::mutex mutex_;
  bool started_ = false;
  bool startupDone_ = false;
  std::exception_ptr startupError_;
  std::vector<std::shared_ptr<OnceSlot<std::exception_ptr>>> waiters_;
  bool stopping_ = false;
  std::shared_ptr<OnceSlot<bool>> running_;
  std::shared_ptr<OnceSlot<bool>> acceptDone_;
  std::shared_ptr<OnceSlot<bool>> drained_;
  uint64_t nextId_ = 1;
  std::map<uint64_t, std::shared_ptr<KiteHTTPConnection>> connections_;
  std::map<uint64_t, Task> transfers_;
  std::optional<uint16_t> listeningPort_;

  Admission admission_;
  std::map<std::string, size_t> perPeer_;  // held connections by peer address (under mutex_)
  // The process's descriptors as last counted, plus this listener's connections since (under mutex_).
  size_t descriptorEstimate_ = 0;
  uint64_t descriptorCountedAt_ = 0;
  bool descriptorsCounted_ = false;
  size_t descriptorLimit_ = 0;
};

}  // namespace mk
