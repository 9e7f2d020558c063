#include "fake_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include "sys/text.h"

namespace mk::test {

namespace {



std::optional<std::string> readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The status goes in as a page global before the page's first script, written so that no text inside it can
// end the script element.
std::string withStatus(const std::string& page, const nlohmann::json& status) {
  const size_t at = page.find("<script");
  if (at == std::string::npos) return page;
  std::string doc;
  for (char c : status.dump()) {
    if (c == '<') doc += "\\u003c";
    else if (c == '>') doc += "\\u003e";
    else if (c == '&') doc += "\\u0026";
    else doc += c;
  }
  return page.substr(0, at) + "<script>window.__mkInitialStatus=" + doc + ";</script>" + page.substr(at);
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    default: return "Status";
  }
}

}  // namespace

FakeHost::FakeHost(std::filesystem::path webRoot, std::optional<nlohmann::json> status)
    : webRoot_(std::move(webRoot)), status_(std::move(status)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 64) != 0)
    throw std::runtime_error("fake host: cannot listen on 127.0.0.1");
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeHost::~FakeHost() {
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  ::close(listener_);
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> g(mutex_);
    threads.swap(connections_);
  }
  for (auto& t : threads) t.join();
}

void FakeHost::handle(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> g(mutex_);
  handlers_.insert(handlers_.begin(), {{method, path}, std::move(handler)});
}

bool FakeHost::matches(const std::string& pattern, const std::string& path) {
  if (!pattern.empty() && pattern.back() == '*') return path.rfind(pattern.substr(0, pattern.size() - 1), 0) == 0;
  return pattern == path;
}

std::vector<RecordedRequest> FakeHost::requests() {
  std::lock_guard<std::mutex> g(mutex_);
  return requests_;
}

size_t FakeHost::count(const std::string& method, const std::string& path) {
  std::lock_guard<std::mutex> g(mutex_);
  return size_t(std::count_if(requests_.begin(), requests_.end(), [&](const RecordedRequest& r) {
    return r.method == method && matches(path, r.path);
  }));
}

std::optional<RecordedRequest> FakeHost::waitFor(const std::string& method, const std::string& path, size_t from,
                                                 std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(mutex_);
  std::optional<RecordedRequest> found;
  changed_.wait_for(l, timeout, [&] {
    for (size_t i = from; i < requests_.size(); ++i)
      if (requests_[i].method == method && matches(path, requests_[i].path)) {
        found = requests_[i];
        return true;
      }
    return false;
  });
  return found;
}

std::optional<RecordedRequest> FakeHost::waitForNth(const std::string& method, const std::string& path, size_t n,
                                                    std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(mutex_);
  std::optional<RecordedRequest> found;
  changed_.wait_for(l, timeout, [&] {
    size_t seen = 0;
    for (const auto& r : requests_)
      if (r.method == method && matches(path, r.path) && seen++ == n) {
        found = r;
        return true;
      }
    return false;
  });
  return found;
}

void FakeHost::acceptLoop() {
  for (;;) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard<std::mutex> g(mutex_);
    connections_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

void FakeHost::serve(int fd) {
  std::string in;
  char buf[16384];
  // Reads more, giving up when the test ends or the peer goes quiet (a browser may open a connection it never
  // uses).
  auto more = [&]() -> bool {
    for (int waited = 0; waited < 10000 && !stopping_; waited += 100) {
      pollfd p{fd, POLLIN, 0};
      const int r = ::poll(&p, 1, 100);
      if (r < 0) return false;
      if (r == 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in.append(buf, size_t(n));
      return true;
    }
    return false;
  };
  size_t headEnd;
  while ((headEnd = in.find("\r\n\r\n")) == std::string::npos)
    if (!more()) return;
  RecordedRequest req;
  std::istringstream head(in.substr(0, headEnd));
  std::string line;
  std::getline(head, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  {
    std::istringstream first(line);
    first >> req.method >> req.target;
  }
  req.path = req.target.substr(0, req.target.find('?'));
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    req.headers[asciiLower(line.substr(0, colon))] = std::string(trim(line.substr(colon + 1), " \t"));
  }
  size_t length = 0;
  if (!req.header("content-length").empty()) length = std::stoul(req.header("content-length"));
  while (in.size() < headEnd + 4 + length)
    if (!more()) return;
  req.body = in.substr(headEnd + 4, length);
  {
    std::lock_guard<std::mutex> g(mutex_);
    requests_.push_back(req);
    changed_.notify_all();
  }
  const FakeReply reply = answer(req);
  const std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) +
                          "\r\nContent-Type: " + reply.contentType +
                          "\r\nCache-Control: no-store\r\nContent-Length: " + std::to_string(reply.body.size()) +
                          "\r\nConnection: close\r\n\r\n" + (req.method == "HEAD" ? "" : reply.body);
  for (size_t off = 0; off < out.size();) {
    const ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += size_t(n);
  }
}

FakeReply FakeHost::answer(const RecordedRequest& req) {
  Handler handler;
  {
    std::lock_guard<std::mutex> g(mutex_);
    for (auto& [key, h] : handlers_)
      if (key.first == req.method && matches(key.second, req.path)) {
        handler = h;
        break;
      }
  }
  if (handler) return handler(req);
  if (req.method == "GET" && req.path.rfind("/api/", 0) != 0) {
    std::string name;
    std::string type;
    if (req.path == "/" || req.path.rfind("/display/", 0) == 0) {
      name = "index.html";
      type = "text/html; charset=utf-8";
    } else {
      name = req.path.substr(1);
      const std::string ext = name.substr(name.rfind('.') == std::string::npos ? name.size() : name.rfind('.') + 1);
      if (name.find('/') != std::string::npos) return FakeReply::json(404, {{"error", "Not found."}});
      if (ext == "js") type = "text/javascript";
      else if (ext == "css") type = "text/css";
      else if (ext == "svg") type = "image/svg+xml";
      else if (ext == "png") type = "image/png";
      else return FakeReply::json(404, {{"error", "Not found."}});
    }
    auto bytes = readFile(webRoot_ / name);
    if (!bytes) return FakeReply::json(404, {{"error", "Web resource not found."}});
    if (name == "index.html" && status_) *bytes = withStatus(*bytes, *status_);
    return {200, *bytes, type};
  }
  return FakeReply::json(404, {{"error", "Unknown endpoint."}});
}

}  // namespace mk::test
