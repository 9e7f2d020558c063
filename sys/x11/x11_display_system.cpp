// RandR displays, modes and virtual monitors.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

#include "sys/display_system.h"
#include "sys/x11/x11_display.h"

namespace mk {

namespace {

// The physical size a virtual monitor reports, as a 24-inch 16:10 screen would.
constexpr int kVirtualWidthMm = 520;
// With the width this gives 520:325, which is 16:10, whatever pixel size the monitor is given, so
// its reported density changes with its resolution.
constexpr int kVirtualHeightMm = 325;
// The largest virtual monitor, in pixels per side.
constexpr int kVirtualMaxPixels = 8192;
// Used by fitScreen() when the screen reports no physical size to derive a density from.
constexpr int kScreenDpiFallback = 96;

// A pixel rectangle in root coordinates. right() and bottom() are exclusive: x = 1920 with w =
// 1280 gives right() = 3200, the first column outside.
struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  bool empty() const { return w <= 0 || h <= 0; }
  int right() const { return x + w; }
  int bottom() const { return y + h; }
};

// The bounding box from the origin: the framebuffer always starts at (0, 0).
void extend(Rect& box, const Rect& r) {
  // An empty rectangle must not widen the box, even when its x or y lies far out.
  if (r.empty()) return;
  // The position counts as well as the size: a 1920x1080 box extended by a 1280x1024 rectangle at
  // (1920, 0) becomes 3200x1080.
  box.w = std::max(box.w, r.right());
  box.h = std::max(box.h, r.bottom());
}

// The cast to unsigned char is required, because tolower() is undefined for negative values other
// than EOF and char may be signed.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Copies the name out because Xlib allocates it and it must go back through XFree. A null reply
// gives an empty string.
std::string atomName(Display* d, Atom a) {
  std::string out;
  if (char* s = XGetAtomName(d, a)) {
    out = s;
    XFree(s);
  }
  return out;
}

// A copy of one RandR monitor that outlives the reply it came from. An empty `outputs` marks a
// monitor with no hardware behind it, which is how the rest of the code tells virtual monitors
// from real ones.
struct MonitorEntry {
  Atom name = 0;
  bool primary = false;
  Rect rect;
  std::vector<RROutput> outputs;
};

// Makes a round trip on each call and caches nothing, so the result reflects changes just made on
// this connection. With `activeOnly` false the server lists inactive monitors too, which the
// framebuffer fit and the leftover search need.
std::vector<MonitorEntry> readMonitors(Display* d, Window root, bool activeOnly) {
  int n = 0;
  XRRMonitorInfo* info = XRRGetMonitors(d, root, activeOnly ? True : False, &n);
  std::vector<MonitorEntry> out;
  for (int i = 0; i < n; ++i) {
    MonitorEntry m;
    m.name = info[i].name;
    m.primary = info[i].primary != 0;
    m.rect = {info[i].x, info[i].y, info[i].width, info[i].height};
    // The ids are copied since the array belongs to `info`, which is freed below.
    m.outputs.assign(info[i].outputs, info[i].outputs + info[i].noutput);
    out.push_back(std::move(m));
  }
  if (info) XRRFreeMonitors(info);
  return out;
}

// The pixel size equals the logical size here, since a hardware mode has no scale. The id is the
// RandR mode id that apply() later looks up again.
SystemDisplayMode modeFromInfo(const XRRModeInfo& mi) {
  SystemDisplayMode m;
  m.id = static_cast<uint32_t>(mi.id);
  m.width = m.pixelWidth = static_cast<int>(mi.width);
  m.height = m.pixelHeight = static_cast<int>(mi.height);
  m.refreshRate = x11::refreshRateFromTimings(mi.dotClock, mi.hTotal, mi.vTotal, (mi.modeFlags & RR_DoubleScan) != 0,
                                              (mi.modeFlags & RR_Interlace) != 0);
  return m;
}

// `res` must not be null. Callers check an OutputInfo built from the same resources first, which
// is null whenever they are. The result points into `res` and dies with it.
const XRRModeInfo* findMode(const XRRScreenResources* res, RRMode id) {
  for (int i = 0; i < res->nmode; ++i)
    if (res->modes[i].id == id) return &res->modes[i];
  return nullptr;
}

// Owners for the RandR replies.
struct Resources {
  // Null when the request failed, so users check it or hand it to OutputInfo and CrtcInfo, which
  // accept null. The "Current" request returns the configuration the server already knows, without
  // a slow probe of the outputs.
  XRRScreenResources* p;
  explicit Resources(Display* d, Window root) : p(XRRGetScreenResourcesCurrent(d, root)) {}
  ~Resources() {
    if (p) XRRFreeScreenResources(p);
  }
};
// Null resources give a null `p`, so one check of `p` covers both failures.
struct OutputInfo {
  XRROutputInfo* p;
  OutputInfo(Display* d, XRRScreenResources* res, RROutput o) : p(res ? XRRGetOutputInfo(d, res, o) : nullptr) {}
  ~OutputInfo() {
    if (p) XRRFreeOutputInfo(p);
  }
};
// Also null for CRTC 0, which is what an output that is switched off reports.
struct CrtcInfo {
  XRRCrtcInfo* p;
  CrtcInfo(Display* d, XRRScreenResources* res, RRCrtc c) : p(res && c ? XRRGetCrtcInfo(d, res, c) : nullptr) {}
  ~CrtcInfo() {
    if (p) XRRFreeCrtcInfo(p);
  }
};

// Keeps other clients from being served while a multi-step change is under way. Do not nest it:
// the server does not count grabs, so an inner one would release the outer one early. That is why
// fitScreen(), setMonitor() and deleteMonitor() take none themselves.
struct Grab {
  Display* d;
  explicit Grab(Display* dpy) : d(dpy) { XGrabServer(d); }
  ~Grab() {
    XUngrabServer(d);
    // Pushes the ungrab out of Xlib's buffer at once. Left there, it would keep every other client
    // frozen until the next flush.
    XSync(d, False);
  }
};

// The connection and the virtual monitors this process made, shared by the system and its monitors.
struct Server {
  // One virtual monitor's state. makeMonitor() creates it empty, setSize() gives it a size, and
  // extendDesktop() gives it a position and sets `placed`. Until then the server has no such
  // monitor.
  struct Own {
    Rect rect;  // pixels; x and y are meaningful once placed
    int scale = 1;
    bool placed = false;
  };

