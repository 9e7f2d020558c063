#pragma once
// Headless Chromium driven over its DevTools pipe (--remote-debugging-pipe: commands on fd 3, replies and
// events on fd 4, each message a JSON text ended by a NUL byte). Started with a fresh profile, ended by pid.
#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace mk::test {

class CdpBrowser {
 public:
  CdpBrowser() = default;
  ~CdpBrowser();
  CdpBrowser(const CdpBrowser&) = delete;
  CdpBrowser& operator=(const CdpBrowser&) = delete;

  // False with the reason in *error when Chromium is missing or did not answer.
  // `extraArgs` go on Chromium's command line after the usual ones.
  bool start(std::string* error, const std::vector<std::string>& extraArgs = {});

  // Ends the browser at once (SIGKILL, then reaped), as a crash would: nothing is said to any peer.
  void kill();

  // One command; the reply's "result", or a std::runtime_error carrying the command's error or a time-out.
  nlohmann::json call(const std::string& method, const nlohmann::json& params = nlohmann::json::object(),
                      const std::string& session = "",
                      std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // The first event of that name for the session that arrives after `since` (a mark from eventMark()).
  nlohmann::json waitEvent(const std::string& method, const std::string& session, size_t since,
                           std::chrono::milliseconds timeout = std::chrono::seconds(15));
  size_t eventMark();

  struct Page {
    std::string targetId, session;
  };
  // A new tab at `url`, attached, its load event seen.
  Page open(const std::string& url);
  void close(const Page& page);

  // The value of a JavaScript expression (promises awaited), by value.
  nlohmann::json evaluate(const Page& page, const std::string& expression,
                          std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // Waits, inside the page, until the expression is truthy; gives its value.
  nlohmann::json waitUntil(const Page& page, const std::string& expression,
                           std::chrono::milliseconds timeout = std::chrono::seconds(15));

 private:
  void readLoop();

  pid_t pid_ = -1;
  int toBrowser_ = -1, fromBrowser_ = -1;
  std::unique_ptr<TempDir> profile_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int, nlohmann::json> replies_;
  std::vector<nlohmann::json> events_;
  bool closed_ = false;
  int nextId_ = 1;
};

}  // namespace mk::test
