#pragma once
// A private Xvnc server on a free display number, stopped by its pid.
#include <X11/Xlib.h>
#include <sys/stat.h>

#include <string>

#include "test_process.h"
#include "test_support.h"

namespace mk::test {

class XvncServer {
 public:
  explicit XvncServer(const TempDir& logDir) {
    for (int n = 60; n < 160 && display_.empty(); ++n) {
      struct stat st;
      const std::string sock = "/tmp/.X11-unix/X" + std::to_string(n);
      const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
      if (stat(sock.c_str(), &st) == 0 || stat(lock.c_str(), &st) == 0) continue;
      const std::string name = ":" + std::to_string(n);
      ChildProcess p({"Xvnc", name, "-SecurityTypes", "None", "-rfbport", "-1", "-nolisten", "tcp",
                      "-geometry", "1024x768"},
                     {}, (logDir / ("xvnc" + std::to_string(n) + ".log")).string());
      if (p.pid() <= 0) return;
      bool up = waitUntil(
          [&] {
            if (!p.running()) return true;
            if (stat(sock.c_str(), &st) != 0) return false;
            Display* d = XOpenDisplay(name.c_str());
            if (!d) return false;
            XCloseDisplay(d);
            return true;
          },
          std::chrono::seconds(20));
      if (up && p.running()) {
        display_ = name;
        proc_ = std::move(p);
      }
      // Otherwise another server took the number first: try the next one.
    }
  }
  const std::string& display() const { return display_; }

 private:
  std::string display_;
  ChildProcess proc_;
};

}  // namespace mk::test
