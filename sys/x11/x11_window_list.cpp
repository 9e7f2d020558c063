// The EWMH window list. A window manager keeps the stacking order, states and types on the root window; the
// owning process comes from the server itself (XRes names the client that created the window), which a client
// cannot misreport, and only from _NET_WM_PID when the server has no XRes.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>

#include <algorithm>
#include <climits>
#include <mutex>

#include "sys/window_list.h"
#include "sys/x11/x11_display.h"

namespace mk {
namespace {

struct Atoms {
  Atom stacking, clientList, state, stateHidden, type, opacity, pid, frameExtents, active, supported, wmCheck,
      desktop, currentDesktop, wmState;
  Atom typeDesktop, typeDock, typeNormal, typeDialog;
  Atom floating[4];  // utility, toolbar, menu, splash
  Atom popups[6];    // dropdown menu, popup menu, combo, dnd, tooltip, notification
};

Atoms internAtoms(Display* d) {
  auto a = [d](const char* n) { return XInternAtom(d, n, False); };
  Atoms t{};
  t.stacking = a("_NET_CLIENT_LIST_STACKING");
  t.clientList = a("_NET_CLIENT_LIST");
  t.state = a("_NET_WM_STATE");
  t.stateHidden = a("_NET_WM_STATE_HIDDEN");
  t.type = a("_NET_WM_WINDOW_TYPE");
  t.opacity = a("_NET_WM_WINDOW_OPACITY");
  t.pid = a("_NET_WM_PID");
  t.frameExtents = a("_NET_FRAME_EXTENTS");
  t.active = a("_NET_ACTIVE_WINDOW");
  t.supported = a("_NET_SUPPORTED");
  t.wmCheck = a("_NET_SUPPORTING_WM_CHECK");
  t.desktop = a("_NET_WM_DESKTOP");
  t.currentDesktop = a("_NET_CURRENT_DESKTOP");
  t.wmState = a("WM_STATE");
  t.typeDesktop = a("_NET_WM_WINDOW_TYPE_DESKTOP");
  t.typeDock = a("_NET_WM_WINDOW_TYPE_DOCK");
  t.typeNormal = a("_NET_WM_WINDOW_TYPE_NORMAL");
  t.typeDialog = a("_NET_WM_WINDOW_TYPE_DIALOG");
  const char* floating[] = {"_NET_WM_WINDOW_TYPE_UTILITY", "_NET_WM_WINDOW_TYPE_TOOLBAR", "_NET_WM_WINDOW_TYPE_MENU",
                            "_NET_WM_WINDOW_TYPE_SPLASH"};
  const char* popups[] = {"_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", "_NET_WM_WINDOW_TYPE_POPUP_MENU",
                          "_NET_WM_WINDOW_TYPE_COMBO", "_NET_WM_WINDOW_TYPE_DND",
                          "_NET_WM_WINDOW_TYPE_TOOLTIP", "_NET_WM_WINDOW_TYPE_NOTIFICATION"};
  for (int i = 0; i < 4; ++i) t.floating[i] = a(floating[i]);
  for (int i = 0; i < 6; ++i) t.popups[i] = a(popups[i]);
  return t;
}

// The 32-bit items of a property (XID lists, cardinals, atoms); nothing when it is absent or of another format.
std::optional<std::vector<unsigned long>> longs(Display* d, Window w, Atom property, Atom type) {
  Atom actualType;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, property, 0, 65536, False, type, &actualType, &format, &count, &after, &data) !=
      Success)
    return std::nullopt;
  std::optional<std::vector<unsigned long>> out;
  if (data && format == 32 && actualType == type) {
    auto* items = reinterpret_cast<unsigned long*>(data);
    out.emplace(items, items + count);
  }
  if (data) XFree(data);
  return out;
}

std::optional<unsigned long> firstLong(Display* d, Window w, Atom property, Atom type) {
  auto v = longs(d, w, property, type);
  if (!v || v->empty()) return std::nullopt;
  return v->front();
}

