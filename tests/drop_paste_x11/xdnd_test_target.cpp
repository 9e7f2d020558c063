/*
 * Plays the receiving side of an XDND drag in a window of its own. The constructor maps the window
 * and then starts a thread that answers the source's messages, requests the data on a drop and
 * stores it. Messages, URI list and drop flag are shared with the test under one mutex, and a
 * condition variable announces the drop. Once the thread runs, only it uses the X connection,
 * until the destructor has woken and joined it.
 */
#include "xdnd_test_target.h"

#include <poll.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace mk::test {

// On failure `error_` is set and no thread is started, so callers check error() first.
XdndTestTarget::XdndTestTarget(const std::string& display, int x, int y, int width, int height, bool accept,
                               const std::string& windowClass)
    : accept_(accept) {
  dpy_ = XOpenDisplay(display.c_str());
  if (!dpy_) {
    error_ = "cannot open display " + display;
    return;
  }
  window_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), x, y, static_cast<unsigned>(width),
                                static_cast<unsigned>(height), 0, 0, BlackPixel(dpy_, DefaultScreen(dpy_)));
  // XdndAware holds the protocol version, here 5. A format 32 property is passed as a long, hence
  // the type.
  unsigned long version = 5;
  XChangeProperty(dpy_, window_, XInternAtom(dpy_, "XdndAware", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&version), 1);
  if (!windowClass.empty()) {
    // XClassHint wants writable strings, so copies are made.
    std::string name = windowClass, cls = windowClass;
    XClassHint hint{name.data(), cls.data()};
    XSetClassHint(dpy_, window_, &hint);
  }
  // Needed for the MapNotify awaited below. Client messages sent with an empty event mask arrive
  // without being selected.
  XSelectInput(dpy_, window_, StructureNotifyMask);
  XMapRaised(dpy_, window_);
  XEvent e;
  do XNextEvent(dpy_, &e);
  while (e.type != MapNotify);
  XSync(dpy_, False);
  if (pipe(wake_) != 0) {
    error_ = "pipe failed";
    return;
  }
  // Started last, when the constructor has finished with the connection.
  reader_ = std::thread([this] { readLoop(); });
}

XdndTestTarget::~XdndTestTarget() {
  // After a failed constructor there is no thread to wake. Otherwise the byte ends its poll, and
  // the join must precede closing the pipe and the display.
  if (reader_.joinable()) {
    char c = 0;
    (void)!write(wake_[1], &c, 1);
    reader_.join();
  }
  for (int fd : wake_)
    if (fd >= 0) close(fd);
  if (dpy_) XCloseDisplay(dpy_);
}

std::vector<std::string> XdndTestTarget::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

// Returns an empty string if no drop came in time. The flag stays set after a drop, so later calls
// return at once.
std::string XdndTestTarget::waitForDrop(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  dropped_.wait_for(lock, limit, [this] { return gotDrop_; });
  return uris_;
}

void XdndTestTarget::readLoop() {
  auto atom = [this](const char* n) { return XInternAtom(dpy_, n, False); };
  const Atom enter = atom("XdndEnter"), position = atom("XdndPosition"), status = atom("XdndStatus"),
             leave = atom("XdndLeave"), drop = atom("XdndDrop"), finished = atom("XdndFinished"),
             selection = atom("XdndSelection"), copy = atom("XdndActionCopy"), uriList = atom("text/uri-list"),
             property = atom("MK_TEST_DROP");
  Window source = None;
  // Replies carry this window in l[0]. The other slots depend on the type: XdndStatus has the
  // accept bit in l[1] and the action in l[4], XdndFinished has success in l[1] and the action in
  // l[2].
  auto send = [&](Atom type, long l1, long l2, long l4) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = source;
    e.xclient.message_type = type;
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(window_);
    e.xclient.data.l[1] = l1;
    e.xclient.data.l[2] = l2;
    e.xclient.data.l[4] = l4;
    XSendEvent(dpy_, source, False, NoEventMask, &e);
    XFlush(dpy_);
  };
  auto note = [this](const char* what) {
    std::lock_guard lock(mutex_);
    messages_.push_back(what);
  };
  for (;;) {
    // Xlib may already hold events it has read from the socket, which poll would not report, so
    // its queue is emptied first.
    while (XPending(dpy_)) {
      XEvent e;
      XNextEvent(dpy_, &e);
      if (e.type == ClientMessage) {
        const auto& m = e.xclient;
        if (m.message_type == enter) {
          source = static_cast<Window>(m.data.l[0]);
          // The source offers text/uri-list among its (at most three) types.
          const bool offered = static_cast<Atom>(m.data.l[2]) == uriList || static_cast<Atom>(m.data.l[3]) == uriList ||
                               static_cast<Atom>(m.data.l[4]) == uriList;
          // The top byte of l[1] is the source's protocol version: 5 << 24 gives 5.
          note(offered && (m.data.l[1] >> 24) >= 3 ? "enter" : "enter without uri-list");
        } else if (m.message_type == position) {
          note("position");
          send(status, accept_ ? 1 : 0, 0, accept_ ? static_cast<long>(copy) : 0);
        } else if (m.message_type == leave) {
          note("leave");
        } else if (m.message_type == drop) {
          note("drop");
          // Only requests the data, using the drop's own timestamp; it arrives later as a
          // SelectionNotify.
          XConvertSelection(dpy_, selection, uriList, property, window_, static_cast<Time>(m.data.l[2]));
          XFlush(dpy_);
        }
      } else if (e.type == SelectionNotify && e.xselection.property != None) {
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        std::string got;
        // The length counts 32-bit units, so up to 4 MiB is read. True deletes the property once
        // it is read completely.
        if (XGetWindowProperty(dpy_, window_, property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count,
                               &after, &data) == Success && data)
          got.assign(reinterpret_cast<char*>(data), count);
        if (data) XFree(data);
        // Sent before the flag is set, so a test woken by the drop knows the source has been
        // answered.
        send(finished, 1, static_cast<long>(copy), 0);
        std::lock_guard lock(mutex_);
        uris_ = got;
        gotDrop_ = true;
        dropped_.notify_all();
      }
    }
    pollfd fds[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    poll(fds, 2, 200);
    if (fds[1].revents & POLLIN) return;
  }
}

}  // namespace mk::test
