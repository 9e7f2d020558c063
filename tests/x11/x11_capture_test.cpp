// Capture from a real X server (Xvnc): known drawings come back with their colours, damage is reported only
// after drawing, a RandR size change reaches the displays layer, the cursor is drawn in as composited.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "sys/codec/pixel_convert.h"
#include "sys/errors.h"
#include "sys/x11/x11_display.h"
#include "test_support.h"
#include "xvnc_server.h"

namespace {

using namespace mk::x11;

class XvncTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new mk::test::XvncServer("1280x720"); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static const std::string& display() { return server_->name(); }

  // A separate client draws, as an application would.
  struct Painter {
    Display* d;
    GC gc;
    explicit Painter(const std::string& name) : d(XOpenDisplay(name.c_str())), gc(XCreateGC(d, DefaultRootWindow(d), 0, nullptr)) {}
    ~Painter() {
      XFreeGC(d, gc);
      XCloseDisplay(d);
    }
    void fill(unsigned long rgb, int x, int y, int w, int h) {
      XSetForeground(d, gc, rgb);
      XFillRectangle(d, DefaultRootWindow(d), gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
      XSync(d, False);
    }
  };

  static mk::test::XvncServer* server_;
};
mk::test::XvncServer* XvncTest::server_ = nullptr;

const uint8_t* pixel(const Grab& g, int x, int y) { return g.data + static_cast<size_t>(y) * g.stride + 4 * x; }

TEST_F(XvncTest, DrawnRectanglesComeBackWithTheirColoursAndConvertToBt709) {
  Painter paint(display());
  paint.fill(0x0000FF, 0, 0, 1280, 720);      // blue background
  paint.fill(0xFF0000, 100, 100, 200, 150);   // red
  paint.fill(0xFFFFFF, 600, 300, 64, 64);     // white
  ScreenGrabber grabber(display(), 0, 0, 1280, 720);
  const Grab g = grabber.grab();
  ASSERT_TRUE(g.data);
  ASSERT_EQ(g.width, 1280);
  struct Probe {
    int x, y;
    uint8_t b, g, r;
    int Y, Cb, Cr;
  };
  const Probe probes[] = {{10, 10, 255, 0, 0, 32, 240, 118}, {150, 150, 0, 0, 255, 63, 102, 240}, {620, 320, 255, 255, 255, 235, 128, 128}};
  for (const auto& p : probes) {
    const uint8_t* px = pixel(g, p.x, p.y);
    EXPECT_EQ(px[0], p.b);
    EXPECT_EQ(px[1], p.g);
    EXPECT_EQ(px[2], p.r);
  }
  std::vector<uint8_t> y(1280 * 720), uv(1280 * 360);
  mk::codec::bgrxToNv12(g.data, g.stride, {y.data(), 1280, uv.data(), 1280, 1280, 720});
  for (const auto& p : probes) {
    SCOPED_TRACE(testing::Message() << p.x << "," << p.y);
    EXPECT_EQ(y[size_t(p.y) * 1280 + p.x], p.Y);
    EXPECT_EQ(uv[size_t(p.y / 2) * 1280 + (p.x & ~1)], p.Cb);
    EXPECT_EQ(uv[size_t(p.y / 2) * 1280 + (p.x & ~1) + 1], p.Cr);
  }
  // A grab of a part of the screen starts at its own origin.
  ScreenGrabber part(display(), 100, 100, 64, 32);
  const Grab pg = part.grab();
  EXPECT_EQ(pixel(pg, 0, 0)[2], 255);
  EXPECT_EQ(pixel(pg, 0, 0)[0], 0);
}

TEST_F(XvncTest, DamageTellsAChangedPictureFromAnIdleOne) {
  ScreenGrabber grabber(display(), 0, 0, 640, 360);
  Painter paint(display());
  grabber.takeDamage();
  EXPECT_FALSE(grabber.waitForDamage(0)) << "nothing drawn yet";
  paint.fill(0x00FF00, 10, 10, 20, 20);
  EXPECT_TRUE(grabber.waitForDamage(5000));
  EXPECT_FALSE(grabber.takeDamage()) << "the notice is taken once";
  // Drawing outside the grabbed rectangle is not a change of this picture.
  paint.fill(0x00FF00, 1000, 600, 20, 20);
  XSync(grabber.connection().display(), False);
  EXPECT_FALSE(grabber.takeDamage());
  EXPECT_EQ(pixel(grabber.grab(), 15, 15)[1], 255);
}

TEST_F(XvncTest, RandrSizeChangeIsSeenByTheDisplaysLayer) {
  Displays displays(display());
  auto before = displays.monitors();
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(before[0].width, 1280);
  EXPECT_EQ(before[0].height, 720);
  EXPECT_FALSE(displays.modes().empty());
  EXPECT_FALSE(displays.takeChange());
  auto run = [&](const char* size) {
    pid_t pid = fork();
    if (pid == 0) {
      setenv("DISPLAY", display().c_str(), 1);
      execlp("xrandr", "xrandr", "-s", size, static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  ASSERT_TRUE(run("1024x768"));
  EXPECT_TRUE(displays.waitForChange(5000));
  auto after = displays.monitors();
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after[0].width, 1024);
  EXPECT_EQ(after[0].height, 768);
  EXPECT_EQ(displays.screenSize(), (std::pair<int, int>{1024, 768}));
  ASSERT_TRUE(displays.monitor(after[0].id));
  ASSERT_TRUE(run("1280x720"));
  EXPECT_TRUE(displays.waitForChange(5000));
  EXPECT_EQ(displays.monitors()[0].width, 1280);
}

TEST_F(XvncTest, CursorImageIsAvailable) {
  ScreenGrabber grabber(display(), 0, 0, 1280, 720);
  auto c = grabber.cursor();
  ASSERT_TRUE(c);
  EXPECT_GT(c->width, 0);
  EXPECT_EQ(c->argb.size(), size_t(c->width) * c->height);
}

TEST(DrawCursor, CompositesPremultipliedPixelsAtTheHotSpotAndClips) {
  CursorImage c;
  c.width = 3, c.height = 2, c.xhot = 1, c.yhot = 1, c.x = 11, c.y = 21;
  // opaque red, half-transparent white (premultiplied), transparent
  c.argb = {0xFFFF0000, 0x80808080, 0x00000000, 0xFF00FF00, 0xFF0000FF, 0x00000000};
  std::vector<uint8_t> pic(16 * 16 * 4, 0);
  for (size_t i = 0; i < pic.size(); i += 4) pic[i + 0] = 200;  // blue picture
  drawCursor(pic.data(), 16 * 4, 16, 16, 0, 10, c);  // picture origin at root (0, 10)
  auto px = [&](int x, int y) { return &pic[(size_t(y) * 16 + x) * 4]; };
  EXPECT_EQ(px(10, 10)[2], 255);  // red at top-left (11-1, 21-1-10)
  EXPECT_EQ(px(10, 10)[0], 0);
  EXPECT_EQ(px(11, 10)[0], 128 + 100);  // white 50 % over blue
  EXPECT_EQ(px(11, 10)[2], 128);
  EXPECT_EQ(px(12, 10)[0], 200);  // transparent leaves the picture
  EXPECT_EQ(px(10, 11)[1], 255);
  // Partly outside: no write out of bounds, the visible part is drawn.
  c.x = 0, c.y = 10;
  drawCursor(pic.data(), 16 * 4, 16, 16, 0, 10, c);
  EXPECT_EQ(px(0, 0)[0], 255);  // bottom-middle pixel (blue) lands at (0, 0)
}

TEST(X11Connection, MissingDisplayGivesAClearError) {
  mk::test::ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
  mk::test::ScopedEnv x("DISPLAY", nullptr);
  try {
    Connection c;
    FAIL() << "connected without a display";
  } catch (const mk::PlatformError& e) {
    EXPECT_STREQ(e.what(), "Marrowkite needs an X11 session; Wayland is not supported.");
  }
  EXPECT_THROW(Connection(":999"), mk::PlatformError);
}

}  // namespace