  explicit Server(std::string n) : name(std::move(n)) {}

  std::string name;
  // Guards `conn` and `own`. The methods here do not lock it; the public methods of the display
  // system and the virtual monitor do, and it is not recursive.
  std::mutex mutex;
  std::unique_ptr<x11::Connection> conn;
  std::map<Atom, Own> own;

  // Opens the connection at the first use; throws PlatformError without an X display, gives nothing without
  // RandR 1.5 (monitors).
  Display* dpy() {
    if (!conn) {
      auto c = std::make_unique<x11::Connection>(name);
      int event = 0, error = 0, major = 0, minor = 0;
      // Versions 1.5 and 2.0 pass, 1.4 does not. `conn` is set only after this test, so a refused
      // or failed attempt leaves it null and the next call tries again.
      if (!XRRQueryExtension(c->display(), &event, &error) || !XRRQueryVersion(c->display(), &major, &minor) ||
          major < 1 || (major == 1 && minor < 5))
        return nullptr;
      conn = std::move(c);
    }
    return conn->display();
  }
  // Turns the exception for a missing display into the same null that missing RandR gives, so
  // callers have one failure to handle.
  Display* tryDpy() {
    try {
      return dpy();
    } catch (const std::exception&) {
      return nullptr;
    }
  }
  // Needs an open connection, so call it only after dpy() or tryDpy() gave a display.
  Window root() const { return conn->root(); }

  std::pair<int, int> screenSize() {
    // Asks the server rather than using DisplayWidth(), whose value is cached in Xlib and would
    // not show a resize made a moment ago.
    XWindowAttributes a{};
    XGetWindowAttributes(conn->display(), root(), &a);
    return {a.width, a.height};
  }

