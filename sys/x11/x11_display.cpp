/*
 * Reads monitors and modes through RandR, captures a fixed screen rectangle through shared memory,
 * tracks which of its rows changed, and blends a cursor image into the pixels. Displays and
 * ScreenGrabber each hold their own Connection, so each drains its own event queue without taking
 * the other's events. Opening a Connection installs process-wide Xlib handlers that return instead
 * of ending the process, and ErrorTrap picks up protocol errors from them through a map guarded by
 * a mutex. Events are folded into sticky state, a change flag or a span of damaged rows, which
 * stays until a take call clears it.
 */
#include "sys/x11/x11_display.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "sys/errors.h"

namespace mk::x11 {

namespace {

// The Wayland hint needs all three: no name asked for, DISPLAY unset or empty, and WAYLAND_DISPLAY
// set. An explicit ":1" that fails yields "Could not connect to the X display :1." even under
// Wayland.
std::string noDisplayMessage(const std::string& name) {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* display = std::getenv("DISPLAY");
  if (name.empty() && (!display || !*display) && wayland && *wayland)
    return "Marrowkite needs an X11 session; Wayland is not supported.";
  return "Could not connect to the X display" + (name.empty() ? std::string() : " " + name) + ".";
}

// Far edges are exclusive, so rectangles that merely touch do not intersect: x 0 width 10 against
// x 10 fails on 10 < 10.
bool rectsIntersect(int ax, int ay, int aw, int ah, int bx, int by, int bw, int bh) {
  return ax < bx + bw && bx < ax + aw && ay < by + bh && by < ay + ah;
}

// The connections with an error trap set, and the first error each saw since.
std::mutex& trapMutex() {
  static std::mutex m;
  return m;
}
std::map<Display*, int>& trapped() {
  static std::map<Display*, int> m;
  return m;
}

// Xlib's default reaction to a lost server is to end the process. A host whose X server went away must
// report the failure through the capture path instead, so the handler returns and Xlib marks the display
// dead; later requests on it fail.
int quietIOError(Display*) { return 0; }
// Likewise Xlib's default answer to a protocol error (for instance a grab of a rectangle that a screen
// resize left partly outside) is to end the process. The failed request reports its failure to its caller.
int quietProtocolError(Display* d, XErrorEvent* e) {
  std::lock_guard lock(trapMutex());
  auto it = trapped().find(d);
  // Only the first error since the last reset is kept, as later ones are often its consequences.
  // Zero means "no error" in the map, so an error code of 0 is stored as -1. A display without a
  // trap has no entry and its error is dropped.
  if (it != trapped().end() && it->second == 0) it->second = e->error_code ? e->error_code : -1;
  return 0;
}
void keepRunningOnIOError(Display*, void*) {}

}  // namespace

Connection::Connection(const std::string& name) {
  // The handlers belong to the process, not to a display; the function-local static sets them
  // exactly once, before the first display is opened, even if threads race here.
  static const bool handlerSet = [] {
    XSetIOErrorHandler(quietIOError);
    XSetErrorHandler(quietProtocolError);
    return true;
  }();
  (void)handlerSet;
  dpy_ = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!dpy_) throw PlatformError(noDisplayMessage(name));
  // Once the I/O error handler returns, Xlib calls this per-display exit handler, whose default
  // ends the process. Both must be replaced for the process to survive a lost server.
  XSetIOErrorExitHandler(dpy_, keepRunningOnIOError, nullptr);
}

Connection::~Connection() {
  if (dpy_) XCloseDisplay(dpy_);
}

unsigned long Connection::root() const { return DefaultRootWindow(dpy_); }
int Connection::fd() const { return ConnectionNumber(dpy_); }

bool Connection::waitReadable(int timeoutMs) const {
  // Events Xlib has already read into its queue no longer make the socket readable, so polling
  // first could sleep on top of them. XPending also flushes buffered requests.
  if (XPending(dpy_) > 0) return true;
  pollfd p{fd(), POLLIN, 0};
  // Readable bytes may not amount to an event, hence the second XPending. False can therefore come
  // before the timeout has passed, also when a signal interrupts poll.
  return poll(&p, 1, timeoutMs) > 0 && XPending(dpy_) > 0;
}

