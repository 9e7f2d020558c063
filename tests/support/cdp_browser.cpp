/*
 * Drives one Chromium child process by exchanging NUL-ended JSON messages over two pipes. start()
 * makes the pipes, spawns the browser and starts a thread that parses what comes back and passes
 * it to deliver(). call() writes a command on the caller's own thread and blocks until the reply
 * with the same id is there, while waitEvent() blocks for a named event. Page operations are short
 * sequences of such calls, aimed at a tab by its session id, so start() must have succeeded first.
 */
#include "cdp_browser.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <vector>

#include "sys/signature.h"

namespace mk::test {

using nlohmann::json;

// The order matters: the browser is asked to quit and reaped while the reader still runs, because
// call() needs it for the reply. A failed start with no process skips straight to the descriptors,
// where -1 means never opened.
CdpBrowser::~CdpBrowser() {
  if (pid() > 0) {
    try {
      call("Browser.close", json::object(), "", std::chrono::seconds(3));
    } catch (...) {
    }
    // A bound for a browser that ignores Browser.close; then it is killed.
    reap(std::chrono::seconds(3));
  }
  if (toBrowser_ >= 0) ::close(toBrowser_);
  // The reader blocks in read() on fromBrowser_, so it is joined before that descriptor is closed;
  // closing it first could leave the thread reading a reused number.
  if (reader_.joinable()) reader_.join();
  if (fromBrowser_ >= 0) ::close(fromBrowser_);
}

bool CdpBrowser::start(std::string* error, const std::vector<std::string>& extraArgs) {
  const char* exe = executable(BrowserKind::Chromium);
  if (!std::filesystem::exists(exe)) {
    *error = std::string("no ") + exe;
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
  // Extra arguments go in front of the last element, so about:blank stays the final word of the
  // command line.
  args.insert(args.end() - 1, extraArgs.begin(), extraArgs.end());
  // Chromium refuses to run as root with its sandbox on. Index 1 is the place right after the
  // executable only as long as the launcher has not yet been put in front, so this comes before
  // the next insert.
  if (geteuid() == 0) args.insert(args.begin() + 1, "--no-sandbox");
  args.insert(args.begin(), launcher_.begin(), launcher_.end());
  // The child's ends become fds 3 and 4. The parent then closes its own copies: with replies[1]
  // still open here, the reader would never see end of file after the browser exits.
  const bool started = spawn(args, {{commands[0], 3}, {replies[1], 4}}, nullptr, "");
  ::close(commands[0]);
  ::close(replies[1]);
  // Stored before the result is checked, so that the destructor closes both ends after a failed
  // spawn too.
  toBrowser_ = commands[1];
  fromBrowser_ = replies[0];
  if (!started) {
    *error = "chromium could not be started";
    return false;
  }
  // The reader has to run before the first call(), which waits for a reply only this thread can
  // deliver. The version query then proves that the browser answers, with a longer limit than
  // usual because it includes the browser's start-up.
  reader_ = std::thread([this] { readLoop(); });
  try {
    call("Browser.getVersion", json::object(), "", std::chrono::seconds(30));
  } catch (const std::exception& e) {
    *error = std::string("chromium did not answer: ") + e.what();
    return false;
  }
  return true;
}

// Reads do not follow message borders, so bytes gather in `pending` until a NUL turns up. If one
// read brings {"id":1}, a NUL and {"id": then the first message is delivered and the six bytes
// after the NUL wait for the next read. End of file or a read error ends the loop, and
// deliveryEnded() follows.
void CdpBrowser::readLoop() {
  std::string pending;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fromBrowser_, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, size_t(n));
    size_t end;
    while ((end = pending.find('\0')) != std::string::npos) {
      // Parsing without exceptions: one thrown out of this thread would end the whole test
      // process. Text that is not JSON is dropped.
      json msg = json::parse(pending.substr(0, end), nullptr, false);
      pending.erase(0, end + 1);
      if (!msg.is_discarded()) deliver(std::move(msg));
    }
  }
  deliveryEnded();
}

json CdpBrowser::call(const std::string& method, const json& params, const std::string& session,
                      std::chrono::milliseconds timeout) {
  const int id = nextId();
  json msg = {{"id", id}, {"method", method}, {"params", params}};
  // Without a session id the command goes to the browser itself, as the Browser and Target
  // commands here do.
  if (!session.empty()) msg["sessionId"] = session;
  std::string text = msg.dump();
  text.push_back('\0');
  // A pipe may take only part of a long message, such as one with a big preload script, so writing
  // goes on from `off` until the closing NUL is out too.
  for (size_t off = 0; off < text.size();) {
    const ssize_t n = ::write(toBrowser_, text.data() + off, text.size() - off);
    if (n <= 0) throw std::runtime_error(method + ": the browser pipe is closed");
    off += size_t(n);
  }
  json reply = awaitReply(id, method, timeout);
  if (reply.contains("error")) throw std::runtime_error(method + ": " + reply["error"].dump());
  return reply.value("result", json::object());
}

