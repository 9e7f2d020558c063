#include "http/kite_http_server.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <unistd.h>

#include "http/file_io.h"
#include "http/kite_http_connection.h"
#include "sys/log.h"
#include "sys/resources.h"

namespace mk {

namespace {
constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);
// How long a count of the process's descriptors stands in for a new one; in between, this listener's own
// connections are added and taken off as they come and go.
constexpr uint64_t kDescriptorRecountNs = 100'000'000;

std::exception_ptr cancelledError() {
  return std::make_exception_ptr(asio::system_error(asio::error::operation_aborted));
}
}  // namespace

KiteHTTPServer::KiteHTTPServer(std::string host, uint16_t port, bool reuse, double timeout, HTTPTransferPacer* pacer,
                               Clock& clock, Executor executor)
    : host_(std::move(host)),
      port_(port),
      reuse_(reuse),
      timeout_(timeout),
      pacer_(pacer),
      clock_(clock),
      executor_(executor),
      strand_(asio::make_strand(executor)),
      acceptor_(strand_) {}

KiteHTTPServer::~KiteHTTPServer() = default;

std::optional<uint16_t> KiteHTTPServer::listeningPort() const {
  std::lock_guard lock(mutex_);
  return listeningPort_;
}

size_t KiteHTTPServer::connectionCount() const {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

void KiteHTTPServer::finishStartup(std::exception_ptr error) {
  std::vector<std::shared_ptr<OnceSlot<std::exception_ptr>>> waiters;
  {
    std::lock_guard lock(mutex_);
    if (startupDone_) return;
    startupDone_ = true;
    startupError_ = error;
    waiters.swap(waiters_);
  }
  for (auto& w : waiters) w->resume(error);
}

asio::awaitable<void> KiteHTTPServer::waitUntilListening() {
  std::shared_ptr<OnceSlot<std::exception_ptr>> slot;
  {
    std::lock_guard lock(mutex_);
    if (startupDone_) {
      if (startupError_) std::rethrow_exception(startupError_);
      co_return;
    }
    slot = OnceSlot<std::exception_ptr>::make();
    waiters_.push_back(slot);
  }
  std::exception_ptr error = co_await slot->wait();
  if (error) std::rethrow_exception(error);
}

asio::awaitable<void> KiteHTTPServer::run(Handler handler) {
  auto self = shared_from_this();
  {
    std::lock_guard lock(mutex_);
    if (started_ || stopping_) throw asio::system_error(asio::error::operation_aborted);
    started_ = true;
    running_ = OnceSlot<bool>::make();
    acceptDone_ = OnceSlot<bool>::make();
  }
  try {
    // Bind on the acceptor's strand: stop() closes it there.
    auto bindAcceptor = [this]() -> asio::awaitable<void> {
      auto endpoint = asio::ip::tcp::endpoint(asio::ip::make_address(host_), port_);
      acceptor_.open(endpoint.protocol());
      acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(reuse_));
      acceptor_.bind(endpoint);
      acceptor_.listen(asio::socket_base::max_listen_connections);
      co_return;
    };
    co_await asio::co_spawn(strand_, bindAcceptor, asio::use_awaitable);
  } catch (...) {
    auto error = std::current_exception();
    finishStartup(error);
    acceptDone_->resume(true);
    std::rethrow_exception(error);
  }
  {
    std::lock_guard lock(mutex_);
    std::error_code ec;
    auto local = acceptor_.local_endpoint(ec);
    if (!ec) listeningPort_ = local.port();
  }
  finishStartup(nullptr);

  std::exception_ptr failure;
  try {
    auto accepting = acceptLoop(std::move(handler));
    co_await asio::co_spawn(strand_, std::move(accepting), asio::use_awaitable);
  } catch (...) {
    failure = std::current_exception();
  }
  acceptDone_->resume(true);
  bool stopping;
  {
    std::lock_guard lock(mutex_);
    stopping = stopping_;
    if (!stopping) listeningPort_.reset();
  }
  if (!stopping) {
    if (!failure) failure = cancelledError();
    std::rethrow_exception(failure);
  }
  co_await running_->wait();
}

asio::awaitable<void> KiteHTTPServer::acceptLoop(Handler handler) {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) co_return;
    }
    auto connStrand = asio::make_strand(executor_);
    auto [ec, socket] = co_await acceptor_.async_accept(connStrand, asTuple);
    if (ec) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_) co_return;
      }
      if (isTransientAcceptError(ec)) {
        logLine("HTTP", "accept failed for now: " + ec.message());
        co_await clock_.sleep(kAcceptBackoff);
        continue;
      }
      throw asio::system_error(ec);
    }
    accept(std::move(socket), handler);
  }
}

void KiteHTTPServer::setAdmission(Admission admission) {
  std::lock_guard lock(mutex_);
  admission_ = std::move(admission);
}

bool KiteHTTPServer::descriptorsToSpare() {
  const uint64_t now = clock_.nowNs();
  if (!descriptorsCounted_ || now - descriptorCountedAt_ >= kDescriptorRecountNs) {
    descriptorsCounted_ = true;
    descriptorCountedAt_ = now;
    descriptorLimit_ = openFileLimit();
    // Uncountable: nothing to go by, so nothing is refused for it.
    auto count = openDescriptorCount();
    descriptorEstimate_ = count ? *count : 0;
  } else {
    ++descriptorEstimate_;
  }
  if (descriptorLimit_ == SIZE_MAX || descriptorEstimate_ + admission_.descriptorReserve <= descriptorLimit_)
    return true;
  --descriptorEstimate_;
  return false;
}