// The map has one slot per display, so keep one trap at a time on a connection: a second would
// reset the slot and remove it on destruction.
ErrorTrap::ErrorTrap(Connection& connection) : dpy_(connection.display()) {
  XSync(dpy_, False);  // errors of earlier requests are not this trap's
  std::lock_guard lock(trapMutex());
  trapped()[dpy_] = 0;
}

// There is no sync here: errors of requests still in flight go unrecorded unless sync() was called
// first.
ErrorTrap::~ErrorTrap() {
  std::lock_guard lock(trapMutex());
  trapped().erase(dpy_);
}

int ErrorTrap::sync() {
  // Must run before the lock is taken: the error handler runs inside XSync and locks the same
  // non-recursive mutex, so the reverse order would deadlock.
  XSync(dpy_, False);
  std::lock_guard lock(trapMutex());
  // Reading also resets the slot, so each call reports the first error since the previous one, or
  // 0.
  return std::exchange(trapped()[dpy_], 0);
}

// Pixels per second divided by pixels per frame: 148500000 / (2200 * 1125) = 60 Hz. Interlacing
// halves the lines per pass, so 74250000 with the same totals also gives 60. Zero totals give 0
// instead of a division by zero.
double refreshRateFromTimings(unsigned long dotClock, unsigned hTotal, unsigned vTotal, bool doubleScan,
                              bool interlace) {
  double lines = double(vTotal);
  if (doubleScan) lines *= 2;
  if (interlace) lines /= 2;
  const double total = double(hTotal) * lines;
  return total > 0 ? double(dotClock) / total : 0;
}

// ---- displays ----

Displays::Displays(const std::string& name) : conn_(name) {
  int error = 0;
  // The server assigns extension event numbers at run time; takeChange() adds this base to
  // recognise RandR events.
  if (!XRRQueryExtension(conn_.display(), &rrEvent_, &error)) throw PlatformError("The X display has no RandR extension.");
  XRRSelectInput(conn_.display(), conn_.root(), RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
  // A monitor that a client sets or deletes comes with no RandR notice, only with a ConfigureNotify of the root.
  XSelectInput(conn_.display(), conn_.root(), StructureNotifyMask);
  XSync(conn_.display(), False);
}

Displays::~Displays() = default;

std::vector<Monitor> Displays::monitors() {
  Display* d = conn_.display();
  int n = 0;
  // True asks for active monitors only.
  XRRMonitorInfo* info = XRRGetMonitors(d, conn_.root(), True, &n);
  std::vector<Monitor> out;
  for (int i = 0; i < n; ++i) {
    Monitor m;
    // The id is the atom of the monitor's name, and monitor() looks it up in a fresh list on each
    // call.
    m.id = static_cast<uint32_t>(info[i].name);
    if (char* s = XGetAtomName(d, info[i].name)) {
      m.name = s;
      XFree(s);
    }
    m.primary = info[i].primary != 0;
    m.x = info[i].x, m.y = info[i].y, m.width = info[i].width, m.height = info[i].height;
    m.widthMm = info[i].mwidth, m.heightMm = info[i].mheight;
    out.push_back(std::move(m));
  }
  if (info) XRRFreeMonitors(info);
  if (out.empty()) {
    // A server without monitors still has its screen.
    auto [w, h] = screenSize();
    out.push_back(Monitor{0, "screen", true, 0, 0, w, h, 0, 0});
  }
  return out;
}

std::optional<Monitor> Displays::monitor(uint32_t id) {
  for (auto& m : monitors())
    if (m.id == id) return m;
  return std::nullopt;
}

std::pair<int, int> Displays::screenSize() {
  Display* d = conn_.display();
  XWindowAttributes a;
  XGetWindowAttributes(d, conn_.root(), &a);
  return {a.width, a.height};
}

std::vector<Mode> Displays::modes() {
  Display* d = conn_.display();
  std::vector<Mode> out;
  // The "Current" variant returns what the server already knows and does not probe the outputs
  // again, which can be slow.
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, conn_.root());
  if (!res) return out;
  // Stops at the first connected output that yields a mode, so the list describes one output and
  // not a union of them.
  for (int o = 0; o < res->noutput && out.empty(); ++o) {
    XRROutputInfo* oi = XRRGetOutputInfo(d, res, res->outputs[o]);
    if (!oi) continue;
    if (oi->connection == RR_Connected) {
      for (int k = 0; k < oi->nmode; ++k)
        for (int j = 0; j < res->nmode; ++j) {
          // An output lists only mode ids; the sizes and timings are in the screen resources, so
          // the two are joined by id.
          const XRRModeInfo& mi = res->modes[j];
          if (mi.id != oi->modes[k]) continue;
          out.push_back(Mode{static_cast<uint32_t>(mi.id), int(mi.width), int(mi.height),
                             refreshRateFromTimings(mi.dotClock, mi.hTotal, mi.vTotal,
                                                    (mi.modeFlags & RR_DoubleScan) != 0,
                                                    (mi.modeFlags & RR_Interlace) != 0)});
        }
    }
    XRRFreeOutputInfo(oi);
  }
  XRRFreeScreenResources(res);
  return out;
}

