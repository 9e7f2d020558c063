/*
 * Forwards input messages to the daemon as JSON lines over a UNIX stream socket that is opened
 * when the first message needs it. forward() builds a line and tries to send it at once; what the
 * socket does not take waits in a queue that the coroutine drain() empties on the executor. lock_
 * guards the socket, the queue and the per-session pointer state, and methods ending in "Locked"
 * expect it to be held. Each disconnect raises generation_, by which a coroutine of an earlier
 * connection notices that it must stop. Fallbacks of dropped messages are collected under the lock
 * and run after it is released.
 */
#include "platform/privileged_input_client.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "sys/json_readers.h"
#include "sys/timeout.h"

namespace mk {
namespace {

// The numbering of the browser's MouseEvent: button 1 (middle) is bit 4 and button 2 (right) is
// bit 2, so the bits do not follow the index. An unknown button gives 0 and leaves a mask
// unchanged.
int buttonBit(uint8_t button) {
  switch (button) {
    case 0: return 1;
    case 1: return 4;
    case 2: return 2;
    case 3: return 8;
    case 4: return 16;
    default: return 0;
  }
}

// The JSON dump adds the quotes and escapes, so a newline in a session ID cannot end the command
// line early.
std::string quoted(const std::string& s) { return nlohmann::json(s).dump(); }

}  // namespace

std::shared_ptr<PrivilegedInputClient> PrivilegedInputClient::create(Executor executor, Clock& clock,
                                                                     std::string socketPath) {
  // The client has to be owned by a shared_ptr, because startWriterLocked() and drain() call
  // shared_from_this().
  return std::shared_ptr<PrivilegedInputClient>(
      new PrivilegedInputClient(std::move(executor), clock, std::move(socketPath)));
}

std::shared_ptr<PrivilegedInputClient> PrivilegedInputClient::shared() {
  // The pointer is never deleted, so the shared client is not destroyed during static destruction
  // at exit.
  static auto* client = new std::shared_ptr<PrivilegedInputClient>(create(MainActor::executor(), Clock::steady()));
  return *client;
}

PrivilegedInputClient::PrivilegedInputClient(Executor executor, Clock& clock, std::string socketPath)
    : executor_(std::move(executor)), clock_(clock), path_(std::move(socketPath)) {}

PrivilegedInputClient::~PrivilegedInputClient() {
  // drain() holds a shared_ptr to the client while it runs, so no write is under way here.
  std::lock_guard lock(lock_);
  if (socket_) {
    std::error_code ec;
    socket_->close(ec);
  }
}

// Nothing here watches for the peer closing, so a daemon that has gone away shows only when a
// later send or wait fails.
bool PrivilegedInputClient::connected() const {
  std::lock_guard lock(lock_);
  return fd_ >= 0;
}

std::optional<PrivilegedInputClient::LegacySessionState> PrivilegedInputClient::sessionState(
    const std::string& sessionID) const {
  std::lock_guard lock(lock_);
  auto it = sessionStates_.find(sessionID);
  if (it == sessionStates_.end()) return std::nullopt;
  return it->second;
}

bool PrivilegedInputClient::connectLocked() {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path that does not fit is refused rather than cut short (a shortened path names another socket).
  if (path_.empty() || path_.size() >= sizeof(addr.sun_path)) return false;
  // The size check leaves at least one byte of the zeroed array free, which ends the path.
  std::memcpy(addr.sun_path, path_.data(), path_.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A UNIX-domain connect completes at once or fails (a full backlog gives EAGAIN), so it never waits.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return false;
  }
  std::error_code ec;
  auto socket = std::make_unique<asio::local::stream_protocol::socket>(executor_);
  // Once assign() succeeds the socket object owns the descriptor, and fd_ is only a copy for
  // ::send. Until then a failure has to close it by hand.
  socket->assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return false;
  }
  socket->non_blocking(true, ec);
  socket_ = std::move(socket);
  fd_ = fd;
  return true;
}