  // Sets the framebuffer to hold every enabled CRTC, every output-less monitor except `without` and `extra`.
  // With `grow` only, it never gets smaller (so the current CRTCs stay inside it during a change). Gives the
  // X error code, 0 on success.
  int fitScreen(const Rect* extra, bool grow, Atom without = None) {
    // Collects the needed box, clamps it to the server's minimum, and sends a request only when
    // the size really differs.
    Display* d = conn->display();
    Rect need;
    {
      Resources res(d, root());
      if (!res.p) return BadImplementation;
      for (int i = 0; i < res.p->ncrtc; ++i) {
        CrtcInfo ci(d, res.p, res.p->crtcs[i]);
        if (ci.p && ci.p->mode != None) extend(need, {ci.p->x, ci.p->y, int(ci.p->width), int(ci.p->height)});
      }
    }
    // Monitors with outputs are already covered by their CRTCs above. Virtual ones have no CRTC,
    // so without this pass a trim would cut them off.
    for (const auto& m : readMonitors(d, root(), false))
      if (m.outputs.empty() && m.name != without) extend(need, m.rect);
    if (extra) extend(need, *extra);
    auto [cw, ch] = screenSize();
    int minW = 0, minH = 0, maxW = 0, maxH = 0;
    XRRGetScreenSizeRange(d, root(), &minW, &minH, &maxW, &maxH);
    int w = std::max(need.w, minW), h = std::max(need.h, minH);
    if (grow) w = std::max(w, cw), h = std::max(h, ch);
    if (w == cw && h == ch) return Success;
    // Refused before anything is sent, so the present size stays as it is.
    if (w > maxW || h > maxH) return BadValue;
    // The physical size follows the pixels at the screen's present density.
    const int screen = DefaultScreen(d);
    const int pxW = DisplayWidth(d, screen), pxH = DisplayHeight(d, screen);
    const int mmW = DisplayWidthMM(d, screen), mmH = DisplayHeightMM(d, screen);
    // Scales by the present ratio and rounds: with 1920 px over 508 mm, 3840 px gives 1016 mm.
    // Without a ratio, 96 dpi makes 1920 px 508 mm. At least 1 mm is reported.
    auto mm = [](int px, int refPx, int refMm) {
      if (refPx > 0 && refMm > 0) return std::max(1, int(double(px) * refMm / refPx + 0.5));
      return std::max(1, int(px * 25.4 / kScreenDpiFallback + 0.5));
    };
    x11::ErrorTrap trap(*conn);
    XRRSetScreenSize(d, root(), w, h, mm(w, pxW, mmW), mm(h, pxH, mmH));
    return trap.sync();
  }

  // The server refuses to replace a monitor in place (BadValue), so one that exists is taken down first; the
  // caller holds the server grab, so no client sees it missing.
  int setMonitor(Atom name, const Rect& r, const Rect* previous = nullptr) {
    // Returns the X error code, 0 on success. If the new monitor is refused, the one at `previous`
    // is put back.
    Display* d = conn->display();
    if (previous) {
      // This trap has its own scope, so an error from the delete is not taken for one from the set
      // request below.
      x11::ErrorTrap trap(*conn);
      XRRDeleteMonitor(d, root(), name);
      trap.sync();
    }
    XRRMonitorInfo* m = XRRAllocateMonitor(d, 0);
    if (!m) return BadAlloc;
    m->name = name;
    m->primary = False;
    m->automatic = False;
    m->x = r.x, m->y = r.y, m->width = r.w, m->height = r.h;
    m->mwidth = kVirtualWidthMm, m->mheight = kVirtualHeightMm;
    x11::ErrorTrap trap(*conn);
    XRRSetMonitor(d, root(), m);
    XRRFreeMonitors(m);
    const int e = trap.sync();
    // The restoring call passes no `previous`, so it cannot recurse again. The first error is
    // still the one returned.
    if (e && previous) setMonitor(name, *previous);
    return e;
  }

  // Takes the monitor away, then trims the framebuffer to what is left. `name` is passed on so
  // that its rectangle is left out of the fit in any case.
  void deleteMonitor(Atom name) {
    Display* d = conn->display();
    {
      x11::ErrorTrap trap(*conn);
      XRRDeleteMonitor(d, root(), name);
      trap.sync();
    }
    fitScreen(nullptr, false, name);
  }

