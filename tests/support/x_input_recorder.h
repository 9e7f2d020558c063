#pragma once
// An X client of the test: a full-screen window that holds the keyboard focus and records every pointer and
// key event it is sent, with the modifier state of the event and, for keys, what the keycode meant at the
// moment the event arrived. It reads on a thread of its own so that a keycode lent only for a moment is looked
// up while it is still lent.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct _XDisplay;

namespace mk::test {

struct XInputRecord {
  int type = 0;            // KeyPress, KeyRelease, ButtonPress, ButtonRelease or MotionNotify
  unsigned detail = 0;     // keycode or button
  unsigned state = 0;      // modifier and button state just before the event
  int x = 0, y = 0;        // root coordinates
  unsigned long keysym = 0;  // keys: the keycode's first keysym as the server had it on arrival
};

class XInputRecorder {
 public:
  XInputRecorder(const std::string& display, int width, int height);
  ~XInputRecorder();
  XInputRecorder(const XInputRecorder&) = delete;
  XInputRecorder& operator=(const XInputRecorder&) = delete;

  // Empty when the window is up and focused.
  const std::string& error() const { return error_; }

  std::vector<XInputRecord> events() const;
  std::vector<XInputRecord> take();
  // Waits until `done` holds for the events recorded so far; `limit` only bounds a test that would otherwise
  // hang. Gives whether it held.
  bool waitFor(const std::function<bool(const std::vector<XInputRecord>&)>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(20));

  // The pointer's root position and button/modifier state (XQueryPointer on a connection of its own).
  struct Pointer {
    int x = -1, y = -1;
    unsigned state = 0;
  };
  Pointer pointer() const;
  // Waits until the pointer is at (x, y), within the same limit.
  bool waitForPointer(int x, int y, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // Whether any key is down on the server.
  bool anyKeyDown() const;

  // Names for failure messages: "KeyPress a state=Shift".
  static std::string describe(const XInputRecord& r);

 private:
  void readLoop();

  _XDisplay* dpy_ = nullptr;    // the window's connection, read only by the reader thread once it runs
  _XDisplay* query_ = nullptr;  // the test thread's connection for queries
  mutable std::mutex queryMutex_;
  unsigned long window_ = 0;
  int wakeRead_ = -1, wakeWrite_ = -1;
  std::string error_;
  std::thread reader_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<XInputRecord> events_;
};

}  // namespace mk::test
