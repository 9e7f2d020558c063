#pragma once
// X11 access for screen capture: one connection per user of it (a capture stream, the displays list), never
// shared between threads. RandR monitors and modes with change notices, MIT-SHM grabs with XDamage to tell a
// changed picture from an idle one, and the XFixes cursor image to draw in ourselves. X11 only.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct _XDisplay;

namespace mk::x11 {

// Opens its own connection to `name` (empty: $DISPLAY). Throws PlatformError with a clear sentence when there
// is no X display, also when the session is Wayland-only.
class Connection {
 public:
  explicit Connection(const std::string& name = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  _XDisplay* display() const { return dpy_; }
  unsigned long root() const;
  int fd() const;
  // Waits up to timeoutMs for input from the server; gives whether some arrived (or is queued).
  bool waitReadable(int timeoutMs) const;

 private:
  _XDisplay* dpy_ = nullptr;
};

// Collects the protocol errors of the requests made on one connection while it lives (the process keeps
// running on protocol errors; without a trap they are dropped).
class ErrorTrap {
 public:
  explicit ErrorTrap(Connection& connection);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  // Waits for the server to process everything sent so far; gives the first error code since the trap was
  // set (or since the last call), 0 when there was none.
  int sync();

 private:
  _XDisplay* dpy_;
};

// A mode's refresh rate in Hz from its timings, as the monitor sees it: a double-scanned mode shows each line
// twice, an interlaced one shows half the lines per field. 0 when the totals are 0.
double refreshRateFromTimings(unsigned long dotClock, unsigned hTotal, unsigned vTotal, bool doubleScan,
                              bool interlace);

struct Monitor {
  uint32_t id = 0;  // the RandR monitor's name atom: stable while the monitor exists
  std::string name;
  bool primary = false;
  int x = 0, y = 0, width = 0, height = 0;  // pixels, in root window coordinates
  int widthMm = 0, heightMm = 0;
};

struct Mode {
  uint32_t id = 0;
  int width = 0, height = 0;
  double refreshHz = 0;
};

class Displays {
 public:
  explicit Displays(const std::string& name = {});
  ~Displays();
  std::vector<Monitor> monitors();
  std::optional<Monitor> monitor(uint32_t id);
  // The screen (framebuffer) size in pixels.
  std::pair<int, int> screenSize();
  // Modes the first connected output offers.
  std::vector<Mode> modes();
  // Drains the server's notices and gives whether the screen, a CRTC, an output or the monitors changed since
  // the last call.
  bool takeChange();
  // Waits up to timeoutMs for a change notice.
  bool waitForChange(int timeoutMs);
  Connection& connection() { return conn_; }

 private:
  Connection conn_;
  int rrEvent_ = 0;
  bool changed_ = false;
};

// A BGRX picture as read from the server (32 bits per pixel, blue in the lowest byte).
struct Grab {
  const uint8_t* data = nullptr;
  int stride = 0;
  int width = 0, height = 0;
};

struct CursorImage {
  int x = 0, y = 0;        // pointer position, root coordinates
  int xhot = 0, yhot = 0;  // hot spot inside the image
  int width = 0, height = 0;
  uint32_t serial = 0;
  std::string name;
  std::vector<uint32_t> argb;  // premultiplied, row-major
};

// The rows [top, bottom) of a grabbed rectangle that changed; none when bottom <= top.
struct DamagedRows {
  int top = 0, bottom = 0;
  bool any() const { return bottom > top; }
};

// Grabs one rectangle of the root window through a shared-memory image and tracks damage inside it. Throws
// PlatformError when the rectangle is not inside the screen.
class ScreenGrabber {
 public:
  ScreenGrabber(const std::string& name, int x, int y, int width, int height);
  ~ScreenGrabber();
  ScreenGrabber(const ScreenGrabber&) = delete;
  ScreenGrabber& operator=(const ScreenGrabber&) = delete;

  // Reads the rectangle; the picture stays valid until the next grab.
  Grab grab();
  // Reads only the rows [top, bottom) into the picture of the last grab, which keeps the other rows as they
  // were then; gives the whole picture.
  Grab grabRows(int top, int bottom);
  // Drains damage notices; gives whether anything inside the rectangle changed since the last call.
  bool takeDamage();
  // The same, with the rows that changed.
  DamagedRows takeDamagedRows();
  // Drains the notices that have arrived without waiting; gives whether damage is waiting to be taken.
  bool damagePending();
  // Waits up to timeoutMs for damage inside the rectangle.
  bool waitForDamage(int timeoutMs);
  std::optional<CursorImage> cursor();
  int width() const { return width_; }
  int height() const { return height_; }
  Connection& connection() { return conn_; }

 private:
  struct Shm;
  Connection conn_;
  int x_, y_, width_, height_;
  std::unique_ptr<Shm> shm_;
  void drainEvents();
  unsigned long damage_ = 0;
  int damageEvent_ = 0;
  DamagedRows damaged_;
};

// Draws the cursor into a BGRX picture whose top-left corner is at (originX, originY) in root coordinates.
void drawCursor(uint8_t* bgrx, int stride, int width, int height, int originX, int originY, const CursorImage& cursor);

}  // namespace mk::x11
