#include "cdp_browser.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace mk::test {

using nlohmann::json;

CdpBrowser::~CdpBrowser() {
  if (pid_ > 0) {
    try {
      call("Browser.close", json::object(), "", std::chrono::seconds(3));
    } catch (...) {
    }
    // A bound for a browser that ignores Browser.close; then it is killed.
    int status = 0;
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) gone = true;
      else ::poll(nullptr, 0, 30);
    }
    if (!gone) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  if (toBrowser_ >= 0) ::close(toBrowser_);
  if (reader_.joinable()) reader_.join();
  if (fromBrowser_ >= 0) ::close(fromBrowser_);
}

void CdpBrowser::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

bool CdpBrowser::start(std::string* error, const std::vector<std::string>& extraArgs) {
  const char* exe = "/usr/bin/chromium";
  if (!std::filesystem::exists(exe)) {
    *error = "no /usr/bin/chromium";
    return false;
  }
  profile_ = std::make_unique<TempDir>();
  int commands[2], replies[2];
  if (pipe2(commands, O_CLOEXEC) != 0 || pipe2(replies, O_CLOEXEC) != 0) {
    *error = "pipe failed";
    return false;
  }
  std::vector<std::string> args = {exe,
                                   "--headless",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + profile_->path().string(),
                                   "--remote-debugging-pipe",
                                   "--window-size=1000,800",
                                   // A tab opened by the test must not have its timers slowed down.
                                   "--disable-background-timer-throttling",
                                   "--disable-renderer-backgrounding",
                                   "--disable-backgrounding-occluded-windows",
                                   "about:blank"};
  args.insert(args.end() - 1, extraArgs.begin(), extraArgs.end());
  if (geteuid() == 0) args.insert(args.begin() + 1, "--no-sandbox");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, commands[0], 3);
  posix_spawn_file_actions_adddup2(&actions, replies[1], 4);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  const int rc = posix_spawn(&pid_, exe, &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(commands[0]);
  ::close(replies[1]);
  toBrowser_ = commands[1];
  fromBrowser_ = replies[0];
  if (rc != 0) {
    pid_ = -1;
    *error = "chromium could not be started";
    return false;
  }
  reader_ = std::thread([this] { readLoop(); });
  try {
    call("Browser.getVersion", json::object(), "", std::chrono::seconds(30));
  } catch (const std::exception& e) {
    *error = std::string("chromium did not answer: ") + e.what();
    return false;
  }
  return true;
}

void CdpBrowser::readLoop() {
  std::string pending;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fromBrowser_, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, size_t(n));
    size_t end;
    while ((end = pending.find('\0')) != std::string::npos) {
      json msg = json::parse(pending.substr(0, end), nullptr, false);
      pending.erase(0, end + 1);
      if (msg.is_discarded()) continue;
      std::lock_guard<std::mutex> g(mutex_);
      if (msg.contains("id") && msg["id"].is_number_integer()) {
        const int id = msg["id"].get<int>();
        replies_[id] = std::move(msg);
      } else {
        events_.push_back(std::move(msg));
      }
      changed_.notify_all();
    }
  }
  std::lock_guard<std::mutex> g(mutex_);
  closed_ = true;
  changed_.notify_all();
}

json CdpBrowser::call(const std::string& method, const json& params, const std::string& session,
                      std::chrono::milliseconds timeout) {
  int id;
  {
    std::lock_guard<std::mutex> g(mutex_);
    id = nextId_++;
  }
  json msg = {{"id", id}, {"method", method}, {"params", params}};
  if (!session.empty()) msg["sessionId"] = session;
  std::string text = msg.dump();
  text.push_back('\0');
  for (size_t off = 0; off < text.size();) {
    const ssize_t n = ::write(toBrowser_, text.data() + off, text.size() - off);
    if (n <= 0) throw std::runtime_error(method + ": the browser pipe is closed");
    off += size_t(n);
  }
  std::unique_lock<std::mutex> l(mutex_);
  if (!changed_.wait_for(l, timeout, [&] { return replies_.count(id) || closed_; }) || !replies_.count(id))
    throw std::runtime_error(method + ": no reply");
  json reply = std::move(replies_[id]);
  replies_.erase(id);
  if (reply.contains("error")) throw std::runtime_error(method + ": " + reply["error"].dump());
  return reply.value("result", json::object());
}

size_t CdpBrowser::eventMark() {
  std::lock_guard<std::mutex> g(mutex_);
  return events_.size();
}

json CdpBrowser::waitEvent(const std::string& method, const std::string& session, size_t since,
                           std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(mutex_);
  json found;
  auto seen = [&] {
    for (size_t i = since; i < events_.size(); ++i) {
      const json& e = events_[i];
      if (e.value("method", "") == method && e.value("sessionId", "") == session) {
        found = e;
        return true;
      }
    }
    return closed_;
  };
  if (!changed_.wait_for(l, timeout, seen) || found.is_null()) throw std::runtime_error(method + ": not seen");
  return found.value("params", json::object());
}

CdpBrowser::Page CdpBrowser::open(const std::string& url) {
  Page page;
  page.targetId = call("Target.createTarget", {{"url", "about:blank"}})["targetId"];
  page.session = call("Target.attachToTarget", {{"targetId", page.targetId}, {"flatten", true}})["sessionId"];
  call("Page.enable", json::object(), page.session);
  call("Runtime.enable", json::object(), page.session);
  // The page believes it has the keyboard, as a foreground tab would.
  call("Emulation.setFocusEmulationEnabled", {{"enabled", true}}, page.session);
  call("Page.bringToFront", json::object(), page.session);
  const size_t mark = eventMark();
  call("Page.navigate", {{"url", url}}, page.session);
  waitEvent("Page.loadEventFired", page.session, mark);
  return page;
}

void CdpBrowser::close(const Page& page) { call("Target.closeTarget", {{"targetId", page.targetId}}); }

json CdpBrowser::evaluate(const Page& page, const std::string& expression, std::chrono::milliseconds timeout) {
  json r = call("Runtime.evaluate",
                {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}}, page.session,
                timeout);
  if (r.contains("exceptionDetails"))
    throw std::runtime_error("page script failed: " + r["exceptionDetails"].dump());
  return r["result"].value("value", json());
}

json CdpBrowser::waitUntil(const Page& page, const std::string& expression, std::chrono::milliseconds timeout) {
  const std::string js = "new Promise((resolve, reject) => { const end = performance.now() + " +
                         std::to_string(timeout.count()) +
                         "; const tick = () => { let v; try { v = (" + expression +
                         "); } catch (e) { v = undefined; } if (v) resolve(v); else if (performance.now() > end) "
                         "reject(new Error('timed out waiting for: ' + " +
                         json(expression).dump() + ")); else setTimeout(tick, 10); }; tick(); })";
  return evaluate(page, js, timeout + std::chrono::seconds(5));
}

}  // namespace mk::test
