#pragma once
// A full-screen animation for benchmarks: an X client of its own maps a window over the whole screen, above
// everything, and redraws it as fast as the server takes it with vertical bars of changing colours that move on
// with every frame, so that no two captured pictures are alike and the encoder sees real motion. The window
// goes away with the object.
#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace mk::bench {

class ScreenAnimation {
 public:
  explicit ScreenAnimation(const std::string& display) : thread_([this, display] { run(display); }) {}
  ~ScreenAnimation() {
    stop_ = true;
    thread_.join();
  }
  ScreenAnimation(const ScreenAnimation&) = delete;
  ScreenAnimation& operator=(const ScreenAnimation&) = delete;

  // Frames drawn so far.
  uint64_t frames() const { return frames_; }

 private:
  void run(const std::string& name) {
    Display* d = XOpenDisplay(name.c_str());
    if (!d) return;
    const int screen = DefaultScreen(d);
    const int width = DisplayWidth(d, screen), height = DisplayHeight(d, screen);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    const Window w = XCreateWindow(d, RootWindow(d, screen), 0, 0, unsigned(width), unsigned(height), 0, CopyFromParent,
                                   InputOutput, CopyFromParent, CWOverrideRedirect, &attrs);
    XMapRaised(d, w);
    GC gc = XCreateGC(d, w, 0, nullptr);
    constexpr int kBars = 24;
    const int bar = std::max(1, width / kBars);
    for (uint64_t i = 0; !stop_; ++i) {
      for (int b = 0; b <= kBars; ++b) {
        const unsigned long rgb = ((i * 37 + unsigned(b) * 91) & 0xFF) << 16 | ((i * 11 + unsigned(b) * 53) & 0xFF) << 8 |
                                  ((i * 23 + unsigned(b) * 17) & 0xFF);
        XSetForeground(d, gc, rgb);
        XFillRectangle(d, w, gc, int((i * 13) % unsigned(bar)) + (b - 1) * bar, 0, unsigned(bar), unsigned(height));
      }
      XSync(d, False);  // one frame at a time: the server is never flooded ahead of the capture's requests
      frames_ = i + 1;
    }
    XFreeGC(d, gc);
    XDestroyWindow(d, w);
    XCloseDisplay(d);
  }

  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> frames_{0};
  std::thread thread_;
};

}  // namespace mk::bench
