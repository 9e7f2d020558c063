#include "sys/instance_registry.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "sys/log.h"
#include "sys/paths.h"
#include "sys/resources.h"
#include "sys/timeout.h"

namespace mk {
namespace fs = std::filesystem;
using local = asio::local::stream_protocol;

namespace {

constexpr size_t kMaxRequest = 256;
constexpr size_t kMaxReply = 1024;
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);

bool socketAddress(const fs::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

// Removes `path` when it is a socket; anything else there is left alone.
void removeSocket(const fs::path& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path.c_str());
}

std::optional<pid_t> readPid(int fd) {
  char buf[32] = {};
  ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return std::nullopt;
  char* end = nullptr;
  long v = std::strtol(buf, &end, 10);
  if (end == buf || v <= 0) return std::nullopt;
  return static_cast<pid_t>(v);
}

}  // namespace

struct InstanceRegistry::Server {
  Server(Executor ex, int fd, std::function<ReopenAnswer()> h, Clock& c)
      : acceptor(ex, local(), fd), onReopen(std::move(h)), clock(c) {}
  local::acceptor acceptor;
  std::function<ReopenAnswer()> onReopen;
  Clock& clock;
};

namespace {

asio::awaitable<void> answer(std::shared_ptr<InstanceRegistry::Server> server, local::socket socket) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) {
    logLine("launch", "refused a re-open request from another user");
    co_return;
  }
  asio::streambuf buf(kMaxRequest);
  auto read = asio::async_read_until(socket, buf, '\n', asio::use_awaitable);
  auto line = co_await withTimeout<size_t>(server->clock, std::chrono::seconds(5), std::move(read));
  if (!line) co_return;
  std::string request(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + *line);
  if (request != "reopen\n") co_return;
  const ReopenAnswer answer = server->onReopen();
  std::string reply = std::to_string(answer.status);
  if (!answer.message.empty()) {
    // One line, and short enough for the requester to read it whole.
    std::string message = answer.message.substr(0, kMaxReply - 16);
    for (char& c : message)
      if (c == '\n' || c == '\r') c = ' ';
    reply += " " + message;
  }
  reply += "\n";
  co_await asio::async_write(socket, asio::buffer(reply), asio::use_awaitable);
}

// Transient failures (no descriptor free for a moment, an aborted connection) back off and keep the socket
// serving; anything else, such as the acceptor being closed at teardown, ends the loop.
asio::awaitable<void> acceptLoop(std::shared_ptr<InstanceRegistry::Server> server) {
  for (;;) {
    auto [ec, socket] = co_await server->acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) {
      if (!server->acceptor.is_open() || !isTransientAcceptError(ec)) {
        if (ec != asio::error::operation_aborted) logLine("launch", "the instance socket stopped: " + ec.message());
        co_return;
      }
      logLine("launch", "instance socket accept failed for now: " + ec.message());
      co_await server->clock.sleep(kAcceptBackoff);
      continue;
    }
    asio::co_spawn(server->acceptor.get_executor(), answer(server, std::move(socket)), asio::detached);
  }
}

}  // namespace

InstanceRegistry::InstanceRegistry(std::optional<fs::path> folder, std::string bundleID) {
  fs::path dir = folder ? *folder : privateTemporaryDirectory();
  lockPath_ = dir / (bundleID + ".lock");
  socketPath_ = dir / (bundleID + ".sock");
}

InstanceRegistry::~InstanceRegistry() {
  if (server_) {
    std::error_code ec;
    server_->acceptor.close(ec);
    server_.reset();
  }
  if (listenFD_ >= 0) ::close(listenFD_);
  if (lockFD_ >= 0) {
    removeSocket(socketPath_);  // still ours: we hold the claim
    ::close(lockFD_);
  }
}

std::vector<pid_t> InstanceRegistry::runningInstances() const {
  if (lockFD_ >= 0) return {getpid()};
  int fd = open(lockPath_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) removeSocket(socketPath_);
    return {};
  }
  std::vector<pid_t> found;
  if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
    // Nobody holds the claim: a socket still there belongs to a dead instance. A claimer needs the exclusive
    // lock, so it cannot bind a fresh socket while we remove the stale one.
    removeSocket(socketPath_);
    flock(fd, LOCK_UN);
  } else if (errno == EWOULDBLOCK) {
    // Held. The pid is unknown only for the instant between taking the lock and recording it.
    found.push_back(readPid(fd).value_or(0));
  }
  ::close(fd);
  return found;
}

bool InstanceRegistry::claim() {
  if (lockFD_ >= 0) return true;
  int fd = open(lockPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "Could not open " + lockPath_.string());
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return false;
    throw std::system_error(err, std::generic_category(), "Could not lock " + lockPath_.string());
  }
  const std::string pid = std::to_string(getpid()) + "\n";
  if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    int err = errno;
    ::close(fd);
    throw std::system_error(err, std::generic_category(), "Could not write " + lockPath_.string());
  }

  sockaddr_un addr;
  if (!socketAddress(socketPath_, addr)) {
    ::close(fd);
    throw std::system_error(ENAMETOOLONG, std::generic_category(), socketPath_.string());
  }
  removeSocket(socketPath_);  // left by an instance that died
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s, 16) != 0) {
    int err = errno;
    if (s >= 0) ::close(s);
    ::close(fd);
    throw std::system_error(err, std::generic_category(), "Could not listen on " + socketPath_.string());
  }
  chmod(socketPath_.c_str(), 0600);
  lockFD_ = fd;
  listenFD_ = s;
  return true;
}

bool InstanceRegistry::claimed() const { return lockFD_ >= 0; }

void InstanceRegistry::serve(Executor ex, std::function<ReopenAnswer()> onReopen, Clock& clock) {
  if (listenFD_ < 0 || server_) throw std::logic_error("serve() needs the claim and runs once");
  server_ = std::make_shared<Server>(ex, listenFD_, std::move(onReopen), clock);
  listenFD_ = -1;  // the acceptor owns it now
  asio::co_spawn(ex, acceptLoop(server_), asio::detached);
}

std::optional<ReopenAnswer> InstanceRegistry::requestReopen(std::chrono::milliseconds timeout) const {
  sockaddr_un addr;
  if (!socketAddress(socketPath_, addr)) return std::nullopt;
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{s};
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
  const char request[] = "reopen\n";
  if (send(s, request, sizeof request - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request - 1))
    return std::nullopt;

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string reply;
  while (reply.find('\n') == std::string::npos && reply.size() < kMaxReply) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{s, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[256];
    ssize_t n = recv(s, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    reply.append(buf, static_cast<size_t>(n));
  }
  const size_t nl = reply.find('\n');
  if (nl == std::string::npos) return std::nullopt;
  reply.resize(nl);
  char* end = nullptr;
  long status = std::strtol(reply.c_str(), &end, 10);
  if (end == reply.c_str() || !std::isdigit(static_cast<unsigned char>(reply[0])) || status > 255) return std::nullopt;
  if (*end == '\0') return ReopenAnswer(static_cast<int>(status));
  if (*end != ' ') return std::nullopt;
  return ReopenAnswer(static_cast<int>(status), std::string(end + 1));
}

}  // namespace mk
