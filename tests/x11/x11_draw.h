#pragma once
// Drawing on the test's X server from the test's own connection.
#include <X11/Xlib.h>

namespace mk::test {

// Fills a rectangle of the root window with an RGB colour and waits until the server has done it.
inline void fillRoot(Display* d, unsigned long rgb, int x, int y, int w, int h) {
  GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
  XSetForeground(d, gc, rgb);
  XFillRectangle(d, DefaultRootWindow(d), gc, x, y, unsigned(w), unsigned(h));
  XFreeGC(d, gc);
  XSync(d, False);
}

}  // namespace mk::test