json CdpBrowser::waitEvent(const std::string& method, const std::string& session, size_t since,
                           std::chrono::milliseconds timeout) {
  // An event without a sessionId counts as having an empty one, so an empty `session` matches
  // browser-level events and not those of a tab.
  return awaitEvent(
             [&](const json& e) { return e.value("method", "") == method && e.value("sessionId", "") == session; },
             since, method, timeout)
      .value("params", json::object());
}

CdpBrowser::Page CdpBrowser::attachNewTab() {
  Page page;
  page.targetId = call("Target.createTarget", {{"url", "about:blank"}})["targetId"];
  // "flatten" makes the tab's messages travel over this same pipe, marked with a sessionId, which
  // call() and waitEvent() depend on.
  page.session = call("Target.attachToTarget", {{"targetId", page.targetId}, {"flatten", true}})["sessionId"];
  // Page events are sent only once the domain is enabled; without this navigate() would wait for a
  // load event that never comes.
  call("Page.enable", json::object(), page.session);
  call("Runtime.enable", json::object(), page.session);
  // The page believes it has the keyboard, as a foreground tab would.
  call("Emulation.setFocusEmulationEnabled", {{"enabled", true}}, page.session);
  call("Page.bringToFront", json::object(), page.session);
  return page;
}

void CdpBrowser::navigate(const Page& page, const std::string& url, const std::string& preload) {
  // Registered before navigating so that it runs ahead of the page's own scripts. It stays
  // registered for later documents in the tab.
  if (!preload.empty()) call("Page.addScriptToEvaluateOnNewDocument", {{"source", preload}}, page.session);
  // The mark is taken before the command, so a load event that arrives before waitEvent() is
  // entered still counts, and one from an earlier document does not.
  const size_t mark = eventMark();
  call("Page.navigate", {{"url", url}}, page.session);
  waitEvent("Page.loadEventFired", page.session, mark);
}

CdpBrowser::Page CdpBrowser::openPage(const std::string& url, const std::string& preload,
                                      std::optional<std::pair<int, int>> screen) {
  Page page = attachNewTab();
  if (screen)
    call("Emulation.setDeviceMetricsOverride",
         {{"width", 1000}, {"height", 800}, {"deviceScaleFactor", 1}, {"mobile", false},
          {"screenWidth", screen->first}, {"screenHeight", screen->second}},
         page.session);
  navigate(page, url, preload);
  return page;
}

void CdpBrowser::setDevice(const Page& page, const Device& device) {
  // A square counts as portrait. 390x844 gives portraitPrimary at angle 0, 844x390 gives
  // landscapePrimary at angle 90.
  const bool portrait = device.height >= device.width;
  call("Emulation.setDeviceMetricsOverride",
       {{"width", device.width},
        {"height", device.height},
        {"deviceScaleFactor", device.scale},
        {"mobile", device.touch},
        {"screenWidth", device.width},
        {"screenHeight", device.height},
        {"screenOrientation", {{"type", portrait ? "portraitPrimary" : "landscapePrimary"}, {"angle", portrait ? 0 : 90}}}},
       page.session);
  call("Emulation.setTouchEmulationEnabled", {{"enabled", device.touch}, {"maxTouchPoints", device.touch ? 5 : 1}},
       page.session);
}

CdpBrowser::Page CdpBrowser::openDevicePage(const std::string& url, const Device& device, const std::string& preload) {
  Page page = attachNewTab();
  // Set while the tab still shows about:blank, so the first script at `url` already sees the
  // device's size and touch support.
  setDevice(page, device);
  navigate(page, url, preload);
  return page;
}

void CdpBrowser::close(const Page& page) { call("Target.closeTarget", {{"targetId", page.targetId}}); }

// A promise is awaited and its value returned as JSON. A result without a value, such as
// undefined, comes back as null; a script that throws or a promise that rejects becomes a
// std::runtime_error.
json CdpBrowser::evaluate(const Page& page, const std::string& expression, std::chrono::milliseconds timeout) {
  json r = call("Runtime.evaluate",
                {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}}, page.session,
                timeout);
  if (r.contains("exceptionDetails"))
    throw std::runtime_error("page script failed: " + r["exceptionDetails"].dump());
  return r["result"].value("value", json());
}

CdpInput CdpBrowser::input(const Page& page) {
  // The session id is copied, so the CdpInput may outlive `page`, but it holds `this` and must not
  // outlive the browser object.
  return CdpInput([this, session = page.session](const std::string& m, const json& p) { return call(m, p, session); });
}

void CdpBrowser::pointerMove(const Page& page, double x, double y) { input(page).move(x, y); }

void CdpBrowser::click(const Page& page, double x, double y, const std::string& button) {
  input(page).click(x, y, button);
}

void CdpBrowser::tapLetter(const Page& page, char lower) { input(page).tap(CdpInput::letter(lower, false)); }

void CdpBrowser::tapEnter(const Page& page) { input(page).tap(CdpInput::enter()); }

std::string CdpBrowser::screenshotPNG(const Page& page) {
  json shot = call("Page.captureScreenshot", {{"format", "png"}}, page.session, std::chrono::seconds(30));
  // Missing or undecodable data gives an empty string, not an exception.
  return decodeBase64(shot.value("data", "")).value_or("");
}

}  // namespace mk::test
