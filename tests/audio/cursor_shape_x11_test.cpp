// Cursor shapes from a real X server (Xvnc): a window under the pointer changes its cursor.
#include <gtest/gtest.h>
// Xlib's macros (None, Bool, ...) must come after gtest.
#include <X11/Xlib.h>
#include <X11/cursorfont.h>

#include "media/cursor_shape_reporter.h"
#include "media/cursor_shape_table.h"
#include "test_support.h"
#include "xvnc_server.h"

namespace {

// A test client with a window that covers the screen and holds the pointer.
struct CursorTestWindow {
  Display* dpy;
  Window win;
  explicit CursorTestWindow(const std::string& display) {
    dpy = XOpenDisplay(display.c_str());
    Window root = DefaultRootWindow(dpy);
    win = XCreateSimpleWindow(dpy, root, 0, 0, 1024, 768, 0, 0, 0);
    XMapWindow(dpy, win);
    XWarpPointer(dpy, None, root, 0, 0, 0, 0, 300, 300);
    XSync(dpy, False);
  }
  ~CursorTestWindow() { XCloseDisplay(dpy); }
  void define(Cursor c) {
    XDefineCursor(dpy, win, c);
    XSync(dpy, False);
  }
  void undefine() {
    XUndefineCursor(dpy, win);
    XSync(dpy, False);
  }
};

void runChangeAndBack(const std::string& display, bool expectNamed) {
  auto source = mk::openX11CursorShapeSource(display.c_str());
  mk::CursorShapeTable table(*source);
  EXPECT_GE(table.size(), 8u) << "standard cursor images should be distinct";
  std::vector<std::string> sent;
  mk::CursorShapeReporter reporter([&] { return mk::currentCursorShapeName(*source, table); },
                                   [&](const std::string& n) { sent.push_back(n); });
  CursorTestWindow w(display);
  reporter.poll();
  EXPECT_TRUE(sent.empty()) << "the server's own root cursor is no standard shape";

  Cursor ibeam = XCreateFontCursor(w.dpy, XC_xterm);
  w.define(ibeam);
  auto now = source->currentCursor();
  ASSERT_TRUE(now);
  if (expectNamed)
    EXPECT_EQ(now->name, "xterm");
  else
    EXPECT_EQ(now->name, "") << "the core cursor must be recognised by its image alone";
  reporter.poll();
  reporter.poll();
  ASSERT_EQ(sent, (std::vector<std::string>{R"({"type":"cursor-shape","cursor":"text"})"}));

  w.undefine();
  reporter.poll();
  reporter.poll();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], R"({"type":"cursor-shape","cursor":"default"})");

  // Each standard glyph is recognised as itself.
  struct Case {
    unsigned shape;
    const char* css;
  } cases[] = {{XC_left_ptr, "default"},         {XC_hand2, "pointer"},      {XC_sb_h_double_arrow, "ew-resize"},
               {XC_left_side, "ew-resize"},      {XC_right_side, "ew-resize"}, {XC_sb_v_double_arrow, "ns-resize"},
               {XC_top_side, "ns-resize"},       {XC_bottom_side, "ns-resize"}, {XC_crosshair, "crosshair"},
               {XC_watch, "default"}};
  for (const auto& c : cases) {
    Cursor cur = XCreateFontCursor(w.dpy, c.shape);
    w.define(cur);
    EXPECT_EQ(mk::currentCursorShapeName(*source, table), c.css) << c.shape;
    XFreeCursor(w.dpy, cur);
  }

  // An application's own bitmap cursor matches nothing and reports "default".
  w.define(ibeam);
  EXPECT_EQ(mk::currentCursorShapeName(*source, table), "text");
  static const char bits[] = {0x0f, 0x0f, 0x0f, 0x0f, 0x0f, 0x0f, 0x0f, 0x0f};
  Pixmap pm = XCreateBitmapFromData(w.dpy, w.win, bits, 8, 8);
  XColor black{}, white{};
  white.red = white.green = white.blue = 0xffff;
  Cursor custom = XCreatePixmapCursor(w.dpy, pm, pm, &black, &white, 1, 1);
  w.define(custom);
  EXPECT_EQ(mk::currentCursorShapeName(*source, table), "default");
}

}  // namespace

TEST(CursorShapeX11, ThemedIBeamAndBackSendsExactlyTwoNotices) {
  mk::test::XvncServer x;
  ASSERT_FALSE(x.name().empty()) << x.error();
  runChangeAndBack(x.name(), true);
}

TEST(CursorShapeX11, CoreCursorsAreRecognisedByTheirImage) {
  mk::test::ScopedEnv core("XCURSOR_CORE", "1");
  mk::test::XvncServer x;
  ASSERT_FALSE(x.name().empty()) << x.error();
  runChangeAndBack(x.name(), false);
}
