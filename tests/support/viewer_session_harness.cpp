/*
 * Builds a session in layers, each needing the one before: namespace, X server, painted window,
 * host, sharing switched on, browser. start() stops at the first layer that fails and puts the
 * reason in *error. Afterwards the tests drive the host over plain HTTP sockets and read the
 * picture through JavaScript evaluated in the viewer page, so painted colours can be compared with
 * decoded video. The share link, token and port are read once, in start(), and serve the later
 * calls.
 */
#include "viewer_session_harness.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "bidi_browser.h"
#include "page_scripts.h"
#include "sys/process.h"

namespace mk::test {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Splits the time because nanosleep() wants less than a second of nanoseconds: 1500 ms becomes 1 s
// and 500,000,000 ns. A signal can end it early, which the polling loops here tolerate since they
// check the clock themselves.
void pause(std::chrono::milliseconds d) {
  timespec ts{time_t(d.count() / 1000), long(d.count() % 1000) * 1'000'000L};
  nanosleep(&ts, nullptr);
}

// Dies with the test process, so a crashed or killed test leaves no server behind.
ChildProcess spawn(const std::vector<std::string>& argv, const std::vector<std::string>* env,
                   const std::string& output) {
  ProcessOptions options{.output = output, .ownGroup = true, .dieWithTest = true};
  if (env) options.environment = *env;
  return ChildProcess(argv, options);
}

// Completes a TCP connection and drops it at once, so true means only that something listens
// there.
bool canConnect(const char* address, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address, &a.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::string jsNumber(double v) {
  std::ostringstream s;
  s << v;
  return s.str();
}

}  // namespace

int runProgram(const std::vector<std::string>& argv) {
  ChildProcess p = spawn(argv, nullptr, "");
  return p.pid() > 0 ? p.wait() : -1;
}

// A window over the whole screen, above everything, painted by the test.
struct ViewerSessionHarness::Painter {
  // Stays null when the display cannot be opened; start() checks it before painting, as the
  // drawing methods use it unchecked.
  Display* dpy = nullptr;
  Window window = 0;
  GC gc = nullptr;
  int width = 0, height = 0;

  explicit Painter(const std::string& name) {
    dpy = XOpenDisplay(name.c_str());
    if (!dpy) return;
    const int screen = DefaultScreen(dpy);
    width = DisplayWidth(dpy, screen);
    height = DisplayHeight(dpy, screen);
    XSetWindowAttributes attrs{};
    // Keeps a window manager from moving, framing or resizing the window.
    attrs.override_redirect = True;
    attrs.background_pixel = BlackPixel(dpy, screen);
    // Far larger than the usual screen, so the window still covers it after xrandr enlarges it, up
    // to 8192 pixels each way; what lies outside the screen is clipped.
    window = XCreateWindow(dpy, RootWindow(dpy, screen), 0, 0, 8192, 8192, 0, CopyFromParent, InputOutput,
                           CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
    XMapRaised(dpy, window);
    gc = XCreateGC(dpy, window, 0, nullptr);
    XSync(dpy, False);
  }
  ~Painter() {
    if (!dpy) return;
    if (gc) XFreeGC(dpy, gc);
    XCloseDisplay(dpy);
  }
  // DisplayWidth() and DisplayHeight() keep the values from when the connection was opened. The
  // root window's attributes come from the server, so they follow a resize.
  void refreshSize() {
    const int screen = DefaultScreen(dpy);
    XWindowAttributes a;
    XGetWindowAttributes(dpy, RootWindow(dpy, screen), &a);
    width = a.width;
    height = a.height;
  }
  void fill(int x, int y, int w, int h, const Rgb& c) {
    // Packs the channels as 0xRRGGBB, so {255, 128, 0} becomes 0xFF8000. This relies on a 24-bit
    // TrueColor visual with red in the high byte.
    XSetForeground(dpy, gc, (unsigned long)((c[0] << 16) | (c[1] << 8) | c[2]));
    XFillRectangle(dpy, window, gc, x, y, unsigned(w), unsigned(h));
    // Waits until the server has handled the drawing, so the colour is on the screen when the call
    // returns.
    XSync(dpy, False);
  }
};

ViewerSessionHarness::ViewerSessionHarness() = default;

// The host and the painter are clients of the X server, so both end before it does.
ViewerSessionHarness::~ViewerSessionHarness() {
  stopHost();
  painter_.reset();
  xvnc_.reset();
}

std::optional<std::string> ViewerSessionHarness::unavailableReason(BrowserKind browser) {
  if (geteuid() != 0) return "a network namespace needs root";
  if (!std::filesystem::exists(Browser::executable(browser))) return std::string("no ") + Browser::executable(browser);
  if (runProgram({"sh", "-c", "command -v Xvnc >/dev/null"}) != 0) return "no Xvnc";
  if (!std::filesystem::exists(MK_BUNDLE_EXECUTABLE)) return "the bundle is not built";
  return std::nullopt;
}

bool ViewerSessionHarness::setUpNamespace(std::string* error) {
  // Moves only the calling thread, along with the threads and processes it creates later. Threads
  // that already run keep the old network, so start() must be called from the thread that will
  // make the requests.
  if (unshare(CLONE_NEWNET) != 0) {
    *error = "unshare(CLONE_NEWNET) failed";
    return false;
  }
  // A veth end has carrier only while its peer is up, so both are raised although only mkv0 gets
  // an address. The default route comes last because it needs mkv0 to be up.
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "link", "set", "lo", "up"},
      {"ip", "link", "add", "mkv0", "type", "veth", "peer", "name", "mkv1"},
      {"ip", "addr", "add", std::string(kNamespaceAddress) + "/24", "dev", "mkv0"},
      {"ip", "link", "set", "mkv0", "up"},
      {"ip", "link", "set", "mkv1", "up"},
      {"ip", "route", "add", "default", "dev", "mkv0"}};
  for (const auto& s : steps)
    if (runProgram(s) != 0) {
      *error = "namespace set-up failed at: " + s[1] + " " + s[2] + " " + s[3];
      return false;
    }
  return true;
}