  // Puts an own monitor at `r` (moving it from `previous` when it is already there), with the framebuffer
  // grown first and trimmed after.
  int placeMonitor(Atom name, const Rect& r, const Rect* previous) {
    // Held until return, so other clients see the layout before or after the change but no step
    // between.
    Grab grab(conn->display());
    // With a 1920x1080 screen and a 2560x1600 monitor at (1920, 0), the framebuffer grows to
    // 4480x1600 before the monitor is set.
    if (int e = fitScreen(&r, true)) return e;
    if (int e = setMonitor(name, r, previous)) {
      // The old monitor, if there was one, is back by now, so this only takes back the growth.
      fitScreen(nullptr, false);
      return e;
    }
    return fitScreen(nullptr, false);
  }
};

// A handle that holds just the name atom; size and position live in Server::own. It shares
// ownership of the server, so it may outlive the display system that made it.
class X11VirtualMonitor final : public SystemVirtualMonitor {
 public:
  X11VirtualMonitor(std::shared_ptr<Server> server, Atom name) : server_(std::move(server)), name_(name) {}
  ~X11VirtualMonitor() override {
    std::lock_guard lock(server_->mutex);
    auto it = server_->own.find(name_);
    if (it == server_->own.end()) return;
    // Read before the erase invalidates `it`. A monitor that was never placed does not exist on
    // the server and needs no request.
    const bool placed = it->second.placed;
    server_->own.erase(it);
    if (placed && server_->conn) server_->deleteMonitor(name_);
  }

  // Atoms are 32-bit values in the X protocol, so the cast loses nothing.
  uint32_t displayID() const override { return static_cast<uint32_t>(name_); }

  bool setSize(int width, int height, bool hiDPI) override {
    std::lock_guard lock(server_->mutex);
    auto it = server_->own.find(name_);
    if (it == server_->own.end()) return false;
    const int scale = hiDPI ? 2 : 1;
    // Computed in 64 bits so that doubling a huge width cannot overflow before the range check.
    // With hiDPI, 4096 becomes 8192 and is accepted, while 4097 becomes 8194 and is refused.
    const int64_t pw = int64_t(width) * scale, ph = int64_t(height) * scale;
    if (pw < 1 || ph < 1 || pw > kVirtualMaxPixels || ph > kVirtualMaxPixels) return false;
    // Works on a copy, so a refused resize leaves the recorded rectangle matching what the server
    // shows.
    Server::Own next = it->second;
    next.rect.w = int(pw), next.rect.h = int(ph);
    next.scale = scale;
    // Before placement the size is only recorded, and extendDesktop() uses it later. Afterwards
    // the monitor is replaced where it stands.
    if (next.placed) {
      if (!server_->tryDpy() || server_->placeMonitor(name_, next.rect, &it->second.rect) != Success) return false;
    }
    it->second = next;
    return true;
  }

 private:
  std::shared_ptr<Server> server_;
  Atom name_;
};

// Screen ids are the monitors' name atoms. 0 is free to mean the whole screen, because no atom has
// that value.
class X11DisplaySystem final : public DisplaySystem {
 public:
  explicit X11DisplaySystem(std::string name) : server_(std::make_shared<Server>(std::move(name))) {}

  std::vector<SystemScreen> screens() override {
    std::lock_guard lock(server_->mutex);
    Display* d = server_->tryDpy();
    if (!d) return {};
    std::vector<SystemScreen> out;
    Resources res(d, server_->root());
    for (const auto& m : readMonitors(d, server_->root(), true)) {
      SystemScreen s;
      s.id = static_cast<uint32_t>(m.name);
      s.name = atomName(d, m.name);
      s.primary = m.primary;
      s.x = m.rect.x, s.y = m.rect.y, s.width = m.rect.w, s.height = m.rect.h;
      // The output's connector name is preferred over the monitor's name; a monitor without
      // outputs falls back to its own name.
      std::string stable = s.name;
      if (!m.outputs.empty()) {
        OutputInfo oi(d, res.p, m.outputs.front());
        if (oi.p && oi.p->name) stable = oi.p->name;
      }
      s.stableID = lower(stable);
      out.push_back(std::move(s));
    }
    if (out.empty()) {
      // A server without monitors still has its screen.
      auto [w, h] = server_->screenSize();
      out.push_back(SystemScreen{0, "screen", "screen", true, 0, 0, w, h});
    }
    return out;
  }

