/*
 * Holds what both browsers share: choosing the class, running the process, and passing messages
 * between threads. The reader thread puts messages in through deliver() and deliveryEnded(), and
 * test threads take them out through awaitReply() and awaitEvent(). One mutex guards the replies,
 * the events, the closed flag and the id counter, and one condition variable announces changes to
 * them.
 */
#include "browser.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "bidi_browser.h"
#include "cdp_browser.h"

namespace mk::test {

using nlohmann::json;

Browser::~Browser() = default;

std::unique_ptr<Browser> Browser::make(BrowserKind kind) {
  if (kind == BrowserKind::Firefox) return std::make_unique<BidiBrowser>();
  return std::make_unique<CdpBrowser>();
}

const char* Browser::executable(BrowserKind kind) {
  return kind == BrowserKind::Firefox ? "/usr/bin/firefox-esr" : "/usr/bin/chromium";
}

const char* Browser::name(BrowserKind kind) { return kind == BrowserKind::Firefox ? "Firefox" : "Chromium"; }

void PrintTo(BrowserKind kind, std::ostream* out) { *out << Browser::name(kind); }

bool Browser::spawn(const std::vector<std::string>& args, const std::vector<std::pair<int, int>>& fds,
                    const std::vector<std::string>* env, const std::string& output) {
  // Its own process group: its helper processes share it, so killing the group ends them too.
  ProcessOptions options{.output = output, .ownGroup = true, .fds = fds};
  if (env) options.environment = *env;
  process_ = ChildProcess(args, options);
  return process_.pid() > 0;
}

void Browser::reap(std::chrono::milliseconds grace) { process_.reap(grace); }

bool Browser::running() { return process_.running(); }

void Browser::kill() { reap(std::chrono::milliseconds(0)); }

int Browser::nextId() {
  std::lock_guard<std::mutex> g(mutex_);
  return nextId_++;
}

void Browser::deliver(json message) {
  std::lock_guard<std::mutex> g(mutex_);
  // Events carry no id. An error whose id is null is not an integer either and is kept as an
  // event.
  if (message.contains("id") && message["id"].is_number_integer()) {
    const int id = message["id"].get<int>();
    replies_[id] = std::move(message);
  } else {
    events_.push_back(std::move(message));
  }
  changed_.notify_all();
}

void Browser::deliveryEnded() {
  std::lock_guard<std::mutex> g(mutex_);
  closed_ = true;
  changed_.notify_all();
}

json Browser::awaitReply(int id, const std::string& what, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(mutex_);
  // Looks for the reply once more after the wait, so one that arrived before the connection closed
  // is still returned.
  if (!changed_.wait_for(l, timeout, [&] { return replies_.count(id) || closed_; }) || !replies_.count(id))
    throw std::runtime_error(what + ": no reply");
  json reply = std::move(replies_[id]);
  replies_.erase(id);
  return reply;
}

size_t Browser::eventCount() {
  std::lock_guard<std::mutex> g(mutex_);
  return events_.size();
}

// Each wake-up scans again from `since`. `match` runs with the mutex held, so it must not call
// methods that lock it, such as eventCount().
json Browser::awaitEvent(const std::function<bool(const json&)>& match, size_t since, const std::string& what,
                         std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(mutex_);
  json found;
  auto seen = [&] {
    for (size_t i = since; i < events_.size(); ++i)
      if (match(events_[i])) {
        found = events_[i];
        return true;
      }
    return closed_;
  };
  if (!changed_.wait_for(l, timeout, seen) || found.is_null()) throw std::runtime_error(what + ": not seen");
  return found;
}

// Polls in the page every 10 ms; an expression that throws counts as not yet true.
json Browser::waitUntil(const Page& page, const std::string& expression, std::chrono::milliseconds timeout) {
  const std::string js = "new Promise((resolve, reject) => { const end = performance.now() + " +
                         std::to_string(timeout.count()) +
                         "; const tick = () => { let v; try { v = (" + expression +
                         "); } catch (e) { v = undefined; } if (v) resolve(v); else if (performance.now() > end) "
                         "reject(new Error('timed out waiting for: ' + " +
                         json(expression).dump() + ")); else setTimeout(tick, 10); }; tick(); })";
  // The extra time lets the page's own rejection, which names the expression, arrive first: with
  // 15 seconds the page gives up at 15 and the command at 20.
  return evaluate(page, js, timeout + std::chrono::seconds(5));
}

}  // namespace mk::test
