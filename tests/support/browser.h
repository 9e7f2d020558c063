#pragma once
// A browser that a test starts with a fresh profile, drives over its automation protocol and ends by
// pid: Chromium over its DevTools pipe (cdp_browser.h) or Firefox over WebDriver BiDi (bidi_browser.h). What
// both can do is here; the messages of either protocol go through the same reply and event plumbing.
#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_process.h"
#include "test_support.h"

namespace mk::test {

enum class BrowserKind { Chromium, Firefox };
void PrintTo(BrowserKind kind, std::ostream* out);

class Browser {
 public:
  // Chromium: a target and its attached session. Firefox: the browsing context in targetId.
  struct Page {
    std::string targetId, session;
  };

  virtual ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // A browser of that kind, not started yet.
  static std::unique_ptr<Browser> make(BrowserKind kind);
  static const char* executable(BrowserKind kind);
  static const char* name(BrowserKind kind);

  virtual BrowserKind kind() const = 0;
  // False with the reason in *error when the browser is missing or did not answer.
  // `extraArgs` go on its command line after the usual ones.
  virtual bool start(std::string* error, const std::vector<std::string>& extraArgs = {}) = 0;
  // Ends the browser and its helper processes at once (SIGKILL, then reaped), as a crash would: nothing is
  // said to any peer.
  void kill();

  // A new tab at `url`, its load event seen. `preload` (statements) runs in every document of the tab before
  // the document's own scripts. `screen` (width, height) is the screen size the page sees, where the browser
  // can pretend one (Chromium only).
  virtual Page openPage(const std::string& url, const std::string& preload = "",
                        std::optional<std::pair<int, int>> screen = std::nullopt) = 0;
  virtual void close(const Page& page) = 0;

  // The value of a JavaScript expression (promises awaited), by value.
  virtual nlohmann::json evaluate(const Page& page, const std::string& expression,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(15)) = 0;
  // Waits, inside the page, until the expression is truthy; gives its value.
  nlohmann::json waitUntil(const Page& page, const std::string& expression,
                           std::chrono::milliseconds timeout = std::chrono::seconds(15));

  // Real user input, dispatched by the browser as a user's would be; points in CSS pixels of the viewport.
  virtual void pointerMove(const Page& page, double x, double y) = 0;
  // `button` is "left", "middle" or "right".
  virtual void click(const Page& page, double x, double y, const std::string& button) = 0;
  // Presses and releases the key of a lower-case letter of the US layout.
  virtual void tapLetter(const Page& page, char lower) = 0;
  // Presses and releases Enter.
  virtual void tapEnter(const Page& page) = 0;
  // What the tab shows, as PNG bytes.
  virtual std::string screenshotPNG(const Page& page) = 0;

 protected:
  Browser() = default;

  // Starts the browser's process in a process group of its own with stdout and stderr to `output` (or
  // /dev/null). `fds` are (parent fd, child fd) pairs dup'ed into the child; `env` replaces the environment.
  bool spawn(const std::vector<std::string>& args, const std::vector<std::pair<int, int>>& fds,
             const std::vector<std::string>* env, const std::string& output);
  // Waits up to `grace` for the process to end by itself, then kills it and its process group; reaps it
  // either way.
  void reap(std::chrono::milliseconds grace);
  // Whether the process is still there (one that ended is reaped).
  bool running();
  pid_t pid() const { return process_.pid(); }

  // Message plumbing. A message with an integer "id" is a reply; anything else is an event.
  int nextId();
  void deliver(nlohmann::json message);  // from the reader thread
  void deliveryEnded();                  // the browser closed its end
  // The reply to `id`; std::runtime_error naming `what` after the time-out or when the browser went away.
  nlohmann::json awaitReply(int id, const std::string& what, std::chrono::milliseconds timeout);
  size_t eventCount();
  // The first event after `since` (a count from eventCount()) that `match` accepts.
  nlohmann::json awaitEvent(const std::function<bool(const nlohmann::json&)>& match, size_t since,
                            const std::string& what, std::chrono::milliseconds timeout);

  std::unique_ptr<TempDir> profile_;
  std::thread reader_;

 private:
  ChildProcess process_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int, nlohmann::json> replies_;
  std::vector<nlohmann::json> events_;
  bool closed_ = false;
  int nextId_ = 1;
};

}  // namespace mk::test