bool Displays::takeChange() {
  Display* d = conn_.display();
  while (XPending(d) > 0) {
    XEvent e;
    XNextEvent(d, &e);
    // Xlib caches the screen size on the client side and refreshes it only when handed these
    // events.
    XRRUpdateConfiguration(&e);
    if (e.type == rrEvent_ + RRScreenChangeNotify || e.type == rrEvent_ + RRNotify) changed_ = true;
    if (e.type == ConfigureNotify && e.xconfigure.window == conn_.root()) changed_ = true;
  }
  // However many notices were queued, they collapse into one true, and the next call starts from
  // false.
  const bool c = changed_;
  changed_ = false;
  return c;
}

bool Displays::waitForChange(int timeoutMs) {
  if (takeChange()) return true;
  // Any event ends the wait, so an unrelated one gives false before the timeout; a caller that
  // needs the full time must call again.
  return conn_.waitReadable(timeoutMs) && takeChange();
}

// ---- grabs ----

struct ScreenGrabber::Shm {
  Display* dpy = nullptr;
  XShmSegmentInfo info{};
  XImage* image = nullptr;
  bool attached = false;
  // Also runs when the ScreenGrabber constructor throws midway, so each field is tested to undo
  // only the steps that were reached. It needs dpy still open.
  ~Shm() {
    if (attached) XShmDetach(dpy, &info);
    // For an image made by XShmCreateImage this frees the header only; the pixels belong to the
    // segment, which is unmapped separately.
    if (image) XDestroyImage(image);
    if (info.shmaddr && info.shmaddr != reinterpret_cast<char*>(-1)) shmdt(info.shmaddr);
  }
};