  std::optional<SystemDisplayMode> currentMode(uint32_t display) override {
    std::lock_guard lock(server_->mutex);
    Display* d = server_->tryDpy();
    if (!d) return std::nullopt;
    return currentLocked(d, display);
  }

  std::vector<SystemDisplayMode> allModes(uint32_t display) override {
    std::lock_guard lock(server_->mutex);
    Display* d = server_->tryDpy();
    if (!d) return {};
    // A monitor without outputs has no mode list, so it offers just the mode it is in.
    auto m = findMonitor(d, display);
    if (!m || m->outputs.empty()) {
      auto only = currentLocked(d, display);
      return only ? std::vector<SystemDisplayMode>{*only} : std::vector<SystemDisplayMode>{};
    }
    Resources res(d, server_->root());
    OutputInfo oi(d, res.p, m->outputs.front());
    std::vector<SystemDisplayMode> out;
    if (!oi.p) return out;
    // The output lists mode ids only; size and timings come from the shared table, and ids missing
    // there are skipped.
    for (int k = 0; k < oi.p->nmode; ++k)
      if (const XRRModeInfo* mi = findMode(res.p, oi.p->modes[k])) out.push_back(modeFromInfo(*mi));
    return out;
  }

  DisplayConfigResult apply(uint32_t display, const SystemDisplayMode& mode) override {
    using Stage = DisplayConfigResult::Stage;
    std::lock_guard lock(server_->mutex);
    Display* d = server_->tryDpy();
    if (!d) return {Stage::begin, 0};
    // Virtual monitors have no outputs and stop here; they are resized through setSize() instead.
    auto m = findMonitor(d, display);
    if (!m || m->outputs.empty()) return {Stage::begin, 0};
    Resources res(d, server_->root());
    OutputInfo oi(d, res.p, m->outputs.front());
    if (!oi.p || !oi.p->crtc) return {Stage::begin, 0};
    CrtcInfo ci(d, res.p, oi.p->crtc);
    const XRRModeInfo* target = findMode(res.p, mode.id);
    if (!ci.p || !target) return {Stage::begin, 0};
    // A CRTC turned by 90 or 270 degrees covers the mode with its sides swapped: 1920x1080 takes
    // 1080x1920 of the framebuffer.
    const bool quarter = (ci.p->rotation & (RR_Rotate_90 | RR_Rotate_270)) != 0;
    const Rect next{ci.p->x, ci.p->y, int(quarter ? target->height : target->width),
                    int(quarter ? target->width : target->height)};

    // Covers growing, switching and trimming up to the return. The framebuffer has to grow first
    // because the server rejects a CRTC that reaches outside it.
    Grab grab(d);
    if (int e = server_->fitScreen(&next, true)) return {Stage::configure, e};
    // A grown screen may have a newer configuration time than the resources read above.
    Resources now(d, server_->root());
    if (!now.p) return {Stage::configure, BadImplementation};
    // Position, rotation and outputs are passed back unchanged, so only the mode differs.
    Status st = XRRSetCrtcConfig(d, now.p, oi.p->crtc, CurrentTime, ci.p->x, ci.p->y, mode.id, ci.p->rotation,
                                 ci.p->outputs, ci.p->noutput);
    if (st != RRSetConfigSuccess) {
      server_->fitScreen(nullptr, false);
      return {Stage::configure, int(st)};
    }
    if (int e = server_->fitScreen(nullptr, false)) {
      // The display goes back to where it was.
      XRRSetCrtcConfig(d, now.p, oi.p->crtc, CurrentTime, ci.p->x, ci.p->y, ci.p->mode, ci.p->rotation,
                       ci.p->outputs, ci.p->noutput);
      server_->fitScreen(nullptr, false);
      return {Stage::complete, e};
    }
    return {};
  }

  std::unique_ptr<SystemVirtualMonitor> makeMonitor(const std::string& name) override {
    std::lock_guard lock(server_->mutex);
    Display* d = server_->tryDpy();
    if (!d || name.empty()) return nullptr;
    // False creates the atom if needed. Nothing else reaches the server until the monitor is
    // placed.
    const Atom atom = XInternAtom(d, name.c_str(), False);
    // A name already in use is refused, so two handles never share one entry and destroy each
    // other's monitor.
    if (atom == None || server_->own.count(atom)) return nullptr;
    server_->own[atom] = Server::Own{};
    return std::make_unique<X11VirtualMonitor>(server_, atom);
  }