// Hands the waiting fallbacks back in queue order instead of running them, since lock_ is held
// here; the caller runs them after releasing it.
PrivilegedInputClient::Fallbacks PrivilegedInputClient::disconnectLocked() {
  Fallbacks fallbacks;
  if (socket_) {
    std::error_code ec;
    socket_->close(ec);
    socket_.reset();
  }
  fd_ = -1;
  // The old drain() sees the new number and ends without touching shared state. Clearing writing_
  // at once lets the next connection start its own writer before the old one has wound down.
  ++generation_;
  writing_ = false;
  for (auto& p : queue_)
    if (p.fallback) fallbacks.push_back(std::move(p.fallback));
  queue_.clear();
  sessionStates_.clear();
  return fallbacks;
}

// p.written survives between calls, so a line resumes where it stopped: if 120 of 300 bytes were
// taken, the next call sends the 180 from byte 120 on. Partial is also the answer when the socket
// took nothing at all.
PrivilegedInputClient::SendOutcome PrivilegedInputClient::sendLocked(Pending& p) {
  while (p.written < p.line.size()) {
    // One send of the rest; MSG_NOSIGNAL turns a closed peer into EPIPE instead of a signal.
    ssize_t n = ::send(fd_, p.line.data() + p.written, p.line.size() - p.written, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      p.written += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return SendOutcome::Partial;
    return SendOutcome::Error;
  }
  return SendOutcome::Complete;
}

// Queued means the fallback may still run later, if the connection is dropped first. With Failed
// the fallback is discarded unrun and the caller has to act on the result; `failed` tells it to
// disconnect.
PrivilegedInputClient::ForwardResult PrivilegedInputClient::writeOrQueueLocked(std::string line,
                                                                               std::function<void()> fallback,
                                                                               bool& failed) {
  failed = false;
  // The time-out counts from here, so time spent waiting behind other lines is included.
  Pending p{std::move(line), 0, clock_.nowNs() + static_cast<uint64_t>(Nanos(kSendTimeout).count()),
            std::move(fallback)};
  // With lines waiting, a direct send would overtake them, or land in the middle of a line that is
  // partly written.
  if (!queue_.empty()) {
    queue_.push_back(std::move(p));
    startWriterLocked();
    return ForwardResult::Queued;
  }
  switch (sendLocked(p)) {
    case SendOutcome::Complete:
      return ForwardResult::Sent;
    case SendOutcome::Partial:
      queue_.push_back(std::move(p));
      startWriterLocked();
      return ForwardResult::Queued;
    case SendOutcome::Error:
      break;
  }
  // Nothing went out with an error, or part of the line did; either way this connection is finished.
  failed = true;
  return ForwardResult::Failed;
}

void PrivilegedInputClient::startWriterLocked() {
  // At most one drain() serves a connection; it picks up lines queued later by itself.
  if (writing_) return;
  writing_ = true;
  asio::co_spawn(executor_, [self = shared_from_this(), g = generation_]() { return self->drain(g); },
                 asio::detached);
}

asio::awaitable<void> PrivilegedInputClient::waitWritable(uint64_t generation) {
  asio::local::stream_protocol::socket* socket;
  {
    // The lock covers only the lookup of the socket. It must not be held across the co_await, or
    // senders would block for as long as the daemon does not read.
    std::lock_guard lock(lock_);
    if (generation != generation_ || !socket_) co_return;
    socket = socket_.get();
  }
  // Errors (a closed socket among them) end the wait; the next send tells what happened.
  co_await socket->async_wait(asio::socket_base::wait_write, asio::experimental::as_tuple(asio::use_awaitable));
}

// Each round waits until the socket is writable or the front line's deadline passes, then sends as
// many lines as fit. It ends when the queue is empty, the connection has changed or a failure has
// closed it.
asio::awaitable<void> PrivilegedInputClient::drain(uint64_t generation) {
  auto self = shared_from_this();
  for (;;) {
    uint64_t deadline;
    {
      std::lock_guard lock(lock_);
      if (generation != generation_) co_return;
      if (queue_.empty()) {
        // Cleared under the same lock that found the queue empty: a message pushed afterwards
        // starts a new writer and is not left lying.
        writing_ = false;
        co_return;
      }
      deadline = queue_.front().deadlineNs;
    }
    uint64_t now = clock_.nowNs();
    bool ready = false;
    // A deadline already past counts as a failure without waiting; the test also keeps the
    // unsigned subtraction from wrapping.
    if (now < deadline) {
      auto writable = waitWritable(generation);
      ready = co_await withTimeout(clock_, Nanos(deadline - now), std::move(writable));
    }

    Fallbacks fallbacks;
    bool failed = !ready;
    {
      std::lock_guard lock(lock_);
      // The lock was free during the wait, so the connection may have been replaced meanwhile and
      // the queue may belong to another writer.
      if (generation != generation_) co_return;
      while (!failed && !queue_.empty()) {
        auto outcome = sendLocked(queue_.front());
        if (outcome == SendOutcome::Complete) {
          queue_.pop_front();
        } else if (outcome == SendOutcome::Partial) {
          // A daemon that takes a few bytes now and then does not extend the deadline: the line
          // must be out completely by then.
          if (clock_.nowNs() >= queue_.front().deadlineNs) failed = true;
          break;
        } else {
          failed = true;
        }
      }
      // A line that missed its time-out, or a broken socket: the daemon gets no more of this connection and
      // the app posts every waiting message itself, in order.
      if (failed) fallbacks = disconnectLocked();
    }
    for (auto& f : fallbacks) f();
    if (failed) co_return;
  }
}

std::string PrivilegedInputClient::buildBinaryLine(const std::string& sessionID, uint32_t display,
                                                   InputBytes bytes, const ForwardContext& context,
                                                   LegacySessionState& state) {
  double uptime = static_cast<double>(clock_.nowNs()) / 1e9;
  // Changes only the `state` passed in; the caller decides whether to keep it. When the bytes do
  // not decode there is no translation, and the line carries just the raw message.
  auto translation = legacyMessage(bytes, state, context.bounds, uptime, context.cursor);
  return binaryCommandLine(sessionID, display, bytes, translation);
}

PrivilegedInputClient::ForwardResult PrivilegedInputClient::forward(const std::string& sessionID,
                                                                    uint32_t display, InputBytes bytes,
                                                                    const ForwardContext& context) {
  // The first byte decides the format: "{" means JSON, anything else is handled as a binary
  // message.
  const bool isJson = !bytes.empty() && bytes[0] == '{';
  std::string jsonLine;
  if (isJson) {
    // Done before taking the lock. Text that is no usable JSON object fails here without opening
    // or closing a connection.
    auto line = jsonCommandLine(sessionID, display, bytes);
    if (!line) return ForwardResult::Failed;
    jsonLine = std::move(*line);
  }

  Fallbacks fallbacks;
  ForwardResult result = ForwardResult::Failed;
  {
    std::lock_guard lock(lock_);
    // The first attempt may hit a connection whose daemon has since gone; the second then starts
    // on a fresh one. If connecting itself fails there is no retry.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0 && !connectLocked()) break;
      std::string line = jsonLine;
      // Worked on as a copy and built anew for each attempt, because a disconnect clears
      // sessionStates_.
      LegacySessionState state;
      if (!isJson) {
        auto it = sessionStates_.find(sessionID);
        if (it != sessionStates_.end()) state = it->second;
        line = buildBinaryLine(sessionID, display, bytes, context, state);
      }
      bool failed = false;
      result = writeOrQueueLocked(std::move(line), context.fallback, failed);
      if (!failed) {
        // Stored only once the line is sent or queued. Otherwise a press whose write failed would
        // be counted, and the retry would report a double click.
        if (!isJson) sessionStates_[sessionID] = state;
        break;
      }
      // A failed write closes the connection (forgetting every session's state); one retry on a new one.
      auto dropped = disconnectLocked();
      fallbacks.insert(fallbacks.end(), dropped.begin(), dropped.end());
      result = ForwardResult::Failed;
    }
  }
  for (auto& f : fallbacks) f();
  return result;
}

