// Bringing another program's window forward on X11: the window manager's client list, titles from
// _NET_WM_NAME (else WM_NAME), the class from WM_CLASS, and _NET_ACTIVE_WINDOW to activate it.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <vector>

#include "sys/desktop_apps.h"
#include "sys/x11/x11_display.h"

namespace mk::sys {

namespace {

std::vector<Window> topLevelWindows(Display* d, Window root) {
  std::vector<Window> out;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, root, XInternAtom(d, "_NET_CLIENT_LIST", False), 0, 1 << 16, False, XA_WINDOW, &type,
                         &format, &count, &after, &data) == Success &&
      data && format == 32) {
    auto* windows = reinterpret_cast<unsigned long*>(data);
    out.assign(windows, windows + count);
  }
  if (data) XFree(data);
  if (!out.empty()) return out;
  // Without a window manager the root's children are the programs' own windows.
  Window r = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  if (XQueryTree(d, root, &r, &parent, &children, &n) && children) {
    out.assign(children, children + n);
    XFree(children);
  }
  return out;
}

std::string windowTitle(Display* d, Window w) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), 0, 4096, False,
                         XInternAtom(d, "UTF8_STRING", False), &type, &format, &count, &after, &data) == Success &&
      data && format == 8)
    title.assign(reinterpret_cast<char*>(data), count);
  if (data) XFree(data);
  if (!title.empty()) return title;
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    title = name;
    XFree(name);
  }
  return title;
}

std::string windowClass(Display* d, Window w) {
  XClassHint hint{};
  std::string cls;
  if (XGetClassHint(d, w, &hint)) {
    if (hint.res_class) cls = hint.res_class;
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
  }
  for (auto& c : cls) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return cls;
}

}  // namespace

bool XdgDesktopApps::raiseWindow(const WindowMatch& matches) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return false;
  std::unique_ptr<x11::Connection> connection;
  try {
    connection = std::make_unique<x11::Connection>();
  } catch (const std::exception&) {
    return false;
  }
  Display* d = connection->display();
  Window root = connection->root();
  x11::ErrorTrap trap(*connection);
  for (Window w : topLevelWindows(d, root)) {
    if (!matches(windowTitle(d, w), windowClass(d, w))) continue;
    // Mapping an iconified window asks for it back in the normal state.
    XMapRaised(d, w);
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 1;  // a request from an application
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XSync(d, False);
    // A server without a window manager leaves the focus to us; with one this is redundant.
    XSetInputFocus(d, w, RevertToParent, CurrentTime);
    trap.sync();
    return true;
  }
  return false;
}

}  // namespace mk::sys
