#pragma once
// A stand-in for the host's HTTP side on 127.0.0.1: it serves the viewer's folder flat (the page for "/" and
// every path under "/display/", with the status embedded when one is given), answers API requests through
// handlers the test installs, and records every request it read.
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace mk::test {

struct RecordedRequest {
  std::string method, target, path, body;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct FakeReply {
  int status = 200;
  std::string body = "{}";
  std::string contentType = "application/json";
  static FakeReply json(int status, const nlohmann::json& doc) { return {status, doc.dump(), "application/json"}; }
};

class FakeHost {
 public:
  using Handler = std::function<FakeReply(const RecordedRequest&)>;

  FakeHost(std::filesystem::path webRoot, std::optional<nlohmann::json> status);
  ~FakeHost();
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  uint16_t port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Answers requests with this method whose path equals `path`, or starts with it when it ends in "*".
  void handle(const std::string& method, const std::string& path, Handler handler);

  std::vector<RecordedRequest> requests();
  // The first recorded request with that method and path (prefix when the path ends in "*") at or after
  // index `from` in the record; nothing when none came in time.
  std::optional<RecordedRequest> waitFor(const std::string& method, const std::string& path, size_t from = 0,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // The n-th (from 0) matching request of the whole record.
  std::optional<RecordedRequest> waitForNth(const std::string& method, const std::string& path, size_t n,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(15));
  size_t count(const std::string& method, const std::string& path);

 private:
  static bool matches(const std::string& pattern, const std::string& path);
  void acceptLoop();
  void serve(int fd);
  FakeReply answer(const RecordedRequest& req);

  std::filesystem::path webRoot_;
  std::optional<nlohmann::json> status_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::thread> connections_;
  std::vector<std::pair<std::pair<std::string, std::string>, Handler>> handlers_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace mk::test