ScreenGrabber::ScreenGrabber(const std::string& name, int x, int y, int width, int height)
    : conn_(name), x_(x), y_(y), width_(width), height_(height) {
  Display* d = conn_.display();
  if (width < 1 || height < 1) throw PlatformError("The capture area is empty.");
  if (!XShmQueryExtension(d)) throw PlatformError("The X display has no MIT-SHM extension.");
  int damageError = 0, fixesEvent = 0, fixesError = 0;
  if (!XDamageQueryExtension(d, &damageEvent_, &damageError)) throw PlatformError("The X display has no DAMAGE extension.");
  if (!XFixesQueryExtension(d, &fixesEvent, &fixesError)) throw PlatformError("The X display has no XFIXES extension.");
  // A rectangle the screen does not hold (a monitor that went away, a stale layout) cannot be grabbed: say so
  // now rather than at the first grab.
  XWindowAttributes root{};
  if (!XGetWindowAttributes(d, conn_.root(), &root) || x < 0 || y < 0 || x + width > root.width || y + height > root.height)
    throw PlatformError("The display is not part of the screen.");
  const int screen = DefaultScreen(d);
  Visual* visual = DefaultVisual(d, screen);
  const int depth = DefaultDepth(d, screen);
  shm_ = std::make_unique<Shm>();
  shm_->dpy = d;
  shm_->image = XShmCreateImage(d, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &shm_->info,
                                static_cast<unsigned>(width), static_cast<unsigned>(height));
  if (!shm_->image) throw PlatformError("Could not create the shared screen image.");
  // drawCursor() writes blue, green and red at bytes 0, 1 and 2 of a four-byte pixel, so another
  // layout would mix up the channels.
  if (shm_->image->bits_per_pixel != 32 || shm_->image->red_mask != 0xFF0000 || shm_->image->blue_mask != 0xFF)
    throw PlatformError("The X display does not use 32-bit BGRX pixels.");
  // IPC_PRIVATE with 0600: only this user's processes may attach; removed as soon as both sides attached.
  shm_->info.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(shm_->image->bytes_per_line) * height, IPC_CREAT | 0600);
  if (shm_->info.shmid < 0) throw PlatformError("Could not create the shared screen memory.");
  shm_->info.shmaddr = shm_->image->data = static_cast<char*>(shmat(shm_->info.shmid, nullptr, 0));
  if (shm_->info.shmaddr == reinterpret_cast<char*>(-1)) {
    shmctl(shm_->info.shmid, IPC_RMID, nullptr);
    // shmaddr keeps the -1 that Shm's destructor recognises and skips.
    shm_->image->data = nullptr;
    throw PlatformError("Could not map the shared screen memory.");
  }
  shm_->info.readOnly = False;
  shm_->attached = XShmAttach(d, &shm_->info) != 0;
  // The server must have attached before the removal below, or it would find no segment. After
  // removal the memory lives until the last side detaches, so a crash leaves nothing behind.
  XSync(d, False);
  shmctl(shm_->info.shmid, IPC_RMID, nullptr);
  if (!shm_->attached) throw PlatformError("The X display refused the shared screen memory.");
  // Damage is reported for the whole root window; drainEvents() filters it down to the captured
  // rectangle.
  damage_ = XDamageCreate(d, conn_.root(), XDamageReportRawRectangles);
  XFixesSelectCursorInput(d, conn_.root(), XFixesDisplayCursorNotifyMask);
  XSync(d, False);
}

ScreenGrabber::~ScreenGrabber() {
  if (damage_) XDamageDestroy(conn_.display(), damage_);
  // Released here, while conn_ is still open, because the detach is a request on that connection.
  shm_.reset();
}

// The result points into the shared segment: the next grab overwrites it and it dies with this
// object. A failed request gives an empty Grab.
Grab ScreenGrabber::grab() {
  Display* d = conn_.display();
  if (!XShmGetImage(d, conn_.root(), shm_->image, x_, y_, AllPlanes)) return {};
  return {reinterpret_cast<const uint8_t*>(shm_->image->data), shm_->image->bytes_per_line, width_, height_};
}

// Refreshes rows top up to but not including bottom, after clamping, yet returns the whole image;
// other rows keep what earlier grabs left. An empty band sends no request.
Grab ScreenGrabber::grabRows(int top, int bottom) {
  top = std::max(top, 0);
  bottom = std::min(bottom, height_);
  if (bottom <= top) return {reinterpret_cast<const uint8_t*>(shm_->image->data), shm_->image->bytes_per_line, width_, height_};
  if (top == 0 && bottom == height_) return grab();
  // The request writes a band of full rows at the offset of its image's data in the segment, so an image
  // header moved to the band's first row fills the band in place.
  XImage* image = shm_->image;
  char* const data = image->data;
  const int rows = image->height;
  // With 7680 bytes a row, top 100 moves the header 768000 bytes into the segment, and the request
  // below starts at y_ + 100 to match.
  image->data = data + static_cast<ptrdiff_t>(top) * image->bytes_per_line;
  image->height = bottom - top;
  const bool ok = XShmGetImage(conn_.display(), conn_.root(), image, x_, y_ + top, AllPlanes);
  // Restored before the result is checked, so a failed band does not leave later grabs with a
  // shortened image.
  image->data = data;
  image->height = rows;
  if (!ok) return {};
  return {reinterpret_cast<const uint8_t*>(data), image->bytes_per_line, width_, height_};
}

