#include "http/kite_http_connection.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <cmath>

#include "http/socket_owner.h"
#include "sys/log.h"

namespace mk {

namespace {
constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::string_view kCRLF = "\r\n";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace

// One read scratch area per thread: bytes are copied out before the coroutine suspends again, so idle
// connections hold no receive storage of their own.
char* KiteHTTPConnection::scratch() {
  thread_local char buf[kReceiveSize];
  return buf;
}

KiteHTTPConnection::KiteHTTPConnection(Socket socket, Clock& clock, HTTPTransferPacer* pacer, double timeoutSeconds)
    : socket_(std::move(socket)), clock_(clock), pacer_(pacer), timeout_(timeoutSeconds) {
  std::error_code ec;
  socket_.non_blocking(true, ec);
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  auto remote = socket_.remote_endpoint(ec);
  remoteAddress_ = ec ? "unknown" : remote.address().to_string();
}

Nanos KiteHTTPConnection::idleTimeout() const {
  if (!(timeout_ > 0)) return Nanos(0);
  double ns = timeout_ * 1e9;
  return ns >= 9.0e18 ? Nanos(INT64_MAX / 2) : Nanos(static_cast<int64_t>(std::llround(ns)));
}

// One watchdog coroutine per connection sleeps on the clock until the armed deadline and then cancels the
// connection. Arming only stores a deadline (a later one is picked up when the watchdog wakes); a deadline
// earlier than the watchdog's wake-up wakes it at once. All of it runs on the connection's strand.
struct KiteHTTPConnection::IdleTimer {
  explicit IdleTimer(Clock& c, Socket* s) : clock(c), socket(s) {}
  Clock& clock;
  Socket* socket;  // valid until `stopped`
  bool running = false;
  bool stopped = false;
  bool armed = false;
  uint64_t deadline = 0;
  uint64_t sleepingUntil = 0;
  uint64_t restNs = 0;  // how long a disarmed watchdog sleeps
  asio::cancellation_signal wake;
};

asio::awaitable<void> KiteHTTPConnection::watch(std::shared_ptr<IdleTimer> t) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    // Stopped first: once the connection has closed, its clock may already be gone.
    if (t->stopped) break;
    const uint64_t now = t->clock.nowNs();
    if (t->armed && now >= t->deadline) break;
    const uint64_t until = t->armed ? t->deadline : now + t->restNs;
    t->sleepingUntil = until;
    auto sleep = t->clock.sleep(Nanos(until - now));
    auto token = asio::bind_cancellation_slot(t->wake.slot(), asTuple);
    co_await asio::co_spawn(ex, std::move(sleep), std::move(token));
    // The finished sleep's handler must not stay behind in the slot for a later wake-up.
    t->wake.slot().clear();
  }
  t->running = false;
  if (!t->stopped) {
    std::error_code ec;
    t->socket->close(ec);
  }
}

Nanos KiteHTTPConnection::receiveTimeout() {
  Nanos wait = idleTimeout();
  if (!headDeadlineNs_) return wait;
  const uint64_t now = clock_.nowNs();
  if (now >= *headDeadlineNs_) {
    close();
    throw asio::system_error(asio::error::timed_out);
  }
  const Nanos left(static_cast<int64_t>(*headDeadlineNs_ - now));
  return wait.count() <= 0 || left < wait ? left : wait;
}

void KiteHTTPConnection::arm(Nanos d) {
  if (d.count() <= 0 || !socket_.is_open()) return;
  if (!timer_) timer_ = std::make_shared<IdleTimer>(clock_, &socket_);
  const uint64_t deadline = clock_.nowNs() + static_cast<uint64_t>(d.count());
  timer_->armed = true;
  timer_->deadline = deadline;
  timer_->restNs = std::max<uint64_t>(timer_->restNs, static_cast<uint64_t>(d.count()));
  if (!timer_->running) {
    timer_->running = true;
    asio::co_spawn(socket_.get_executor(), watch(timer_), asio::detached);
  } else if (deadline < timer_->sleepingUntil) {
    timer_->wake.emit(asio::cancellation_type::all);
  }
}

void KiteHTTPConnection::disarm() {
  if (timer_) timer_->armed = false;
}

KiteHTTPConnection::~KiteHTTPConnection() {
  if (timer_) timer_->stopped = true;
}

void KiteHTTPConnection::close() {
  if (timer_ && !timer_->stopped) {
    timer_->stopped = true;
    timer_->armed = false;
    if (timer_->running) timer_->wake.emit(asio::cancellation_type::all);
  }
  std::error_code ec;
  socket_.shutdown(Socket::shutdown_both, ec);
  socket_.close(ec);
}

std::optional<uid_t> KiteHTTPConnection::peerUid() {
  if (!peerLooked_) {
    peerLooked_ = true;
    std::error_code e1, e2;
    auto local = socket_.local_endpoint(e1);
    auto remote = socket_.remote_endpoint(e2);
    if (!e1 && !e2) peerUid_ = tcpPeerOwnerUid(local, remote);
    if (!peerUid_) logLine("HTTP", "the owner of a connection could not be found; it is refused");
  }
  return peerUid_;
}