class X11WindowList final : public WindowList {
 public:
  explicit X11WindowList(std::string displayName) : displayName_(std::move(displayName)) {}

  std::optional<std::vector<WindowDescription>> onScreenWindows() override {
    std::lock_guard lock(mutex_);
    if (!open()) return std::nullopt;
    x11::ErrorTrap trap(*conn_);  // a window may vanish between the list and the question about it
    Display* d = conn_->display();
    std::vector<WindowDescription> out;
    const auto current = firstLong(d, root(), atoms_.currentDesktop, XA_CARDINAL);
    for (Window w : stackingFrontToBack()) {
      XWindowAttributes wa;
      if (!XGetWindowAttributes(d, w, &wa) || wa.map_state != IsViewable) continue;
      auto states = longs(d, w, atoms_.state, XA_ATOM).value_or(std::vector<unsigned long>{});
      if (std::find(states.begin(), states.end(), atoms_.stateHidden) != states.end()) continue;
      if (auto desk = firstLong(d, w, atoms_.desktop, XA_CARDINAL);
          desk && current && *desk != 0xFFFFFFFFUL && *desk != *current)
        continue;
      out.push_back(describe(w, wa));
    }
    trap.sync();
    return out;
  }

  void activate(int64_t pid) override {
    std::lock_guard lock(mutex_);
    if (!open()) return;
    x11::ErrorTrap trap(*conn_);
    Display* d = conn_->display();
    for (Window w : stackingFrontToBack()) {
      XWindowAttributes wa;
      if (!XGetWindowAttributes(d, w, &wa) || wa.map_state != IsViewable || pidOf(w) != pid) continue;
      if (managerHandlesActivation()) {
        // Source indication 2: a pager or the like asks on the user's behalf, which managers honour.
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = atoms_.active;
        e.xclient.format = 32;
        e.xclient.data.l[0] = 2;
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(d, root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
      } else {
        XRaiseWindow(d, w);
        XSetInputFocus(d, w, RevertToPointerRoot, CurrentTime);
      }
      break;
    }
    trap.sync();
  }

  std::optional<int64_t> frontmostPID() override {
    std::lock_guard lock(mutex_);
    if (!open()) return std::nullopt;
    x11::ErrorTrap trap(*conn_);
    Display* d = conn_->display();
    std::optional<int64_t> pid;
    if (auto active = firstLong(d, root(), atoms_.active, XA_WINDOW); active && *active != None) {
      pid = pidOf(*active);
    } else {
      Window focus = None;
      int revert = 0;
      XGetInputFocus(d, &focus, &revert);
      if (focus != None && focus != PointerRoot && focus != root()) pid = pidOf(focus);
    }
    trap.sync();
    return pid;
  }

 private:
  bool open() {
    if (conn_) return true;
    try {
      conn_ = std::make_unique<x11::Connection>(displayName_);
    } catch (const std::exception&) {
      return false;
    }
    atoms_ = internAtoms(conn_->display());
    int event, error;
    hasXRes_ = XResQueryExtension(conn_->display(), &event, &error);
    if (hasXRes_) {
      int major = 0, minor = 0;
      // Client ids (and with them the process) came with version 1.2.
      hasXRes_ = XResQueryVersion(conn_->display(), &major, &minor) && (major > 1 || (major == 1 && minor >= 2));
    }
    return true;
  }

  Window root() const { return static_cast<Window>(conn_->root()); }

  // The window manager's stacking list, else the root's mapped children (a server without a manager).
  std::vector<Window> stackingFrontToBack() {
    Display* d = conn_->display();
    std::vector<Window> out;
    if (auto list = longs(d, root(), atoms_.stacking, XA_WINDOW)) {
      for (auto it = list->rbegin(); it != list->rend(); ++it) out.push_back(static_cast<Window>(*it));
      return out;
    }
    Window r, parent, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(d, root(), &r, &parent, &children, &count)) return out;
    for (unsigned i = count; i-- > 0;) {
      XWindowAttributes wa;
      if (!XGetWindowAttributes(d, children[i], &wa) || wa.override_redirect || wa.c_class != InputOutput) continue;
      out.push_back(children[i]);
    }
    if (children) XFree(children);
    return out;
  }

