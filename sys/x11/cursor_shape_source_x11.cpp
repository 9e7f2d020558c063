/*
 * Reads cursor pictures over a display connection that the source object owns and closes. The
 * cursor on screen comes ready-made from XFixes; a cursor-font shape is drawn here from two glyphs
 * of the font, a source and a mask, which are read back as one-bit images and merged into ARGB.
 * The font is loaded on the first such request and kept until the object goes.
 */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/Xfixes.h>

#include "sys/errors.h"
#include "sys/x11/cursor_shape_source.h"

namespace mk {

namespace {

bool bitAt(XImage* img, int x, int y) { return XGetPixel(img, x, y) != 0; }

unsigned fontShape(StandardCursor shape) {
  switch (shape) {
    case StandardCursor::leftPtr: return XC_left_ptr;
    case StandardCursor::xterm: return XC_xterm;
    case StandardCursor::hand2: return XC_hand2;
    case StandardCursor::sbHDoubleArrow: return XC_sb_h_double_arrow;
    case StandardCursor::leftSide: return XC_left_side;
    case StandardCursor::rightSide: return XC_right_side;
    case StandardCursor::sbVDoubleArrow: return XC_sb_v_double_arrow;
    case StandardCursor::topSide: return XC_top_side;
    case StandardCursor::bottomSide: return XC_bottom_side;
    case StandardCursor::crosshair: return XC_crosshair;
  }
  return XC_left_ptr;
}

class X11CursorShapeSource final : public CursorShapeSource {
 public:
  explicit X11CursorShapeSource(Display* dpy) : dpy_(dpy) {}
  ~X11CursorShapeSource() override {
    // The font is freed over the connection, so this has to come before the display is closed.
    if (font_) XFreeFont(dpy_, font_);
    XCloseDisplay(dpy_);
  }

  std::optional<CursorImage> currentCursor() override {
    XFixesCursorImage* img = XFixesGetCursorImage(dpy_);
    if (!img) return std::nullopt;
    CursorImage c;
    // The name is copied while the image still exists; XFree below releases what it points to.
    if (img->name) c.name = img->name;
    c.xhot = img->xhot;
    c.yhot = img->yhot;
    c.width = img->width;
    c.height = img->height;
    c.argb.resize(size_t(img->width) * img->height);
    // Xlib hands the pixels out as longs, one 32-bit pixel in each.
    for (size_t i = 0; i < c.argb.size(); ++i) c.argb[i] = static_cast<uint32_t>(img->pixels[i]);
    XFree(img);
    return c;
  }

  // Renders the glyph pair of the cursor font the way the server builds a glyph cursor: the mask glyph's
  // box, both glyphs drawn at its origin, mask bits giving foreground (black) or background (white).
  std::optional<CursorImage> standardCursor(StandardCursor which) override {
    const unsigned shape = fontShape(which);
    if (!font_) font_ = XLoadQueryFont(dpy_, "cursor");
    if (!font_ || !font_->per_char) return std::nullopt;
    // In the cursor font each shape is followed by its mask glyph, so the mask is always one code
    // higher.
    const unsigned maskChar = shape + 1;
    if (shape < font_->min_char_or_byte2 || maskChar > font_->max_char_or_byte2) return std::nullopt;
    // per_char starts at the font's first character, not at zero; the range check above keeps this
    // index and the one of the shape inside it.
    const XCharStruct& m = font_->per_char[maskChar - font_->min_char_or_byte2];
    int width = m.rbearing - m.lbearing;
    const int height = m.ascent + m.descent;
    int xhot;
    // The box must include the glyph origin, since that is the hotspot. With bearings -3 and 8 the
    // width is 11 and the hotspot 3; with 2 and 10 the box is widened to start at the origin,
    // giving width 10 and hotspot 0.
    if (m.lbearing > 0) {
      width = m.rbearing;
      xhot = 0;
    } else {
      xhot = -m.lbearing;
    }
    if (width < 1 || height < 1) return std::nullopt;
    XImage* src = renderGlyph(shape, width, height, xhot, m.ascent);
    XImage* mask = renderGlyph(maskChar, width, height, xhot, m.ascent);
    std::optional<CursorImage> out;
    if (src && mask) {
      CursorImage c;
      c.xhot = xhot;
      c.yhot = m.ascent;
      c.width = width;
      c.height = height;
      c.argb.resize(size_t(width) * height);
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
          c.argb[size_t(y) * width + x] = bitAt(mask, x, y) ? (bitAt(src, x, y) ? 0xff000000u : 0xffffffffu) : 0u;
      out = std::move(c);
    }
    // Either image may be null when the other was made, so each is released on its own.
    if (src) XDestroyImage(src);
    if (mask) XDestroyImage(mask);
    return out;
  }

 private:
  // Draws one glyph into a one-bit pixmap with its origin at x, y and fetches the result; the
  // caller destroys the image. A new pixmap has undefined contents, so it is first filled with 0
  // and the glyph is then drawn in 1.
  XImage* renderGlyph(unsigned ch, int width, int height, int x, int y) {
    Window root = DefaultRootWindow(dpy_);
    Pixmap pix = XCreatePixmap(dpy_, root, width, height, 1);
    XGCValues v;
    v.foreground = 0;
    v.font = font_->fid;
    GC gc = XCreateGC(dpy_, pix, GCForeground | GCFont, &v);
    XFillRectangle(dpy_, pix, gc, 0, 0, width, height);
    XSetForeground(dpy_, gc, 1);
    XChar2b c{static_cast<unsigned char>(ch >> 8), static_cast<unsigned char>(ch & 0xff)};
    XDrawString16(dpy_, pix, gc, x, y, &c, 1);
    XImage* img = XGetImage(dpy_, pix, 0, 0, width, height, 1, XYPixmap);
    XFreeGC(dpy_, gc);
    XFreePixmap(dpy_, pix);
    return img;
  }

  Display* dpy_;
  XFontStruct* font_ = nullptr;
};

}  // namespace

std::unique_ptr<CursorShapeSource> openX11CursorShapeSource(const char* displayName) {
  Display* dpy = XOpenDisplay(displayName);
  if (!dpy) throw PlatformError("Could not open the X display for cursor shapes.");
  int event = 0, error = 0, major = 0, minor = 0;
  // The version is asked only when the extension exists. Until the object below is made nobody
  // else owns the connection, so a failure closes it here.
  if (!XFixesQueryExtension(dpy, &event, &error) || !XFixesQueryVersion(dpy, &major, &minor) || major < 2) {
    XCloseDisplay(dpy);
    throw PlatformError("The X server lacks the XFixes extension needed for cursor shapes.");
  }
  return std::make_unique<X11CursorShapeSource>(dpy);
}

}  // namespace mk