bool ViewerSessionHarness::start(const ViewerSessionOptions& options, std::string* error) {
  browser_ = Browser::make(options.browser);
  // Kept so that restartHost() can launch the host in the same way.
  options_ = options;
  if (!setUpNamespace(error)) return false;
  home_ = std::make_unique<TempDir>();
  xvnc_ = std::make_unique<XvncServer>(options.geometry, options.xvncArgs);
  if (xvnc_->name().empty()) {
    *error = xvnc_->error();
    return false;
  }
  painter_ = std::make_unique<Painter>(xvnc_->name());
  if (!painter_->dpy) {
    *error = "cannot open " + xvnc_->name();
    return false;
  }
  // Painted before the host starts: red top-left, green top-right, blue bottom-left, white
  // bottom-right. A sample at (0.25, 0.25) should therefore be close to red.
  paintQuadrants({Rgb{255, 0, 0}, Rgb{0, 255, 0}, Rgb{0, 0, 255}, Rgb{255, 255, 255}});
  if (!startHost(options, error)) return false;

  HttpReply on = api("POST", "/api/direct", R"({"enabled": true})");
  json doc = on.json();
  // A body that is not JSON parses to a discarded value, which is_object() rejects, and a failed
  // connection leaves status 0, so both end here.
  if (on.status != 200 || !doc.is_object() || !doc.contains("urls") || doc["urls"].empty()) {
    *error = "Direct Network did not come on: " + std::to_string(on.status) + " " + on.body;
    return false;
  }
  // Picks the link on the veth address, since the reply may list others; if several match, the
  // last one stays.
  for (const auto& u : doc["urls"])
    if (u.is_string() && u.get<std::string>().find(kNamespaceAddress) != std::string::npos) shareURL_ = u;
  directToken_ = doc.value("token", "");
  directPort_ = doc.value("port", 0);
  if (shareURL_.empty()) {
    *error = "no share link on " + std::string(kNamespaceAddress) + ": " + on.body;
    return false;
  }
  // Chromium otherwise hides local addresses in its ICE candidates behind mDNS names; with the
  // feature off, they carry the real ones.
  if (options.browser == BrowserKind::Chromium)
    return browser_->start(error, {"--disable-features=WebRtcHideLocalIpsWithMdns"});
  // The cast relies on every browser kind other than Chromium being a BidiBrowser; a new kind
  // needs its own branch.
  auto& firefox = static_cast<BidiBrowser&>(*browser_);
  for (const auto& [name, value] : options.browserPreferences) firefox.setPreference(name, value);
  return firefox.start(error);
}

