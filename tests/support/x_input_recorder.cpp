/*
 * Gives tests a focused X window and a record of the input it receives. The constructor opens two
 * connections, maps the window, checks the focus and only then starts the reader thread. From
 * there events go from `readLoop` into `events_` under `mutex_`, and `changed_` wakes whoever
 * waits in `waitFor` or `waitForPointer`. State queries use the second connection under
 * `queryMutex_`, so they never share a connection with the reader.
 */
#include "x_input_recorder.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <utility>

// Xlib's macros (None, Bool, Status) stay out of the header.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace mk::test {

// Each failure sets `error_` and returns before the thread exists; the destructor copes with
// whatever was opened up to that point.
XInputRecorder::XInputRecorder(const std::string& display, int width, int height) {
  dpy_ = XOpenDisplay(display.c_str());
  query_ = XOpenDisplay(display.c_str());
  if (!dpy_ || !query_) {
    error_ = "cannot open display " + display;
    return;
  }
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;  // no window manager moves or decorates it
  attrs.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                     StructureNotifyMask;
  window_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, static_cast<unsigned>(width),
                          static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                          CWOverrideRedirect | CWEventMask, &attrs);
  XMapRaised(dpy_, window_);
  // Setting the focus to a window that is not yet viewable is a BadMatch error, so the map has to
  // be confirmed first.
  XEvent e;
  for (;;) {
    XNextEvent(dpy_, &e);
    if (e.type == MapNotify && e.xmap.window == window_) break;
  }
  XSetInputFocus(dpy_, window_, RevertToPointerRoot, CurrentTime);
  XSync(dpy_, False);
  // XSetInputFocus sends no reply; only asking the server back shows whether the focus was taken.
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(dpy_, &focus, &revert);
  if (focus != window_) {
    error_ = "the test window did not get the focus";
    return;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  wakeRead_ = fds[0];
  wakeWrite_ = fds[1];
  // Started last, because from here on `dpy_` belongs to the reader.
  reader_ = std::thread([this] { readLoop(); });
}

XInputRecorder::~XInputRecorder() {
  // The reader must have ended before the connection and the pipe it polls are closed; the byte
  // gets it out of a poll without a timeout.
  if (reader_.joinable()) {
    char c = 0;
    (void)!::write(wakeWrite_, &c, 1);
    reader_.join();
  }
  if (wakeRead_ >= 0) ::close(wakeRead_);
  if (wakeWrite_ >= 0) ::close(wakeWrite_);
  if (query_) XCloseDisplay(query_);
  if (dpy_) XCloseDisplay(dpy_);
}

void XInputRecorder::readLoop() {
  for (;;) {
    // Events already in Xlib's queue no longer make the socket readable, so the queue is emptied
    // before each poll.
    while (XPending(dpy_)) {
      XEvent e;
      XNextEvent(dpy_, &e);
      XInputRecord r;
      r.type = e.type;
      switch (e.type) {
        case KeyPress:
        case KeyRelease: {
          r.detail = e.xkey.keycode;
          r.state = e.xkey.state;
          r.x = e.xkey.x_root;
          r.y = e.xkey.y_root;
          int per = 0;
          // Asks the server itself, not Xlib's cached table. The first keysym ignores modifiers:
          // on a usual layout Shift+A is recorded as `a` with ShiftMask in `state`.
          KeySym* syms = XGetKeyboardMapping(dpy_, static_cast<KeyCode>(e.xkey.keycode), 1, &per);
          if (syms && per > 0) r.keysym = syms[0];
          if (syms) XFree(syms);
          break;
        }
        case ButtonPress:
        case ButtonRelease:
          r.detail = e.xbutton.button;
          r.state = e.xbutton.state;
          r.x = e.xbutton.x_root;
          r.y = e.xbutton.y_root;
          break;
        case MotionNotify:
          r.state = e.xmotion.state;
          r.x = e.xmotion.x_root;
          r.y = e.xmotion.y_root;
          break;
        default:
          // Goes on with the next queued event, so MapNotify and the like are not recorded.
          continue;
      }
      {
        std::lock_guard lock(mutex_);
        events_.push_back(r);
      }
      changed_.notify_all();
    }
    pollfd p[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents) return;
    if (p[0].revents & (POLLERR | POLLHUP)) return;
  }
}

std::vector<XInputRecord> XInputRecorder::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<XInputRecord> XInputRecorder::take() {
  // Leaves the list empty, so a later `waitFor` judges only events that came after this call.
  std::lock_guard lock(mutex_);
  return std::exchange(events_, {});
}

bool XInputRecorder::waitFor(const std::function<bool(const std::vector<XInputRecord>&)>& done,
                             std::chrono::milliseconds limit) {
  // `done` runs with `mutex_` held and must not call `events()` or `take()`. It is tried before
  // the first wait, so events already recorded count.
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return done(events_); });
}

XInputRecorder::Pointer XInputRecorder::pointer() const {
  std::lock_guard lock(queryMutex_);
  Pointer p;
  // Without a connection the position stays at -1,-1.
  if (!query_) return p;
  Window root, child;
  int wx, wy;
  XQueryPointer(query_, DefaultRootWindow(query_), &root, &child, &p.x, &p.y, &wx, &wy, &p.state);
  return p;
}

bool XInputRecorder::waitForPointer(int x, int y, std::chrono::milliseconds limit) const {
  // The window covers the screen, so every move of the pointer reaches it as a motion event: each new event
  // is the moment to ask the server again.
  const auto end = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(mutex_);
  for (;;) {
    // The count is taken before the query. If it is 4 and a motion arrives while the server is
    // being asked, it becomes 5 and the wait returns at once instead of missing that move.
    const size_t seen = events_.size();
    lock.unlock();
    auto p = pointer();
    lock.lock();
    if (p.x == x && p.y == y) return true;
    if (!changed_.wait_until(lock, end, [&] { return events_.size() != seen; })) return false;
  }
}

bool XInputRecorder::anyKeyDown() const {
  std::lock_guard lock(queryMutex_);
  // One bit per keycode, 256 in all: keycode 38 is bit 6 of byte 4.
  char keys[32];
  XQueryKeymap(query_, keys);
  for (char k : keys)
    if (k) return true;
  return false;
}

// Gives for example "KeyPress a at 10,20 Shift". As `state` is from just before the event, a plain
// left click reads "ButtonPress 1 at 5,6", then "ButtonRelease 1 at 5,6 Button1".
std::string XInputRecorder::describe(const XInputRecord& r) {
  std::string out;
  switch (r.type) {
    case KeyPress: out = "KeyPress"; break;
    case KeyRelease: out = "KeyRelease"; break;
    case ButtonPress: out = "ButtonPress"; break;
    case ButtonRelease: out = "ButtonRelease"; break;
    case MotionNotify: out = "Motion"; break;
    default: out = "event " + std::to_string(r.type);
  }
  if (r.type == KeyPress || r.type == KeyRelease) {
    const char* name = r.keysym ? XKeysymToString(r.keysym) : nullptr;
    out += " " + (name ? std::string(name) : "keysym " + std::to_string(r.keysym));
  } else if (r.type != MotionNotify) {
    out += " " + std::to_string(r.detail);
  }
  out += " at " + std::to_string(r.x) + "," + std::to_string(r.y);
  if (r.state & ShiftMask) out += " Shift";
  if (r.state & ControlMask) out += " Control";
  if (r.state & Mod1Mask) out += " Alt";
  if (r.state & Button1Mask) out += " Button1";
  return out;
}

}  // namespace mk::test
