#pragma once
// A HostHTTPServer with a recording router and a web folder, on free loopback ports.
#include <arpa/inet.h>

#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "http/host_http_server.h"
#include "http_test_client.h"
#include "sys/errors.h"
#include "test_support.h"

namespace mk::test {

inline void writeFile(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  FILE* f = fopen(path.c_str(), "wb");
  fwrite(content.data(), 1, content.size(), f);
  fclose(f);
}

// A port that was free a moment ago on `address`.
inline uint16_t freePort(const char* address = "127.0.0.1") {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ::inet_pton(AF_INET, address, &sa.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

inline const std::string kPage =
    "<!doctype html><html><head><title>t</title></head><body><p>x</p><script>boot()</script></body></html>";

class Front {
 public:
  explicit Front(std::function<void(HostHTTPServer::Options&)> tweak = nullptr) {
    writeFile(web / "index.html", kPage);
    writeFile(web / "app.js", "console.log(1)");
    writeFile(web / "style.css", "p{}");
    writeFile(web / "sub" / "x.js", "nested");
    HostHTTPServer::Options o;
    o.webRoot = web.path();
    o.port = 0;
    o.clock = &clock;
    o.directHost = "127.0.0.2";
    o.handler = [this](HostRequest r) -> asio::awaitable<HostResponse> { co_return answer(std::move(r)); };
    if (tweak) tweak(o);
    server = std::make_shared<HostHTTPServer>(std::move(o));
    done = asio::co_spawn(sharedPool().get_executor(), server->run(), asio::use_future);
    await(server->waitUntilListening());
  }
  ~Front() {
    await(server->stop());
    done.get();
  }

  uint16_t port() const { return *server->listeningPort(); }
  std::string localHost() const { return "127.0.0.1:" + std::to_string(port()); }

  HostResponse answer(HostRequest r) {
    {
      std::lock_guard lock(mutex);
      seen.push_back(r);
    }
    if (r.path == "/api/status") return jsonResponse(status);
    if (r.path == "/api/throw") throw PlatformError("Display busy.", 409);
    if (r.path == "/api/too-large") throw HTTPBodyError();
    nlohmann::json out = {{"method", r.method},   {"path", r.path},       {"bodySize", r.body.size()},
                          {"isLocal", r.isLocal}, {"isDirect", r.isDirect}, {"host", r.host},
                          {"query", r.query}};
    out["directToken"] = r.directToken ? nlohmann::json(*r.directToken) : nlohmann::json(nullptr);
    out["clientAddress"] = r.clientAddress ? nlohmann::json(*r.clientAddress) : nlohmann::json(nullptr);
    return jsonResponse(out);
  }
  size_t routed(const std::string& path) {
    std::lock_guard lock(mutex);
    size_t n = 0;
    for (auto& r : seen) n += r.path == path;
    return n;
  }

  // One request on a fresh connection.
  RawResponse exchange(const std::string& raw, const char* address = "127.0.0.1", uint16_t port = 0) {
    RawClient client(port ? port : this->port(), address);
    client.send(raw);
    auto r = client.read();
    if (!r) throw std::runtime_error("no response");
    return *r;
  }

  TempDir web;
  VirtualClock clock;
  nlohmann::json status = {{"hostName", "box</script><b>&"}, {"line", "a\u2028b"}};
  std::shared_ptr<HostHTTPServer> server;
  std::future<void> done;
  std::mutex mutex;
  std::vector<HostRequest> seen;
};

inline std::string errorOf(const RawResponse& r) {
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : "";
}

}  // namespace mk::test