bool ViewerSessionHarness::startHost(const ViewerSessionOptions& options, std::string* error) {
  const auto root = home_->path();
  // A restart finds the same folders and settings file, since home_ outlives the host. The XDG
  // rules want the runtime folder open to its owner only, hence the chmod.
  for (const char* d : {"config", "data", "cache", "runtime"}) std::filesystem::create_directories(root / d);
  ::chmod((root / "runtime").c_str(), 0700);
  logPath_ = (root / "host.log").string();
  std::vector<std::string> env = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                  "HOME=" + root.string(),
                                  "XDG_CONFIG_HOME=" + (root / "config").string(),
                                  "XDG_DATA_HOME=" + (root / "data").string(),
                                  "XDG_CACHE_HOME=" + (root / "cache").string(),
                                  "XDG_RUNTIME_DIR=" + (root / "runtime").string(),
                                  "MARROWKITE_SETTINGS_PATH=" + (root / "settings.json").string(),
                                  "MARROWKITE_TEST=1",
                                  "DISPLAY=" + xvnc_->name()};
  env.insert(env.end(), options.hostEnvironment.begin(), options.hostEnvironment.end());
  if (options.launchedByStartCommand) {
    ProcessResult start = runProcess({.argv = {MK_BUNDLE_EXECUTABLE, "start"},
                                      .environment = withSanitizerOptions(env),
                                      .timeout = std::chrono::seconds(60)});
    const pid_t pid = runningHost(root / "runtime");
    // Stored before the checks, so stopHost() can end a host that was launched even when this
    // function reports failure.
    detachedHost_ = pid;
    // Probes the port once, without a loop, so the start command must return only after the host
    // listens.
    if (start.exitStatus != 0 || pid <= 0 || !canConnect("127.0.0.1", kLocalPort)) {
      *error = "`marrowkite start` did not start a host (status " + std::to_string(start.exitStatus) + "): " +
               start.out + start.err;
      return false;
    }
    return true;
  }
  host_ = spawn({MK_BUNDLE_EXECUTABLE, "--headless"}, &env, logPath_);
  if (host_.pid() < 0) {
    *error = "marrowkite could not be started";
    return false;
  }
  const auto end = Clock::now() + std::chrono::seconds(30);
  // Looks every 20 ms for up to 30 s. A host that exits early is reported at once with its log
  // instead of using up the whole time.
  while (Clock::now() < end) {
    if (canConnect("127.0.0.1", kLocalPort)) return true;
    if (!host_.running()) {
      *error = "marrowkite ended early: " + hostLog();
      return false;
    }
    pause(std::chrono::milliseconds(20));
  }
  *error = "marrowkite does not listen on 17581: " + hostLog();
  return false;
}

int ViewerSessionHarness::stopHost() {
  host_.stop(std::chrono::seconds(30));
  const int status = host_.wait();
  // A detached host is not a child of this process, so its end is polled for rather than waited
  // on: up to 5 s after SIGTERM, then SIGKILL.
  if (detachedHost_ > 0) {
    ::kill(detachedHost_, SIGTERM);
    const auto end = Clock::now() + std::chrono::seconds(5);
    while (!processEnded(detachedHost_) && Clock::now() < end) pause(std::chrono::milliseconds(20));
    if (!processEnded(detachedHost_)) ::kill(detachedHost_, SIGKILL);
    // Cleared so that a second call, such as the one in the destructor, cannot signal a process
    // that has since been given the same number.
    detachedHost_ = -1;
  }
  return status;
}

// Sharing is not switched on again here, and the link, token and port keep the values read in
// start().
bool ViewerSessionHarness::restartHost(std::string* error) {
  stopHost();
  return startHost(options_, error);
}

void ViewerSessionHarness::paintQuadrants(const std::array<Rgb, 4>& c) {
  painter_->refreshSize();
  // The right and lower parts take the remainder, so odd sizes leave no gap: a width of 1281
  // splits into 640 and 641.
  const int w = painter_->width, h = painter_->height, hw = w / 2, hh = h / 2;
  painter_->fill(0, 0, hw, hh, c[0]);
  painter_->fill(hw, 0, w - hw, hh, c[1]);
  painter_->fill(0, hh, hw, h - hh, c[2]);
  painter_->fill(hw, hh, w - hw, h - hh, c[3]);
}