  bool managerHandlesActivation() {
    Display* d = conn_->display();
    auto check = firstLong(d, root(), atoms_.wmCheck, XA_WINDOW);
    if (!check || *check == None) return false;
    auto supported = longs(d, root(), atoms_.supported, XA_ATOM).value_or(std::vector<unsigned long>{});
    return std::find(supported.begin(), supported.end(), atoms_.active) != supported.end();
  }

  std::optional<int64_t> pidOf(Window w) {
    Display* d = conn_->display();
    if (hasXRes_) {
      XResClientIdSpec spec{w, XRES_CLIENT_ID_PID_MASK};
      long count = 0;
      XResClientIdValue* ids = nullptr;
      std::optional<int64_t> pid;
      if (XResQueryClientIds(d, 1, &spec, &count, &ids) == Success) {
        for (long i = 0; i < count && !pid; ++i)
          if (pid_t p = XResGetClientPid(&ids[i]); p > 0) pid = p;
        XResClientIdsDestroy(count, ids);
      }
      if (pid) return pid;
    }
    if (auto p = firstLong(d, w, atoms_.pid, XA_CARDINAL); p && *p > 0 && *p <= INT_MAX)
      return static_cast<int64_t>(*p);
    return std::nullopt;
  }

  int layerOf(Window w, bool& desktop) {
    auto types = longs(conn_->display(), w, atoms_.type, XA_ATOM).value_or(std::vector<unsigned long>{});
    // The first listed type we know decides (EWMH lists them in order of preference).
    for (unsigned long t : types) {
      if (t == atoms_.typeNormal || t == atoms_.typeDialog) return 0;
      if (t == atoms_.typeDesktop) {
        desktop = true;
        return INT_MIN + 20;
      }
      if (t == atoms_.typeDock) return 20;
      if (std::find(std::begin(atoms_.floating), std::end(atoms_.floating), t) != std::end(atoms_.floating)) return 3;
      if (std::find(std::begin(atoms_.popups), std::end(atoms_.popups), t) != std::end(atoms_.popups)) return 101;
    }
    return 0;
  }

  WindowDescription describe(Window w, const XWindowAttributes& wa) {
    Display* d = conn_->display();
    WindowDescription out;
    out.number = w;
    out.ownerPID = pidOf(w);
    XClassHint hint{};
    if (XGetClassHint(d, w, &hint)) {
      if (hint.res_class) out.ownerName = hint.res_class;
      else if (hint.res_name) out.ownerName = hint.res_name;
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
    }
    out.layer = layerOf(w, out.desktopElement);
    if (auto o = firstLong(d, w, atoms_.opacity, XA_CARDINAL)) out.alpha = static_cast<double>(*o) / 0xFFFFFFFFUL;
    int x = 0, y = 0;
    Window child;
    if (XTranslateCoordinates(d, w, root(), 0, 0, &x, &y, &child)) {
      InputRect r{double(x), double(y), double(wa.width), double(wa.height)};
      // A manager's frame belongs to the window as the title bar of a window does elsewhere.
      if (auto e = longs(d, w, atoms_.frameExtents, XA_CARDINAL); e && e->size() == 4) {
        r.x -= double((*e)[0]);
        r.y -= double((*e)[2]);
        r.width += double((*e)[0] + (*e)[1]);
        r.height += double((*e)[2] + (*e)[3]);
      }
      out.bounds = r;
    }
    return out;
  }

  std::string displayName_;
  std::mutex mutex_;
  std::unique_ptr<x11::Connection> conn_;
  Atoms atoms_{};
  bool hasXRes_ = false;
};

}  // namespace

std::shared_ptr<WindowList> makeX11WindowList(const std::string& displayName) {
  return std::make_shared<X11WindowList>(displayName);
}

}  // namespace mk
