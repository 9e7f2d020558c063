#include "platform/input_daemon.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/privileged_daemon_service.h"
#include "platform/x11_display_bounds.h"
#include "sys/clock.h"
#include "sys/json_readers.h"
#include "sys/log.h"
#include "sys/power.h"
#include "sys/signature.h"
#include "sys/socket_peer.h"
#include "sys/x11/x11_input_sink.h"

namespace mk {
namespace {

constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr const char* kArea = "daemon";
constexpr uint64_t kActivityInterval = 250'000'000;  // ns

void log(const std::string& message) { logLine(kArea, message); }

// The display of a command: an unsigned 32-bit number, range-checked before conversion.
std::optional<uint32_t> displayNumber(const nlohmann::json& v) {
  constexpr auto kMax = std::numeric_limits<uint32_t>::max();
  if (v.is_number_unsigned()) {
    auto n = v.get<uint64_t>();
    if (n <= kMax) return static_cast<uint32_t>(n);
  } else if (v.is_number_integer()) {
    auto n = v.get<int64_t>();
    if (n >= 0 && static_cast<uint64_t>(n) <= kMax) return static_cast<uint32_t>(n);
  } else if (v.is_number_float()) {
    double d = v.get<double>();
    if (d >= 0 && d <= kMax && std::floor(d) == d) return static_cast<uint32_t>(d);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> ownExecutable() {
  if (auto self = processExecutable(::getpid())) return self->path;
  return std::nullopt;
}

}  // namespace

bool trustedExecutableFile(const struct stat& file) {
  return S_ISREG(file.st_mode) && file.st_uid == 0 && (file.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::vector<uid_t> defaultDaemonUsers() {
  std::vector<uid_t> users{0};
  const char* text = std::getenv(PrivilegedDaemonService::kUserVariable);
  if (!text || !*text || std::strlen(text) > 10) return users;
  uint64_t uid = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return users;
    uid = uid * 10 + static_cast<uint64_t>(*p - '0');
  }
  // (uid_t)-1 is "no user" to the kernel's calls.
  if (uid < std::numeric_limits<uid_t>::max()) users.push_back(static_cast<uid_t>(uid));
  return users;
}

bool daemonClientAllowed(int fd, const DaemonClientRule& rule) {
  auto peer = socketPeer(fd);
  if (!peer) return false;
  const auto users = rule.users.empty() ? defaultDaemonUsers() : rule.users;
  if (std::find(users.begin(), users.end(), peer->uid) == users.end()) return false;

  std::filesystem::path expected = rule.executable;
  if (expected.empty()) {
    auto self = ownExecutable();
    if (!self) return false;
    expected = *self;
  }
  struct stat want {};
  if (::stat(expected.c_str(), &want) != 0) return false;
  if (!(rule.trustedFile ? rule.trustedFile(want) : trustedExecutableFile(want))) return false;

  auto exe = processExecutable(peer->pid);
  if (!exe) return false;
  // The same path and the very file: a replaced executable at that path shows another inode.
  return exe->path == expected && exe->file.st_dev == want.st_dev && exe->file.st_ino == want.st_ino;
}

struct InputDaemon::Connection {
  explicit Connection(asio::local::stream_protocol::socket s) : socket(std::move(s)) {}
  asio::local::stream_protocol::socket socket;
  std::string pending;
  std::map<std::string, std::shared_ptr<PlatformInputSession>> sessions;
  bool toldSessionCap = false;
};

InputDaemon::InputDaemon(asio::io_context& context, Options options) : context_(context), options_(std::move(options)) {
  if (options_.clients.executable.empty()) {
    // Taken once: after the installed executable has been replaced, clients run the new file at this path.
    if (auto self = ownExecutable()) options_.clients.executable = *self;
  } else {
    std::error_code ec;
    auto canonical = std::filesystem::weakly_canonical(options_.clients.executable, ec);
    if (!ec) options_.clients.executable = canonical;
  }
}

InputDaemon::~InputDaemon() {
  for (const auto& c : connections_) releaseAllDaemonSessions(*c);
}

int InputDaemon::listen() {
  const std::filesystem::path path = options_.socketPath;
  const auto folder = path.parent_path();
  if (!folder.empty()) {
    ::mkdir(folder.c_str(), 0755);
    // A shared sticky folder such as /tmp keeps its own mode.
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && !(st.st_mode & S_ISVTX)) {
      ::chmod(folder.c_str(), 0755);
    }
  }
  ::unlink(path.c_str());

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    log("socket() failed (" + std::to_string(errno) + ")");
    return 1;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  int err = 0;
  // A path that does not fit is refused rather than cut short (which would bind another path).
  if (options_.socketPath.size() >= sizeof(addr.sun_path)) {
    err = ENAMETOOLONG;
  } else {
    std::memcpy(addr.sun_path, options_.socketPath.c_str(), options_.socketPath.size() + 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 4) != 0) err = errno;
  }
  if (err) {
    log("bind/listen failed (" + std::to_string(err) + ")");
    ::close(fd);
    return 1;
  }
  // Any local process may connect; the client check decides who is served.
  ::chmod(path.c_str(), 0666);
  log("listening on " + options_.socketPath);

  acceptor_ = std::make_unique<asio::local::stream_protocol::acceptor>(context_);
  asio::error_code ec;
  acceptor_->assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    log("bind/listen failed (" + std::to_string(ec.value()) + ")");
    ::close(fd);
    acceptor_.reset();
    return 1;
  }
  asio::co_spawn(context_, acceptDaemonClients(), asio::detached);
  return 0;
}

void InputDaemon::stop() {
  stopped_ = true;
  if (acceptor_) {
    asio::error_code ec;
    acceptor_->close(ec);
  }
  for (const auto& c : connections_) {
    asio::error_code ec;
    c->socket.cancel(ec);
  }
}

std::vector<std::string> InputDaemon::sessionKeys() const {
  std::vector<std::string> keys;
  for (const auto& c : connections_) {
    for (const auto& [key, session] : c->sessions) keys.push_back(key);
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

asio::awaitable<void> InputDaemon::acceptDaemonClients() {
  while (!stopped_) {
    auto [ec, socket] = co_await acceptor_->async_accept(asTuple);
    if (stopped_ || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
    if (ec) {
      if (ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory) {
        // Out of descriptors or memory: wait a little instead of spinning on the same failure.
        asio::steady_timer backoff(context_, std::chrono::milliseconds(100));
        co_await backoff.async_wait(asTuple);
      }
      continue;
    }
    if (!daemonClientAllowed(socket.native_handle(), options_.clients)) {
      asio::error_code ignored;
      socket.close(ignored);
      continue;
    }
    auto connection = std::make_shared<Connection>(std::move(socket));
    connections_.insert(connection);
    asio::co_spawn(context_, serveDaemonClient(connection), asio::detached);
  }
}

asio::awaitable<void> InputDaemon::serveDaemonClient(std::shared_ptr<Connection> c) {
  std::array<char, kReadSize> buffer;
  while (!stopped_) {
    auto [ec, n] = co_await c->socket.async_read_some(asio::buffer(buffer), asTuple);
    if (ec || n == 0 || stopped_) break;
    if (c->pending.size() + n > kMaxLineBuffer) {
      log("client exceeded max line buffer (" + std::to_string(kMaxLineBuffer) + " bytes)");
      break;
    }
    c->pending.append(buffer.data(), n);
    size_t start = 0;
    for (size_t end; (end = c->pending.find('\n', start)) != std::string::npos; start = end + 1) {
      if (end > start) handleLine(*c, c->pending.substr(start, end - start));
    }
    c->pending.erase(0, start);
  }
  releaseAllDaemonSessions(*c);
  asio::error_code ignored;
  c->socket.close(ignored);
  connections_.erase(c);
}

void InputDaemon::handleLine(Connection& c, const std::string& line) {
  // The payload is a browser's message, as deep as a request body may be, inside one wrapper object.
  auto command = parseJSONWithin(line, kRequestBodyDepth + 1);
  if (command.is_discarded() || !command.is_object()) return;
  std::string session;
  if (auto s = command.find("session"); s != command.end() && s->is_string()) session = s->get<std::string>();
  if (auto a = command.find("action"); a != command.end() && a->is_string() && *a == "release" && !session.empty()) {
    releaseDaemonSession(c, session);
    return;
  }
  auto d = command.find("display");
  if (d == command.end()) return;
  auto display = displayNumber(*d);
  if (!display) return;

  std::vector<uint8_t> payload;
  std::optional<std::string> decoded;
  if (auto b = command.find("payloadB64"); b != command.end() && b->is_string()) {
    decoded = decodeBase64(b->get_ref<const std::string&>());
  }
  if (decoded) {
    payload.assign(decoded->begin(), decoded->end());
  } else {
    auto p = command.find("payload");
    if (p == command.end() || !p->is_object()) return;
    std::string text;
    try {
      text = p->dump();
    } catch (const nlohmann::json::exception&) {
      return;  // text that is not UTF-8
    }
    payload.assign(text.begin(), text.end());
  }
  const std::string key = session.empty() ? "display-" + std::to_string(*display) : session;
  applyDaemonCommand(c, key, *display, payload);
}

void InputDaemon::applyDaemonCommand(Connection& c, const std::string& key, uint32_t display,
                                     const std::vector<uint8_t>& payload) {
  declareUserActivity();
  auto it = c.sessions.find(key);
  if (it == c.sessions.end()) {
    if (c.sessions.size() >= kMaxSessionsPerConnection) {
      if (!std::exchange(c.toldSessionCap, true)) {
        log("client exceeded max sessions (" + std::to_string(kMaxSessionsPerConnection) + ")");
      }
      return;
    }
    std::shared_ptr<PlatformInputSession> session;
    try {
      session = makeSession(display);
      toldNoSession_ = false;
    } catch (const std::exception& e) {
      // Once per outage, not once per pointer move.
      if (!std::exchange(toldNoSession_, true)) log(std::string("no input session: ") + e.what());
      return;
    }
    it = c.sessions.emplace(key, std::move(session)).first;
  }
  it->second->handle(payload);
}

void InputDaemon::releaseDaemonSession(Connection& c, const std::string& key) {
  auto it = c.sessions.find(key);
  if (it == c.sessions.end()) return;
  auto session = std::move(it->second);
  c.sessions.erase(it);
  session->releaseAll();
}

void InputDaemon::releaseAllDaemonSessions(Connection& c) {
  auto sessions = std::exchange(c.sessions, {});
  for (auto& [key, session] : sessions) session->releaseAll();
}

std::shared_ptr<PlatformInputSession> InputDaemon::makeSession(uint32_t display) {
  if (options_.makeSession) return options_.makeSession(display);
  const char* name = options_.displayName.empty() ? nullptr : options_.displayName.c_str();
  // Opened at the first command, and again after a failure: the user's display may come up after the daemon.
  if (!sink_) sink_ = std::make_shared<X11InputSink>(name);
  if (!bounds_) bounds_ = std::make_shared<X11DisplayBounds>(options_.displayName);
  PlatformInputSession::Options o;
  o.sink = sink_;
  o.displays = bounds_;
  o.secureInput = [] { return false; };  // the daemon posts everything itself
  return PlatformInputSession::create(display, std::move(o));
}

void InputDaemon::declareUserActivity() {
  if (options_.declareUserActivity) {
    options_.declareUserActivity();
    return;
  }
  if (!activity_) {
    std::shared_ptr<DisplaySleepControl> control = makeX11DisplaySleepControl(options_.displayName);
    // Each declaration is a connection to the X server of its own; a stream of pointer moves needs one now and
    // then, not one per move, to keep the screen saver's idle timer from running out.
    activity_ = [control, last = std::optional<uint64_t>()]() mutable {
      const uint64_t now = Clock::steady().nowNs();
      if (last && now - *last < kActivityInterval) return;
      last = now;
      control->declareUserActivity();
    };
  }
  activity_();
}

int runInputDaemon(InputDaemon::Options options) {
  std::signal(SIGPIPE, SIG_IGN);
  asio::io_context context;
  InputDaemon daemon(context, std::move(options));
  asio::signal_set signals(context, SIGTERM, SIGINT);
  if (int status = daemon.listen(); status != 0) return status;
  signals.async_wait([&](const asio::error_code& ec, int) {
    if (!ec) daemon.stop();
  });
  context.run();
  return 0;
}

}  // namespace mk