void PrivilegedInputClient::releaseSession(const std::string& sessionID) {
  Fallbacks fallbacks;
  {
    std::lock_guard lock(lock_);
    // The state is dropped even without a connection, so a later message under the same ID starts
    // with no held buttons.
    sessionStates_.erase(sessionID);
    if (fd_ < 0) return;  // no connection is opened for a release
    bool failed = false;
    // A release has no fallback, and unlike forward() a failed write is not tried again.
    writeOrQueueLocked(releaseCommandLine(sessionID), nullptr, failed);
    if (failed) fallbacks = disconnectLocked();
  }
  for (auto& f : fallbacks) f();
}

// Translates a binary message into the JSON form, filling in from `s` what the message lacks: the
// buttons held, the click count and, for a wheel, the last position. Gives nothing when the bytes
// do not decode, and `s` is then unchanged.
std::optional<std::string> PrivilegedInputClient::legacyMessage(
    InputBytes bytes, LegacySessionState& s, InputRect bounds, double uptime,
    const std::function<std::optional<InputPoint>()>& cursor) {
  auto msg = BinaryInputMessage::decode(bytes);
  if (!msg) return std::nullopt;
  // Written as negations so that a NaN size is replaced too; a test for <= 0 would let it through.
  if (!(bounds.width > 0) || !(bounds.height > 0)) bounds = InputRect{0, 0, 1920, 1080};
  using OJ = nlohmann::ordered_json;
  OJ out;
  if (auto* m = std::get_if<BinaryInputMessage::Move>(&msg->value)) {
    // Maps 0..65535 to 0..1 with both ends included, so 65535 gives exactly 1.0.
    double nx = m->x / 65535.0, ny = m->y / 65535.0;
    out = OJ{{"type", "pointer"}, {"action", "move"}, {"x", nx}, {"y", ny}, {"buttons", s.heldButtons},
             {"seq", m->seq}, {"modifiers", m->modifiers}};
    s.lastX = nx;
    s.lastY = ny;
    s.noPosition = false;
  } else if (auto* b = std::get_if<BinaryInputMessage::Button>(&msg->value)) {
    double nx = b->x / 65535.0, ny = b->y / 65535.0;
    s.lastX = nx;
    s.lastY = ny;
    s.noPosition = false;
    if (b->pressed) {
      // The distance is measured in units of `bounds`: at a width of 1920 a shift of 0.002 is 3.84
      // and still a repeat, while 0.003 is 5.76 and starts a new click.
      double ddx = (nx - s.lastClickX) * bounds.width, ddy = (ny - s.lastClickY) * bounds.height;
      bool repeat = s.lastClickButton == b->button && uptime - s.lastClickTime < 0.5 &&
                    std::hypot(ddx, ddy) < 5.0;
      // The count stops at 3, so a fourth quick click reports 3 again.
      s.clickCount = repeat ? std::min(s.clickCount + 1, 3) : 1;
      s.lastClickButton = b->button;
      s.lastClickTime = uptime;
      s.lastClickX = nx;
      s.lastClickY = ny;
      s.heldButtons |= buttonBit(b->button);
    } else {
      // clickCount is left alone, so the "up" reports the same count as the "down" before it.
      s.heldButtons &= ~buttonBit(b->button);
    }
    out = OJ{{"type", "pointer"}, {"action", b->pressed ? "down" : "up"}, {"button", b->button},
             {"clickCount", s.clickCount}, {"x", nx}, {"y", ny}, {"seq", b->seq}, {"modifiers", b->modifiers}};
  } else if (auto* w = std::get_if<BinaryInputMessage::Wheel>(&msg->value)) {
    double x, y;
    if (w->hasPosition) {
      x = w->x / 65535.0;
      y = w->y / 65535.0;
      s.lastX = x;
      s.lastY = y;
      s.noPosition = false;
    } else if (s.noPosition) {
      // Asked only while the session has sent no position. noPosition stays set, so the next wheel
      // without a position asks for the cursor again.
      auto c = cursor ? cursor() : std::nullopt;
      if (c) {
        // On a display starting at x = 1920 and 1920 wide, a cursor at 2400 gives 480 / 1920 =
        // 0.25. A cursor on another display is clamped to the nearest edge.
        x = std::clamp((c->x - bounds.x) / bounds.width, 0.0, 1.0);
        y = std::clamp((c->y - bounds.y) / bounds.height, 0.0, 1.0);
        // std::clamp passes NaN through, because its comparisons are both false.
        if (std::isnan(x)) x = 0;
        if (std::isnan(y)) y = 0;
      } else {
        x = y = 0.5;
      }
    } else {
      x = s.lastX;
      y = s.lastY;
    }
    // Deltas that are not in pixels are scaled by 10, so a dy of 3 goes out as 30.
    double f = w->pixelUnits ? 1.0 : 10.0;
    out = OJ{{"type", "wheel"}, {"x", x}, {"y", y}, {"dx", f * w->dx}, {"dy", f * w->dy},
             {"modifiers", w->modifiers}};
  } else if (auto* k = std::get_if<BinaryInputMessage::Key>(&msg->value)) {
    out = OJ{{"type", "key"}, {"action", k->pressed ? "down" : "up"}, {"code", k->code}, {"repeat", k->repeat},
             {"modifiers", k->modifiers}};
  }
  return out.dump();
}

