#pragma once
// The daemon of the tests: an InputDaemon on a private socket path, run on a thread of its own, with a client
// end for the test process itself and a record of the daemon's log lines.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/input_daemon.h"
#include "sys/log.h"
#include "test_process.h"
#include "test_support.h"

namespace mk::test {

class DaemonLog {
 public:
  DaemonLog() { setLogSink(&DaemonLog::record, this); }
  ~DaemonLog() { setLogSink(nullptr, nullptr); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  size_t count(const std::string& line) const {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), line));
  }

 private:
  static void record(const std::string& line, void* self) {
    auto* log = static_cast<DaemonLog*>(self);
    std::lock_guard lock(log->mutex_);
    log->lines_.push_back(line);
  }
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

class RunningDaemon {
 public:
  // `options.socketPath` is replaced by a path in a private folder.
  explicit RunningDaemon(InputDaemon::Options options) : work_(asio::make_work_guard(context_)) {
    options.socketPath = (dir_ / "run" / "input.sock").string();
    path_ = options.socketPath;
    daemon_ = std::make_unique<InputDaemon>(context_, std::move(options));
    status_ = daemon_->listen();
    thread_ = std::thread([this] { context_.run(); });
  }
  ~RunningDaemon() {
    asio::post(context_, [this] {
      daemon_->stop();
      work_.reset();
    });
    thread_.join();
    daemon_.reset();
  }
  RunningDaemon(const RunningDaemon&) = delete;
  RunningDaemon& operator=(const RunningDaemon&) = delete;

  int listenStatus() const { return status_; }
  const std::string& path() const { return path_; }

  // Runs `f` on the daemon's thread and gives its result.
  template <typename F>
  auto onDaemon(F f) {
    std::packaged_task<decltype(f(std::declval<InputDaemon&>()))()> task([&] { return f(*daemon_); });
    auto result = task.get_future();
    asio::post(context_, [&task] { task(); });
    return result.get();
  }
  std::vector<std::string> sessionKeys() {
    return onDaemon([](InputDaemon& d) { return d.sessionKeys(); });
  }
  size_t connections() {
    return onDaemon([](InputDaemon& d) { return d.connectionCount(); });
  }

 private:
  TempDir dir_;
  std::string path_;
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::unique_ptr<InputDaemon> daemon_;
  int status_ = -1;
  std::thread thread_;
};

// The test process's own connection to the daemon.
class DaemonClient {
 public:
  explicit DaemonClient(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~DaemonClient() { close(); }
  DaemonClient(const DaemonClient&) = delete;
  DaemonClient& operator=(const DaemonClient&) = delete;

  bool connected() const { return connected_; }
  // Whole text written; false when the daemon has closed its end.
  bool send(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // Waits until the daemon closes the connection (it never writes).
  bool waitClosed(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        char c;
        ssize_t n = ::recv(fd_, &c, 1, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
      }
    }
    return false;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace mk::test
