// The XDND drag source. The session's window is an override-redirect InputOnly window: it draws nothing and
// takes the press that begins the drag; the press's implicit grab then brings every motion and the release to
// it, so the window under the pointer sees only XDND messages, never the drag's pointer events. The files
// travel on the XdndSelection as text/uri-list when the receiver asks for them after XdndDrop.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

#include "sys/file_drag.h"
#include "sys/x11/x11_display.h"

namespace mk {
namespace {

// Runs one drag of files per session, from the press on its window to the receiver's answer. The
// constructor prepares the window and starts a reader thread, which from then on is the one user
// of the connection and of the drag state until close() has joined it. Other threads reach it
// through a pipe, one byte per command. Motion picks a target and sends it positions, its status
// replies decide whether a release becomes a drop, and end() reports the result once.
constexpr unsigned long kXdndVersion = 5;

class XdndSession final : public FileDragSession {
 public:
  XdndSession(const std::string& displayName, std::vector<std::string> uris, InputRect frame, FileDragHandlers h)
      : conn_(displayName), handlers_(std::move(h)) {
    // The text/uri-list format ends every line with CR LF, the last one included.
    for (const auto& u : uris) uriList_ += u + "\r\n";
    Display* d = conn_.display();
    auto a = [d](const char* n) { return XInternAtom(d, n, False); };
    aware_ = a("XdndAware");
    enter_ = a("XdndEnter");
    position_ = a("XdndPosition");
    status_ = a("XdndStatus");
    leave_ = a("XdndLeave");
    drop_ = a("XdndDrop");
    finished_ = a("XdndFinished");
    selection_ = a("XdndSelection");
    copy_ = a("XdndActionCopy");
    move_ = a("XdndActionMove");
    link_ = a("XdndActionLink");
    uriType_ = a("text/uri-list");
    targets_ = a("TARGETS");

    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.event_mask = ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask;
    // The server refuses a window with a zero side, so a frame width of 0.3, which rounds to 0,
    // becomes 1.
    const int w = std::max(1, static_cast<int>(std::lround(frame.width)));
    const int hgt = std::max(1, static_cast<int>(std::lround(frame.height)));
    // Depth and border width are 0 because the protocol demands it for InputOnly windows; other
    // values give BadMatch.
    window_ = XCreateWindow(d, static_cast<Window>(conn_.root()), static_cast<int>(std::lround(frame.x)),
                            static_cast<int>(std::lround(frame.y)), static_cast<unsigned>(w),
                            static_cast<unsigned>(hgt), 0, 0, InputOnly, CopyFromParent,
                            CWOverrideRedirect | CWEventMask, &attrs);
    // Without its wake pipe the reader could never be stopped.
    if (pipe(wake_) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    XMapRaised(d, window_);
    // Waits until the server has handled the mapping, so the window can take a press once the
    // constructor returns. It is also the last use of the connection here before the reader thread
    // takes over.
    XSync(d, False);
    reader_ = std::thread([this] { run(); });
  }

  ~XdndSession() override { close(); }

  // Only writes to the pipe, so it can be called from another thread. The reader does the work,
  // and before the press or after the end it has no effect.
  void cancel() override { signal('c'); }

  // May be called again, since the thread is joined once and the descriptors are reset to -1. It
  // must not be called from a handler: handlers run on the reader thread, which cannot join
  // itself.
  void close() override {
    {
      std::lock_guard lock(mutex_);
      // Cleared first, so the reader finds no handler to call while it is being stopped. One it
      // had already copied may still run, but is finished when join() returns.
      handlers_ = {};
    }
    if (reader_.joinable()) {
      signal('q');
      reader_.join();
      // The connection belongs to this thread again only after the join.
      XDestroyWindow(conn_.display(), window_);
      XSync(conn_.display(), False);
    }
    for (int& fd : wake_)
      if (fd >= 0) ::close(std::exchange(fd, -1));
  }

 private:
  void signal(char c) {
    if (wake_[1] >= 0) (void)!write(wake_[1], &c, 1);
  }

  void run() {
    Display* d = conn_.display();
    for (;;) {
      // Xlib may already hold events that it read from the socket earlier, and poll() would not
      // report those, so the queue is emptied before waiting.
      while (XPending(d)) {
        XEvent e;
        XNextEvent(d, &e);
        handle(e);
      }
      pollfd fds[2] = {{conn_.fd(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      // The 100 ms limit makes the loop look at Xlib's queue again even when neither descriptor
      // wakes it. An interrupted wait simply starts over.
      if (poll(fds, 2, 100) < 0) continue;
      if (fds[1].revents & POLLIN) {
        char c = 0;
        if (read(wake_[0], &c, 1) == 1) {
          if (c == 'q') return;
          // Runs on this thread, so the drag state needs no lock.
          if (c == 'c') end(DragOperation::none);
        }
      }
      XFlush(d);
    }
  }

  // With an empty event mask the server delivers the message to the client that created the
  // window. It is flushed at once, as the reader may go to sleep next.
  void send(Window to, Atom type, long l0, long l1, long l2, long l3, long l4) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.display = conn_.display();
    e.xclient.window = to;
    e.xclient.message_type = type;
    e.xclient.format = 32;
    e.xclient.data.l[0] = l0;
    e.xclient.data.l[1] = l1;
    e.xclient.data.l[2] = l2;
    e.xclient.data.l[3] = l3;
    e.xclient.data.l[4] = l4;
    XSendEvent(conn_.display(), to, False, NoEventMask, &e);
    XFlush(conn_.display());
  }

  // Gives the version in the window's XdndAware property, or nothing if the property is missing or
  // has another form.
  std::optional<unsigned long> awareVersion(Window w) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::optional<unsigned long> v;
    if (XGetWindowProperty(conn_.display(), w, aware_, 0, 1, False, XA_ATOM, &type, &format, &count, &after,
                           &data) == Success &&
        data && format == 32 && count == 1)
      v = *reinterpret_cast<unsigned long*>(data);
    if (data) XFree(data);
    return v;
  }

  // The XdndAware window under the root point: the topmost viewable top-level other than ours, then down
  // through its children under the point (a manager's frame holds the client window).
  Window targetAt(int x, int y, unsigned long& version) {
    Display* d = conn_.display();
    // Other clients' windows can vanish between these requests. The trap takes the resulting
    // errors, and the window then counts as no target.
    x11::ErrorTrap trap(conn_);
    const Window root = static_cast<Window>(conn_.root());
    Window r, parent, *children = nullptr, top = None;
    unsigned count = 0;
    if (XQueryTree(d, root, &r, &parent, &children, &count)) {
      // The server lists children from bottom to top, so the search starts at the end. Our own
      // window is skipped, since it still lies where the drag began.
      for (unsigned i = count; i-- > 0 && top == None;) {
        if (children[i] == window_) continue;
        XWindowAttributes wa;
        if (!XGetWindowAttributes(d, children[i], &wa) || wa.map_state != IsViewable || wa.c_class != InputOutput)
          continue;
        // wa.x and wa.y are the outer corner and wa.width excludes the border, so both borders are
        // added. At x = 100, width 50 and border 1, columns 100 to 151 match.
        if (x >= wa.x && y >= wa.y && x < wa.x + wa.width + 2 * wa.border_width &&
            y < wa.y + wa.height + 2 * wa.border_width)
          top = children[i];
      }
    }
    if (children) XFree(children);
    // Descends from that top-level only. If nothing in it is aware the result is None, even when
    // an aware window lies underneath.
    for (Window w = top; w != None;) {
      if (auto v = awareVersion(w)) {
        // Both sides speak the lower version: a receiver at 4 is addressed with 4. Below 3 it is
        // not taken as a target.
        version = std::min(*v, kXdndVersion);
        trap.sync();
        return version >= 3 ? w : None;
      }
      int cx, cy;
      Window child = None;
      if (!XTranslateCoordinates(d, root, w, x, y, &cx, &cy, &child)) break;
      w = child;
    }
    trap.sync();
    return None;
  }

  void sendPosition() {
    pendingPosition_ = false;
    awaitingStatus_ = true;
    // The root position is packed into one value, x in the high half and y in the low 16 bits:
    // (100, 50) becomes 0x640032.
    send(target_, position_, static_cast<long>(window_), 0, (long(x_) << 16) | (long(y_) & 0xFFFF),
         static_cast<long>(time_), static_cast<long>(copy_));
  }

  // Also forgets the target's answers, so the next target starts as not accepting until it replies
  // itself.
  void leaveTarget() {
    if (target_ != None) send(target_, leave_, static_cast<long>(window_), 0, 0, 0, 0);
    target_ = None;
    accepted_ = awaitingStatus_ = pendingPosition_ = false;
  }

  void moveTo(int x, int y, Time t) {
    x_ = x;
    y_ = y;
    time_ = t;
    unsigned long version = 0;
    Window w = targetAt(x, y, version);
    // The old target gets its leave before the new one gets its enter, and enter goes out before
    // the first position.
    if (w != target_) {
      leaveTarget();
      if (w == None) return;
      target_ = w;
      targetVersion_ = version;
      // The version sits in the top byte, 5 giving 0x05000000. The lowest bit stays clear, which
      // says that the types are listed in the message itself.
      send(target_, enter_, static_cast<long>(window_), static_cast<long>(version << 24), static_cast<long>(uriType_),
           0, 0);
    }
    // One position at a time: the next goes out when the receiver has answered the last.
    if (awaitingStatus_) pendingPosition_ = true;
    else sendPosition();
  }

  DragOperation operationOf(Atom action) const {
    if (action == None) return DragOperation::none;
    if (action == copy_) return DragOperation::copy;
    if (action == move_) return DragOperation::move;
    if (action == link_) return DragOperation::link;
    // The receiver named an action this code does not know.
    return DragOperation::generic;
  }

  void end(DragOperation op) {
    // Lets the ended handler run at most once, and not at all for a drag that never began.
    if (!started_ || ended_) return;
    // After a drop the receiver is already fetching the data, so it gets no leave.
    if (op == DragOperation::none && !dropped_) leaveTarget();
    ended_ = true;
    XUngrabKeyboard(conn_.display(), CurrentTime);
    // Ends the implicit grab too, which is still active when the drag is cancelled with the button
    // down.
    XUngrabPointer(conn_.display(), CurrentTime);
    XFlush(conn_.display());
    std::function<void(DragOperation)> h;
    {
      std::lock_guard lock(mutex_);
      h = handlers_.ended;
    }
    // Called without the lock, so a slow handler does not block a close() that is waiting for the
    // mutex.
    if (h) h(op);
  }

  void answerSelection(const XSelectionRequestEvent& r) {
    Display* d = conn_.display();
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.requestor = r.requestor;
    reply.xselection.selection = r.selection;
    reply.xselection.target = r.target;
    reply.xselection.time = r.time;
    // None tells the requestor that the conversion was refused. It stays so for an unknown
    // selection or target, and the reply is sent either way because the requestor waits for it.
    reply.xselection.property = None;
    // Older clients may leave the property out; the convention is then to use the target atom as
    // its name.
    const Atom property = r.property != None ? r.property : r.target;
    if (r.selection == selection_ && r.target == uriType_) {
      XChangeProperty(d, r.requestor, property, uriType_, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(uriList_.data()), static_cast<int>(uriList_.size()));
      reply.xselection.property = property;
    } else if (r.selection == selection_ && r.target == targets_) {
      // Format 32 data is passed to Xlib as an array of longs, which Atom matches.
      Atom list[2] = {targets_, uriType_};
      XChangeProperty(d, r.requestor, property, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(list), 2);
      reply.xselection.property = property;
    }
    XSendEvent(d, r.requestor, False, NoEventMask, &reply);
    XFlush(d);
  }

  void handle(XEvent& e) {
    Display* d = conn_.display();
    switch (e.type) {
      case ButtonPress:
        // One session carries one drag; a second press is ignored even after the first has ended.
        if (e.xbutton.button != Button1 || started_) return;
        started_ = true;
        // Owned from the start, so the data is available as soon as the receiver asks. The press's
        // own time is used, as the server ignores a claim older than the current owner's.
        XSetSelectionOwner(d, selection_, window_, e.xbutton.time);
        // Escape reaches the session, as it does in a drag elsewhere.
        XGrabKeyboard(d, window_, False, GrabModeAsync, GrabModeAsync, e.xbutton.time);
        XFlush(d);
        {
          std::function<void()> h;
          {
            std::lock_guard lock(mutex_);
            h = handlers_.started;
          }
          if (h) h();
        }
        return;
      case MotionNotify:
        if (!started_ || ended_ || dropped_) return;
        // Skips to the newest queued motion, so a slow target search does not fall behind the
        // pointer.
        while (XCheckTypedWindowEvent(d, window_, MotionNotify, &e)) {
        }
        moveTo(e.xmotion.x_root, e.xmotion.y_root, e.xmotion.time);
        return;
      case ButtonRelease:
        if (e.xbutton.button != Button1 || !started_ || ended_ || dropped_) return;
        moveTo(e.xbutton.x_root, e.xbutton.y_root, e.xbutton.time);
        if (target_ != None && accepted_ && !awaitingStatus_) {
          dropped_ = true;
          send(target_, drop_, static_cast<long>(window_), 0, static_cast<long>(e.xbutton.time), 0, 0);
        } else if (target_ != None && awaitingStatus_) {
          releasePending_ = true;  // the answer to the last position decides
        } else {
          end(DragOperation::none);
        }
        return;
      case KeyPress:
        // Index 0 is the key without modifiers, so Escape also works with Shift held.
        if (XLookupKeysym(&e.xkey, 0) == XK_Escape) end(DragOperation::none);
        return;
      case SelectionRequest:
        answerSelection(e.xselectionrequest);
        return;
      case ClientMessage: {
        const auto& m = e.xclient;
        // A late answer from a window the pointer has left must not count for the present target.
        if (m.message_type == status_ && static_cast<Window>(m.data.l[0]) == target_) {
          awaitingStatus_ = false;
          accepted_ = (m.data.l[1] & 1) != 0;
          // The button is already up, so this answer settles the drag: a drop if the target
          // accepts, otherwise the end with a leave.
          if (releasePending_) {
            releasePending_ = false;
            if (accepted_) {
              dropped_ = true;
              send(target_, drop_, static_cast<long>(window_), 0, static_cast<long>(time_), 0, 0);
            } else {
              end(DragOperation::none);
            }
          } else if (pendingPosition_ && !ended_) {
            sendPosition();
          }
        } else if (m.message_type == finished_ && dropped_ && static_cast<Window>(m.data.l[0]) == target_) {
          // Before version 5 the receiver says nothing more than that it is done: count it as a copy.
          if (targetVersion_ < 5) end(DragOperation::copy);
          else end((m.data.l[1] & 1) ? operationOf(static_cast<Atom>(m.data.l[2])) : DragOperation::none);
        }
        return;
      }
      default:
        return;
    }
  }

  x11::Connection conn_;
  // Guards handlers_ only, which close() clears from another thread.
  std::mutex mutex_;
  FileDragHandlers handlers_;
  std::string uriList_;
  Window window_ = None;
  // Read end first, write end second; -1 means closed, which signal() checks.
  int wake_[2] = {-1, -1};
  std::thread reader_;
  Atom aware_, enter_, position_, status_, leave_, drop_, finished_, selection_, copy_, move_, link_, uriType_,
      targets_;
  // Reader thread only.
  bool started_ = false, ended_ = false, dropped_ = false;
  // The window that last got an enter without a leave, or None. Replies are matched against it.
  Window target_ = None;
  unsigned long targetVersion_ = 0;
  // Whether the target's last answer was yes, whether an answer is due, whether a newer position
  // waits for it, and whether the button was released meanwhile.
  bool accepted_ = false, awaitingStatus_ = false, pendingPosition_ = false, releasePending_ = false;
  int x_ = 0, y_ = 0;
  Time time_ = CurrentTime;
};

class X11FileDragSource final : public FileDragSource {
 public:
  explicit X11FileDragSource(std::string name) : name_(std::move(name)) {}
  std::unique_ptr<FileDragSession> prepare(std::vector<std::string> uris, InputRect frame,
                                           FileDragHandlers handlers) override {
    // Any failure while the session is set up, a failed pipe included, becomes null for the
    // caller.
    try {
      return std::make_unique<XdndSession>(name_, std::move(uris), frame, std::move(handlers));
    } catch (const std::exception&) {
      return nullptr;  // no display
    }
  }

 private:
  std::string name_;
};

}  // namespace

// Opens no connection; each prepare() makes a session with one of its own.
std::shared_ptr<FileDragSource> makeX11FileDragSource(const std::string& displayName) {
  return std::make_shared<X11FileDragSource>(displayName);
}

}  // namespace mk