std::optional<std::string> PrivilegedInputClient::jsonCommandLine(const std::string& sessionID, uint32_t display,
                                                                  InputBytes message) {
  // The browser wrote it: as deep as a request body may be, no deeper (each level costs the parser memory).
  const std::string_view text(reinterpret_cast<const char*>(message.data()), message.size());
  if (nestsDeeperThan(text, kRequestBodyDepth)) return std::nullopt;
  // The text is parsed and written out again rather than copied, which removes line breaks between
  // tokens that would split the command; the ordered type keeps the sender's key order. Invalid
  // text gives a discarded value instead of an exception.
  auto parsed = nlohmann::ordered_json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  std::string payload;
  try {
    payload = parsed.dump();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return "{\"session\":" + quoted(sessionID) + ",\"display\":" + std::to_string(display) +
         ",\"payload\":" + payload + "}\n";
}

std::string PrivilegedInputClient::binaryCommandLine(const std::string& sessionID, uint32_t display,
                                                     InputBytes message,
                                                     const std::optional<std::string>& translation) {
  // The raw bytes are sent in each case, with the translation as an addition under "payload".
  // Base64 needs no JSON escaping, so it is inserted as it is.
  std::string line = "{\"session\":" + quoted(sessionID) + ",\"display\":" + std::to_string(display) +
                     ",\"payloadB64\":\"" + base64(message) + "\"";
  if (translation) line += ",\"payload\":" + *translation;
  line += "}\n";
  return line;
}

std::string PrivilegedInputClient::releaseCommandLine(const std::string& sessionID) {
  return "{\"session\":" + quoted(sessionID) + ",\"action\":\"release\"}\n";
}

std::string PrivilegedInputClient::base64(InputBytes bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Adding to i rather than subtracting from size() keeps inputs shorter than three bytes from
  // wrapping the unsigned size.
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    // One byte fills two characters, the second padded with four zero bits: 0x4D gives 19 and 16,
    // "TQ==".
    uint32_t v = bytes[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    // Two bytes fill three characters, the last padded with two zero bits: 0x4D 0x61 gives 19, 22
    // and 4, "TWE=".
    uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace mk