  DisplayConfigResult extendDesktop(SystemVirtualMonitor& monitor, int x, int y) override {
    using Stage = DisplayConfigResult::Stage;
    std::lock_guard lock(server_->mutex);
    Display* d = server_->tryDpy();
    const Atom atom = static_cast<Atom>(monitor.displayID());
    auto it = server_->own.find(atom);
    // The rectangle is empty until setSize() has succeeded, so that call must come first.
    if (!d || it == server_->own.end() || it->second.rect.empty()) return {Stage::begin, 0};
    Rect r = it->second.rect;
    // The framebuffer starts at (0, 0), so a position left of or above it is moved to the edge: x
    // = -1920 becomes 0.
    r.x = std::max(0, x), r.y = std::max(0, y);
    const Rect previous = it->second.rect;
    // A second call moves the monitor, which requires the old rectangle for the delete and for a
    // possible restore.
    if (int e = server_->placeMonitor(atom, r, it->second.placed ? &previous : nullptr))
      return {Stage::complete, e};
    it->second.rect = r;
    it->second.placed = true;
    return {};
  }

  void removeLeftoverMonitors(const std::string& name) override {
    std::lock_guard lock(server_->mutex);
    Display* d = server_->tryDpy();
    if (!d || name.empty()) return;
    // True only looks the atom up. None means that the name is unknown to the server, so no
    // monitor can carry it.
    const Atom atom = XInternAtom(d, name.c_str(), True);
    // A name this process holds is in use, not left over.
    if (atom == None || server_->own.count(atom)) return;
    for (const auto& m : readMonitors(d, server_->root(), false))
      if (m.name == atom && m.outputs.empty()) {
        Grab grab(d);
        server_->deleteMonitor(atom);
      }
  }

 private:
  std::optional<MonitorEntry> findMonitor(Display* d, uint32_t display) {
    for (auto& m : readMonitors(d, server_->root(), true))
      if (static_cast<uint32_t>(m.name) == display) return m;
    return std::nullopt;
  }

  // The caller holds the mutex. The id is 0 in results that have no RandR mode behind them.
  std::optional<SystemDisplayMode> currentLocked(Display* d, uint32_t display) {
    if (display == 0) {
      // The whole screen of a server without monitors.
      if (!readMonitors(d, server_->root(), true).empty()) return std::nullopt;
      auto [w, h] = server_->screenSize();
      return SystemDisplayMode{0, w, h, w, h, 0, true};
    }
    auto m = findMonitor(d, display);
    if (!m) return std::nullopt;
    if (auto own = server_->own.find(m->name); own != server_->own.end()) {
      // The server knows only pixels, so the logical size comes from the recorded scale: 3840x2400
      // at scale 2 is reported as 1920x1200.
      const int s = own->second.scale;
      return SystemDisplayMode{0, m->rect.w / s, m->rect.h / s, m->rect.w, m->rect.h, 60, true};
    }
    if (m->outputs.empty()) return SystemDisplayMode{0, m->rect.w, m->rect.h, m->rect.w, m->rect.h, 0, true};
    Resources res(d, server_->root());
    OutputInfo oi(d, res.p, m->outputs.front());
    if (!oi.p || !oi.p->crtc) return std::nullopt;
    CrtcInfo ci(d, res.p, oi.p->crtc);
    if (!ci.p || ci.p->mode == None) return std::nullopt;
    const XRRModeInfo* mi = findMode(res.p, ci.p->mode);
    if (!mi) return std::nullopt;
    return modeFromInfo(*mi);
  }

  std::shared_ptr<Server> server_;
};

}  // namespace

// Opens no connection, so it succeeds without an X display; the first call that needs one tries to
// connect.
std::shared_ptr<DisplaySystem> makeX11DisplaySystem(const std::string& displayName) {
  return std::make_shared<X11DisplaySystem>(displayName);
}

}  // namespace mk