void ViewerSessionHarness::paintRect(int x, int y, int w, int h, const Rgb& color) { painter_->fill(x, y, w, h, color); }

// The painted layout does not follow a new screen size until paintQuadrants() runs again.
int ViewerSessionHarness::xrandr(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"xrandr", "-display", xvnc_->name()};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgram(argv);
}

// Status 0 with an empty body stands for a failed connection or a reply without a complete head.
// Entries in `headers` come without a line ending.
HttpReply ViewerSessionHarness::request(const std::string& address, uint16_t port, const std::string& method,
                                        const std::string& path, const std::string& body,
                                        const std::vector<std::string>& headers) {
  HttpReply reply;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Limits each single recv(), not the whole exchange.
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return reply;
  }
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: " + address + ":" + std::to_string(port) +
                    "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  if (!body.empty()) req += "Content-Type: application/json\r\n";
  req += "\r\n" + body;
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string in;
  char buf[16384];
  // "Connection: close" makes the server end the stream, and that end marks the reply as complete.
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, size_t(n));
  }
  ::close(fd);
  const size_t head = in.find("\r\n\r\n");
  if (head == std::string::npos || in.size() < 12) return reply;
  // In "HTTP/1.1 200 OK" the code is the three characters from offset 9, hence the check for at
  // least 12 bytes.
  reply.status = std::atoi(in.substr(9, 3).c_str());
  reply.body = in.substr(head + 4);
  return reply;
}

HttpReply ViewerSessionHarness::api(const std::string& method, const std::string& path, const std::string& body) {
  // The origin spells out the port of kLocalPort as text, so the two must change together.
  return request("127.0.0.1", kLocalPort, method, path, body, {"Origin: http://127.0.0.1:17581"});
}

HttpReply ViewerSessionHarness::direct(const std::string& method, const std::string& path, const std::string& body,
                                       const std::string& cookie) {
  std::vector<std::string> headers = {"Origin: http://" + std::string(kNamespaceAddress) + ":" +
                                      std::to_string(directPort_)};
  // An empty cookie sends no Cookie header at all, rather than an empty one.
  if (!cookie.empty()) headers.push_back("Cookie: " + cookie);
  return request(kNamespaceAddress, directPort_, method, path, body, headers);
}

std::string ViewerSessionHarness::hostLog() const {
  // Opened anew on each call, so the text is what has been written by then; a file that does not
  // exist gives an empty string.
  std::ifstream in(logPath_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Counts matches that do not overlap: "aa" occurs twice in "aaaa". `text` must not be empty,
// because the search moves on by its length.
size_t ViewerSessionHarness::hostLogCount(const std::string& text) const {
  const std::string log = hostLog();
  size_t n = 0;
  for (size_t pos = log.find(text); pos != std::string::npos; pos = log.find(text, pos + text.size())) ++n;
  return n;
}

CdpBrowser& ViewerSessionHarness::cdp() {
  if (!browser_ || browser_->kind() != BrowserKind::Chromium) throw std::logic_error("the browser is not Chromium");
  return static_cast<CdpBrowser&>(*browser_);
}

Browser::Page ViewerSessionHarness::openViewer(const std::string& url, std::optional<std::pair<int, int>> screen) {
  // The script passed here fills window.__mkPCs, which videoStats() and waitForFrames() read, so
  // they need a page opened this way.
  return browser_->openPage(url.empty() ? shareURL_ : url, kRecordPeerConnections, screen);
}

json ViewerSessionHarness::evaluate(const Browser::Page& page, const std::string& js,
                                    std::chrono::milliseconds timeout) {
  return browser_->evaluate(page, js, timeout);
}

// A function expression, not a call: videoStats() appends "()", waitForFrames() binds it to a name
// and calls it repeatedly. It takes the last connection, so after a reconnect the figures are
// those of the newest.
static const char kStatsJS[] = R"JS((async () => {
  const pcs = window.__mkPCs || [];
  const pc = pcs[pcs.length - 1];
  const r = {at: performance.now()};
  if (!pc) return r;
  r.connectionState = pc.connectionState;
  (await pc.getStats()).forEach((s) => {
    if (s.type !== 'inbound-rtp' || s.kind !== 'video') return;
    for (const [k, v] of Object.entries(s))
      if (typeof v === 'number') r[k] = v;
  });
  return r;
}))JS";