asio::awaitable<void> KiteHTTPConnection::receive() {
  if (eof_) throw FramingError(400);
  for (;;) {
    std::error_code ec;
    size_t n = socket_.read_some(asio::buffer(scratch(), kReceiveSize), ec);
    if (!ec && n > 0) {
      if (buffered() == 0) {
        buffer_.assign(scratch(), n);
        start_ = 0;
      } else {
        buffer_.append(scratch(), n);
      }
      co_return;
    }
    if (ec == asio::error::eof || (!ec && n == 0)) {
      eof_ = true;
      if (buffered() == 0) throw FramingError(400);
      co_return;
    }
    if (ec != asio::error::would_block && ec != asio::error::try_again) throw asio::system_error(ec);
    // Nothing buffered in the kernel: wait for readability with the idle timer armed.
    arm(receiveTimeout());
    std::tie(ec) = co_await socket_.async_wait(Socket::wait_read, asTuple);
    disarm();
    if (ec) throw asio::system_error(ec);
  }
}

void KiteHTTPConnection::dropFirst(size_t n) {
  start_ += std::min(n, buffered());
  if (buffered() == 0) {
    std::string().swap(buffer_);
    start_ = 0;
  } else if (start_ >= kCompactAfter) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
}

std::string KiteHTTPConnection::take(size_t n) {
  n = std::min(n, buffered());
  std::string out(view().substr(0, n));
  dropFirst(n);
  return out;
}

asio::awaitable<std::string> KiteHTTPConnection::readUntil(std::string_view delimiter, size_t limit,
                                                           int overflowStatus) {
  size_t searchFrom = 0;
  for (;;) {
    std::string_view v = view();
    size_t at = v.find(delimiter, searchFrom);
    if (at != std::string_view::npos) {
      if (at + delimiter.size() > limit) throw FramingError(overflowStatus);
      std::string out(v.substr(0, at));
      dropFirst(at + delimiter.size());
      co_return out;
    }
    if (v.size() >= limit) throw FramingError(overflowStatus);
    searchFrom = v.size() >= delimiter.size() ? v.size() - delimiter.size() + 1 : 0;
    co_await receive();
  }
}

asio::awaitable<std::string> KiteHTTPConnection::readHead() {
  while (buffered() == 0) co_await receive();
  headDeadlineNs_ = clock_.nowNs() + static_cast<uint64_t>(kHeadTimeout.count());
  std::string head;
  try {
    head = co_await readUntil("\r\n\r\n", kHeadLimit, 431);
  } catch (...) {
    headDeadlineNs_.reset();
    throw;
  }
  headDeadlineNs_.reset();
  co_return head;
}

HTTPRequest KiteHTTPConnection::readRequest(std::string_view head) {
  RequestHead parsed = parseRequestHead(head);
  remaining_ = parsed.remaining;
  chunked_ = parsed.chunked;
  chunkRemaining_ = 0;
  bodyComplete_ = !chunked_ && remaining_ == 0;
  bodyFailed_ = false;
  expectContinue_ = parsed.expectContinue;
  HTTPRequest req = std::move(parsed.request);
  req.remoteAddress = remoteAddress_;
  req.connection = this;
  return req;
}

asio::awaitable<std::optional<std::string>> KiteHTTPConnection::readBodyChunk() {
  std::optional<std::string> out;
  try {
    co_await readBodyInto(out);
  } catch (...) {
    bodyFailed_ = true;
    throw;
  }
  co_return out;
}

asio::awaitable<void> KiteHTTPConnection::readBodyInto(std::optional<std::string>& out) {
  if (expectContinue_) {
    expectContinue_ = false;
    co_await send(asio::buffer(kContinue));
  }
  if (bodyComplete_) co_return;
  if (chunked_ && chunkRemaining_ == 0) {
    std::string line = co_await readUntil(kCRLF, kChunkLineLimit, 400);
    chunkRemaining_ = parseChunkSize(line);
    if (chunkRemaining_ == 0) {
      size_t total = 0;
      for (;;) {
        std::string trailer = co_await readUntil(kCRLF, kTrailerLimit, 400);
        total += trailer.size() + 2;
        if (total > kTrailerLimit) throw FramingError(400);
        if (trailer.empty()) break;
      }
      bodyComplete_ = true;
      co_return;
    }
  }
  while (buffered() == 0) co_await receive();
  int64_t want = chunked_ ? chunkRemaining_ : remaining_;
  size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buffered()), want));
  out = take(n);
  if (!chunked_) {
    remaining_ -= static_cast<int64_t>(n);
    bodyComplete_ = remaining_ == 0;
    co_return;
  }
  chunkRemaining_ -= static_cast<int64_t>(n);
  if (chunkRemaining_ == 0) {
    while (buffered() < 2) co_await receive();
    if (view().substr(0, 2) != kCRLF) throw FramingError(400);
    dropFirst(2);
  }
}

bool KiteHTTPConnection::wantsClose(const HTTPRequest& request) {
  const std::string* value = request.header("connection");
  if (!value) return false;
  size_t start = 0;
  while (start <= value->size()) {
    size_t comma = value->find(',', start);
    if (comma == std::string::npos) comma = value->size();
    std::string_view piece = std::string_view(*value).substr(start, comma - start);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    if (piece.size() == 5) {
      std::string l(piece);
      for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (l == "close") return true;
    }
    start = comma + 1;
  }
  return false;
}

}  // namespace mk
