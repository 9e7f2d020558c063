// A window of a process other than the test: x_window_owner DISPLAY X Y WIDTH HEIGHT CLASS [--focus]
// [--dock] [--net-wm-pid N]. It maps the window, takes the keyboard focus when asked, and stays until killed.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: x_window_owner DISPLAY X Y WIDTH HEIGHT CLASS [--focus] [--dock] [--net-wm-pid N]\n");
    return 2;
  }
  Display* d = XOpenDisplay(argv[1]);
  if (!d) return 1;
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), std::atoi(argv[2]), std::atoi(argv[3]),
                                 static_cast<unsigned>(std::atoi(argv[4])), static_cast<unsigned>(std::atoi(argv[5])),
                                 0, 0, WhitePixel(d, DefaultScreen(d)));
  std::string cls = argv[6];
  std::string name = cls;
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  XClassHint hint{name.data(), cls.data()};
  XSetClassHint(d, w, &hint);
  // A window manager keeps the position and size asked for.
  XSizeHints size{};
  size.flags = USPosition | USSize;
  size.x = std::atoi(argv[2]);
  size.y = std::atoi(argv[3]);
  size.width = std::atoi(argv[4]);
  size.height = std::atoi(argv[5]);
  XSetWMNormalHints(d, w, &size);
  bool focus = false;
  for (int i = 7; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--focus")) focus = true;
    if (!std::strcmp(argv[i], "--dock")) {
      Atom dock = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DOCK", False);
      XChangeProperty(d, w, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&dock), 1);
    }
    if (!std::strcmp(argv[i], "--net-wm-pid") && i + 1 < argc) {
      unsigned long pid = std::strtoul(argv[++i], nullptr, 10);
      XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&pid), 1);
    }
  }
  XSelectInput(d, w, StructureNotifyMask);
  XMapRaised(d, w);
  XEvent e;
  do XNextEvent(d, &e);
  while (e.type != MapNotify);
  if (focus) XSetInputFocus(d, w, RevertToPointerRoot, CurrentTime);
  XSync(d, False);
  for (;;) XNextEvent(d, &e);
}
