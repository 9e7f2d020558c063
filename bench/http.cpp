// Keep-alive throughput of the host HTTP front against nginx (one worker) serving the same folder in the same
// run, and the cost of idle connections.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/host_http_server.h"
#include "http/kite_http_server.h"
#include "sys/runtime.h"

extern char** environ;

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int clientConnections() {
  const char* v = getenv("MK_BENCH_CONNECTIONS");
  return v && atoi(v) > 0 ? atoi(v) : 32;
}
constexpr auto kRunTime = std::chrono::seconds(3);

template <typename T>
T await(asio::awaitable<T> aw) {
  return asio::co_spawn(mk::sharedPool().get_executor(), std::move(aw), asio::use_future).get();
}
void await(asio::awaitable<void> aw) {
  asio::co_spawn(mk::sharedPool().get_executor(), std::move(aw), asio::use_future).get();
}

int connectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  return fd;
}

// One keep-alive GET and its whole response; false on any error or a status other than 200.
bool getOnce(int fd, const std::string& request, std::string& buf) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
  buf.clear();
  size_t headEnd = std::string::npos, need = 0;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    if (headEnd == std::string::npos) {
      headEnd = buf.find("\r\n\r\n");
      if (headEnd == std::string::npos) continue;
      if (buf.compare(0, 12, "HTTP/1.1 200") != 0) return false;
      size_t cl = buf.find("ontent-length: ");
      if (cl == std::string::npos || cl > headEnd) cl = buf.find("ontent-Length: ");
      if (cl == std::string::npos || cl > headEnd) return false;
      need = headEnd + 4 + std::stoul(buf.substr(cl + 15));
    }
    if (buf.size() >= need) return buf.size() == need;
  }
}

struct Rate {
  double requestsPerSecond = 0;
  double bytesPerSecond = 0;
  uint64_t errors = 0;
};

// clientConnections() keep-alive clients (32 unless MK_BENCH_CONNECTIONS says otherwise), one thread each,
// for kRunTime.
Rate measure(uint16_t port, const std::string& path, const std::string& host) {
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  std::atomic<uint64_t> done{0}, bytes{0}, errors{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0, n = clientConnections(); i < n; ++i) {
    threads.emplace_back([&] {
      int fd = connectTo(port);
      std::string buf;
      uint64_t n = 0, b = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (!getOnce(fd, request, buf)) {
          ++errors;
          ::close(fd);
          fd = connectTo(port);
          continue;
        }
        ++n;
        b += buf.size();
      }
      ::close(fd);
      done += n;
      bytes += b;
    });
  }
  auto start = Clock::now();
  std::this_thread::sleep_for(kRunTime);
  stop = true;
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return Rate{done / secs, bytes / secs, errors.load()};
}