void KiteHTTPServer::accept(asio::ip::tcp::socket socket, const Handler& handler) {
  auto conn = std::make_shared<KiteHTTPConnection>(std::move(socket), clock_, pacer_, timeout_);
  // Refusals close the connection before anything is read from it.
  std::function<bool(KiteHTTPConnection&)> filter;
  bool admitted;
  {
    std::lock_guard lock(mutex_);
    auto held = perPeer_.find(conn->remoteAddress());
    admitted = !stopping_ &&
               !(admission_.perPeer && held != perPeer_.end() && held->second >= admission_.perPeer) &&
               !(admission_.descriptorReserve && !descriptorsToSpare());
    filter = admission_.filter;
  }
  if (admitted && filter && !filter(*conn)) {
    admitted = false;
    std::lock_guard lock(mutex_);
    if (admission_.descriptorReserve && descriptorEstimate_ > 0) --descriptorEstimate_;
  }
  if (!admitted) {
    conn->close();
    return;
  }
  uint64_t id;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      conn->close();
      return;
    }
    id = nextId_++;
    connections_[id] = conn;
    ++perPeer_[conn->remoteAddress()];
  }
  auto ex = conn->socket().get_executor();
  Task task = spawnTask(ex, serveConnection(id, conn, handler), "HTTP");
  std::lock_guard lock(mutex_);
  if (connections_.count(id)) transfers_[id] = task;
}

asio::awaitable<void> KiteHTTPServer::serveConnection(uint64_t id, std::shared_ptr<KiteHTTPConnection> conn,
                                                      Handler handler) {
  auto self = shared_from_this();
  struct Cleanup {
    KiteHTTPServer* server;
    uint64_t id;
    KiteHTTPConnection* conn;
    ~Cleanup() {
      conn->close();
      server->removeConnection(id);
    }
  } cleanup{this, id, conn.get()};

  for (;;) {
    HTTPRequest request;
    int refusal = 0;
    try {
      std::string head = co_await conn->readHead();
      request = conn->readRequest(head);
    } catch (const FramingError& e) {
      refusal = e.status();
    } catch (const std::exception&) {
      refusal = 400;
    }
    if (refusal) {
      // A peer that just closed between requests gets no reply; neither does one whose connection is gone.
      if ((conn->buffered() == 0 && conn->eof()) || !conn->isOpen()) co_return;
      HostResponse reply = errorResponse("Invalid HTTP request.", refusal);
      try {
        co_await conn->write(reply, false, true);
      } catch (const std::exception&) {
      }
      co_return;
    }

    HostResponse response;
    bool handlerFailed = false;
    try {
      response = co_await handler(request);
    } catch (const asio::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      handlerFailed = true;
    } catch (const std::exception&) {
      handlerFailed = true;
    }
    if (handlerFailed) response = errorResponse("Internal error.", 500);

    const bool close = handlerFailed || !conn->bodyComplete() || conn->bodyFailed() ||
                       KiteHTTPConnection::wantsClose(request);
    const bool headOnly = request.method == "HEAD";
    bool written = true;
    try {
      co_await conn->write(response, headOnly, close);
    } catch (const std::exception&) {
      written = false;
    }
    if (response.file) {
      int fd = response.file->release();
      if (fd >= 0) {
        try {
          auto closeFile = [fd] { ::close(fd); };
          co_await runOnFileIO(closeFile);
        } catch (const std::exception&) {
        }
      }
    }
    if (close) {
      if (written && !conn->bodyComplete()) co_await conn->lingerClose();
      co_return;
    }
    if (!written) co_return;
  }
}

void KiteHTTPServer::removeConnection(uint64_t id) {
  std::shared_ptr<OnceSlot<bool>> drained;
  {
    std::lock_guard lock(mutex_);
    auto it = connections_.find(id);
    if (it != connections_.end()) {
      auto held = perPeer_.find(it->second->remoteAddress());
      if (held != perPeer_.end() && --held->second == 0) perPeer_.erase(held);
      if (admission_.descriptorReserve && descriptorEstimate_ > 0) --descriptorEstimate_;
      connections_.erase(it);
    }
    transfers_.erase(id);
    if (connections_.empty() && drained_) drained = std::move(drained_);
  }
  if (drained) drained->resume(true);
}

asio::awaitable<void> KiteHTTPServer::stop() {
  auto self = shared_from_this();
  std::shared_ptr<OnceSlot<bool>> acceptDone;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    acceptDone = acceptDone_;
  }
  auto closeAcceptor = [this]() -> asio::awaitable<void> {
    std::error_code ec;
    acceptor_.close(ec);
    co_return;
  };
  co_await asio::co_spawn(strand_, closeAcceptor, asio::use_awaitable);
  if (acceptDone) co_await acceptDone->wait();

  std::map<uint64_t, std::shared_ptr<KiteHTTPConnection>> connections;
  std::map<uint64_t, Task> transfers;
  std::shared_ptr<OnceSlot<bool>> drained;
  {
    std::lock_guard lock(mutex_);
    connections = connections_;
    transfers = transfers_;
    if (!connections_.empty()) drained_ = drained = OnceSlot<bool>::make();
    listeningPort_.reset();
  }
  for (auto& entry : connections) {
    auto conn = entry.second;
    asio::post(conn->socket().get_executor(), [conn] { conn->close(); });
  }
  for (auto& entry : transfers) entry.second.cancel();
  if (drained) co_await drained->wait();

  finishStartup(cancelledError());
  std::shared_ptr<OnceSlot<bool>> running;
  {
    std::lock_guard lock(mutex_);
    running = running_;
  }
  if (running) running->resume(true);
}

}  // namespace mk
