#pragma once
// A window of the test that receives XDND drops: it answers every position with XdndStatus (accepting a copy,
// or refusing), fetches text/uri-list from the XdndSelection on XdndDrop and then sends XdndFinished. It reads
// on a thread of its own. With a window class, a window list names its owner by it.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct _XDisplay;

namespace mk::test {

class XdndTestTarget {
 public:
  XdndTestTarget(const std::string& display, int x, int y, int width, int height, bool accept = true,
                 const std::string& windowClass = "");
  ~XdndTestTarget();
  XdndTestTarget(const XdndTestTarget&) = delete;
  XdndTestTarget& operator=(const XdndTestTarget&) = delete;

  const std::string& error() const { return error_; }
  // "enter", "position", "leave", "drop" in arrival order.
  std::vector<std::string> messages() const;
  // The uri list of the last drop; waits for it at most `limit`.
  std::string waitForDrop(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  void readLoop();

  _XDisplay* dpy_ = nullptr;
  unsigned long window_ = 0;
  bool accept_;
  int wake_[2] = {-1, -1};
  std::string error_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable dropped_;
  std::vector<std::string> messages_;
  std::string uris_;
  bool gotDrop_ = false;
};

}  // namespace mk::test