void ScreenGrabber::drainEvents() {
  Display* d = conn_.display();
  while (XPending(d) > 0) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type != damageEvent_ + XDamageNotify) continue;
    const auto& a = reinterpret_cast<XDamageNotifyEvent*>(&e)->area;
    if (!rectsIntersect(a.x, a.y, a.width, a.height, x_, y_, width_, height_)) continue;
    // Converts to rows of the capture: with y_ 100 and height_ 500, an area at y 80 of height 50
    // becomes rows 0 to 30.
    const int top = std::max(int(a.y), y_) - y_, bottom = std::min(int(a.y) + int(a.height), y_ + height_) - y_;
    // One span covers everything, so rows 0 to 30 and 400 to 410 merge into 0 to 410, including
    // the unchanged rows between.
    if (!damaged_.any()) damaged_ = {top, bottom};
    else damaged_ = {std::min(damaged_.top, top), std::max(damaged_.bottom, bottom)};
  }
}

// Take the rows before grabbing them: a change that lands in between is then reported again by the
// next call, whereas taking after the grab could discard it.
DamagedRows ScreenGrabber::takeDamagedRows() {
  drainEvents();
  // Raw rectangles keep coming without a subtract; the server keeps no region for us.
  const DamagedRows rows = damaged_;
  damaged_ = {};
  return rows;
}

bool ScreenGrabber::takeDamage() { return takeDamagedRows().any(); }

bool ScreenGrabber::damagePending() {
  drainEvents();
  return damaged_.any();
}

// A true result has cleared the row span, so the caller no longer knows which rows changed. Cursor
// notices also wake the wait and can end it early with false.
bool ScreenGrabber::waitForDamage(int timeoutMs) {
  if (takeDamage()) return true;
  return conn_.waitReadable(timeoutMs) && takeDamage();
}

std::optional<CursorImage> ScreenGrabber::cursor() {
  XFixesCursorImage* ci = XFixesGetCursorImage(conn_.display());
  if (!ci) return std::nullopt;
  CursorImage c;
  c.x = ci->x, c.y = ci->y, c.xhot = ci->xhot, c.yhot = ci->yhot;
  c.width = ci->width, c.height = ci->height;
  c.serial = static_cast<uint32_t>(ci->cursor_serial);
  if (ci->name) c.name = ci->name;
  // Where unsigned long has 8 bytes a block copy would interleave padding, so the pixels are
  // narrowed one by one.
  c.argb.resize(size_t(c.width) * c.height);
  // The pixels arrive as unsigned long, 32 significant bits each.
  for (size_t i = 0; i < c.argb.size(); ++i) c.argb[i] = static_cast<uint32_t>(ci->pixels[i]);
  XFree(ci);
  return c;
}

void drawCursor(uint8_t* bgrx, int stride, int width, int height, int originX, int originY, const CursorImage& c) {
  // Position of the image's corner in the buffer, negative when it sticks out: x 203, xhot 8 and
  // originX 200 give -5, so drawing starts at image column 5, buffer column 0.
  const int left = c.x - c.xhot - originX;
  const int top = c.y - c.yhot - originY;
  for (int row = std::max(0, -top); row < c.height && top + row < height; ++row) {
    uint8_t* line = bgrx + static_cast<ptrdiff_t>(top + row) * stride;
    for (int col = std::max(0, -left); col < c.width && left + col < width; ++col) {
      const uint32_t p = c.argb[size_t(row) * c.width + col];
      const uint32_t a = p >> 24;
      if (a == 0) continue;
      uint8_t* px = line + 4 * (left + col);
      // Premultiplied "over": dst = src + dst * (1 - a).
      const uint32_t inv = 255 - a;
      // Adding 127 rounds to nearest: alpha 128, source 128 over 200 gives 128 + (200 * 127 + 127)
      // / 255 = 228. The sum stays within 255 because a premultiplied channel does not exceed its
      // alpha. The fourth byte is left alone.
      px[0] = static_cast<uint8_t>((p & 0xFF) + (px[0] * inv + 127) / 255);
      px[1] = static_cast<uint8_t>(((p >> 8) & 0xFF) + (px[1] * inv + 127) / 255);
      px[2] = static_cast<uint8_t>(((p >> 16) & 0xFF) + (px[2] * inv + 127) / 255);
    }
  }
}

}  // namespace mk::x11