json ViewerSessionHarness::videoStats(const Browser::Page& page) {
  return evaluate(page, std::string(kStatsJS) + "()");
}

bool ViewerSessionHarness::waitForFrames(const Browser::Page& page, int64_t frames,
                                         std::chrono::milliseconds timeout) {
  // The loop runs inside the page, every 50 ms, in a single evaluation. `frames` is compared with
  // the connection's total, so frames decoded before the call count.
  const std::string js = "(async () => { const stats = " + std::string(kStatsJS) +
                         "; const end = performance.now() + " + std::to_string(timeout.count()) +
                         "; for (;;) { const s = await stats(); if ((s.framesDecoded || 0) >= " +
                         std::to_string(frames) +
                         " && (s.keyFramesDecoded || 0) >= 1) return true; if (performance.now() > end) return "
                         "false; await new Promise((r) => setTimeout(r, 50)); } })()";
  // The extra 5 s let the page's own deadline pass first, so a time-out normally comes back as
  // false from the page.
  return evaluate(page, js, timeout + std::chrono::seconds(5)) == json(true);
}

// Draws the current frame at its own size and reads one pixel: 0.25 of 1280 is column 320.
// Fractions must stay below 1, since 1.0 lands just outside the picture and reads as black. Gives
// null until the video has a size.
static std::string sampleJS(double fx, double fy) {
  return "(() => { const v = document.getElementById('screen'); if (!v || !v.videoWidth) return null; "
         "const c = document.createElement('canvas'); c.width = v.videoWidth; c.height = v.videoHeight; "
         "const g = c.getContext('2d', {willReadFrequently: true}); g.drawImage(v, 0, 0); "
         "const d = g.getImageData(Math.floor(" +
         jsNumber(fx) + " * v.videoWidth), Math.floor(" + jsNumber(fy) +
         " * v.videoHeight), 1, 1).data; return [d[0], d[1], d[2]]; })()";
}

std::optional<Rgb> ViewerSessionHarness::sampleVideo(const Browser::Page& page, double fx, double fy) {
  json v = evaluate(page, sampleJS(fx, fy));
  if (!v.is_array() || v.size() != 3) return std::nullopt;
  return Rgb{v[0].get<int>(), v[1].get<int>(), v[2].get<int>()};
}

// The limit is inclusive and holds for each channel alone: {250, 8, 0} is near {255, 0, 0} with
// tolerance 8 but not with 7.
bool ViewerSessionHarness::near(const Rgb& a, const Rgb& b, int tolerance) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(a[i] - b[i]) > tolerance) return false;
  return true;
}

bool ViewerSessionHarness::waitForColor(const Browser::Page& page, double fx, double fy, const Rgb& want,
                                        int tolerance, std::chrono::milliseconds timeout) {
  // Makes the same comparison as near(), but in the page, so the wait needs no colour sent back
  // for each try. A missing picture counts as not yet matching.
  const std::string expr = "(() => { const p = " + sampleJS(fx, fy) + "; if (!p) return false; return [" +
                           std::to_string(want[0]) + "," + std::to_string(want[1]) + "," + std::to_string(want[2]) +
                           "].every((w, i) => Math.abs(w - p[i]) <= " + std::to_string(tolerance) + "); })()";
  try {
    // An exception from the wait becomes false, so the caller sees a plain failed match.
    return browser_->waitUntil(page, expr, timeout) == json(true);
  } catch (const std::exception&) {
    return false;
  }
}

std::string ViewerSessionHarness::onlySessionID() {
  json status = api("GET", "/api/status").json();
  // No session and several sessions both give an empty string, so a caller never gets an arbitrary
  // one of two. A missing "sessions" member reads as null and fails the array check.
  if (!status.is_object() || !status["sessions"].is_array() || status["sessions"].size() != 1) return "";
  return status["sessions"][0].value("id", "");
}

}  // namespace mk::test