struct Site {
  fs::path root;
  Site() {
    std::string tmpl = (fs::temp_directory_path() / "mk-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    root = tmpl;
    fs::create_directories(root / "www");
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    std::ofstream(root / "www" / "small.css") << std::string(1024, 'a');
    std::ofstream(root / "www" / "big.js") << std::string(1 << 20, 'b');
  }
  ~Site() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// Debian's nginx on a loopback port with its own prefix and configuration; stopped by its pid.
class Nginx {
 public:
  Nginx(const Site& site, uint16_t port) {
    prefix_ = site.root / "nginx";
    fs::create_directories(prefix_ / "logs");
    std::ofstream conf(prefix_ / "nginx.conf");
    if (geteuid() == 0) conf << "user root;\n";
    conf << "worker_processes 1;\n"
         << "pid " << (prefix_ / "nginx.pid").string() << ";\n"
         << "error_log " << (prefix_ / "logs" / "error.log").string() << ";\n"
         << "events { worker_connections 4096; }\n"
         << "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n  keepalive_requests 100000000;\n"
         << "  keepalive_timeout 300s;\n  default_type application/octet-stream;\n"
         << "  client_body_temp_path " << (prefix_ / "body").string() << ";\n"
         << "  proxy_temp_path " << (prefix_ / "proxy").string() << ";\n"
         << "  fastcgi_temp_path " << (prefix_ / "fastcgi").string() << ";\n"
         << "  uwsgi_temp_path " << (prefix_ / "uwsgi").string() << ";\n"
         << "  scgi_temp_path " << (prefix_ / "scgi").string() << ";\n"
         << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << (site.root / "www").string()
         << ";\n  }\n}\n";
    conf.close();
    std::vector<std::string> args = {"/usr/sbin/nginx", "-p", prefix_.string(), "-c",
                                     (prefix_ / "nginx.conf").string(), "-g", "daemon off;"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("cannot start nginx");
    // Ready when it accepts.
    for (int i = 0; i < 500; ++i) {
      try {
        ::close(connectTo(port));
        return;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    stop();
    throw std::runtime_error("nginx did not start");
  }
  ~Nginx() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int st;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }

 private:
  fs::path prefix_;
  pid_t pid_ = -1;
};

uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

struct Front {
  std::shared_ptr<mk::HostHTTPServer> server;
  std::future<void> done;
  explicit Front(const Site& site) {
    mk::HostHTTPServer::Options o;
    o.webRoot = site.root / "www";
    o.port = 0;
    o.handler = [](mk::HostRequest) -> asio::awaitable<mk::HostResponse> {
      co_return mk::jsonResponse(nlohmann::json::object());
    };
    server = std::make_shared<mk::HostHTTPServer>(std::move(o));
    done = asio::co_spawn(mk::sharedPool().get_executor(), server->run(), asio::use_future);
    await(server->waitUntilListening());
  }
  ~Front() {
    await(server->stop());
    done.get();
  }
  uint16_t port() const { return *server->listeningPort(); }
};

void compare(benchmark::State& state, const std::string& path) {
  Site site;
  Front front(site);
  const uint16_t nginxPort = freePort();
  Nginx nginx(site, nginxPort);
  Rate ours, theirs;
  for (auto _ : state) {
    ours = measure(front.port(), path, "127.0.0.1:" + std::to_string(front.port()));
    theirs = measure(nginxPort, path, "127.0.0.1:" + std::to_string(nginxPort));
  }
  state.counters["kite_req_per_s"] = ours.requestsPerSecond;
  state.counters["nginx_req_per_s"] = theirs.requestsPerSecond;
  state.counters["kite_MiB_per_s"] = ours.bytesPerSecond / (1 << 20);
  state.counters["nginx_MiB_per_s"] = theirs.bytesPerSecond / (1 << 20);
  state.counters["ratio"] = theirs.requestsPerSecond > 0 ? ours.requestsPerSecond / theirs.requestsPerSecond : 0;
  state.counters["errors"] = static_cast<double>(ours.errors + theirs.errors);
  if (ours.errors || theirs.errors) state.SkipWithError("requests failed");
}

// The bare server with an in-memory answer: what the connection loop itself costs.
void BM_KeepAliveInMemory(benchmark::State& state) {
  auto server = std::make_shared<mk::KiteHTTPServer>("127.0.0.1", 0, true, 300, nullptr);
  const std::string body(1024, 'a');
  auto done = asio::co_spawn(mk::sharedPool().get_executor(), server->run([body](mk::HTTPRequest) -> asio::awaitable<mk::HostResponse> {
    co_return mk::HostResponse(200, "text/css", body);
  }), asio::use_future);
  await(server->waitUntilListening());
  Rate ours;
  for (auto _ : state) ours = measure(*server->listeningPort(), "/small.css", "x");
  state.counters["kite_req_per_s"] = ours.requestsPerSecond;
  await(server->stop());
  done.get();
}

void BM_KeepAliveSmallFile(benchmark::State& state) { compare(state, "/small.css"); }
void BM_KeepAlive1MiBFile(benchmark::State& state) { compare(state, "/big.js"); }

long residentBytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// 1,000 idle keep-alive connections held by the local listener: all stay usable, and what each costs.
void BM_ThousandIdleConnections(benchmark::State& state) {
  constexpr int kIdle = 1000;
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 4 * kIdle) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 4 * kIdle + 256);
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  Site site;
  auto server = std::make_shared<mk::KiteHTTPServer>("127.0.0.1", 0, true, 300, nullptr);
  mk::KiteHTTPServer* kite = server.get();
  auto done = asio::co_spawn(mk::sharedPool().get_executor(), server->run([](mk::HTTPRequest) -> asio::awaitable<mk::HostResponse> {
    co_return mk::HostResponse(200, "text/plain", "ok");
  }), asio::use_future);
  await(server->waitUntilListening());
  const uint16_t port = *server->listeningPort();
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string buf;
  // Warm up: one connection through its whole life, so lazily made pieces are not counted.
  {
    int fd = connectTo(port);
    getOnce(fd, request, buf);
    ::close(fd);
  }
  double perConnection = 0;
  uint64_t failures = 0;
  for (auto _ : state) {
    long before = residentBytes();
    std::vector<int> fds;
    for (int i = 0; i < kIdle; ++i) fds.push_back(connectTo(port));
    // Each served one request and now waits, idle, for the next.
    for (int fd : fds) failures += !getOnce(fd, request, buf);
    while (kite->connectionCount() < static_cast<size_t>(kIdle)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    long after = residentBytes();
    perConnection = static_cast<double>(after - before) / kIdle;
    // Still held: every one answers again.
    for (int fd : fds) failures += !getOnce(fd, request, buf);
    for (int fd : fds) ::close(fd);
  }
  state.counters["bytes_per_idle_connection"] = perConnection;
  state.counters["failures"] = static_cast<double>(failures);
  if (failures) state.SkipWithError("idle connections failed");
  await(server->stop());
  done.get();
}

}  // namespace

BENCHMARK(BM_KeepAliveInMemory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_KeepAliveSmallFile)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_KeepAlive1MiBFile)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ThousandIdleConnections)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
