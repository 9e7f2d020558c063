#pragma once
// The network path as the recovery of the Tailscale route needs it: "satisfied" while some interface other
// than loopback is up, running and holds an IPv4 address or an IPv6 address beyond link-local scope. The
// monitor listens to the kernel's link, address and route changes over rtnetlink and reports the status on
// its own thread: once right after it starts, then after every batch of changes (the status may be the same
// as before; callers compare).
#include <atomic>
#include <functional>
#include <thread>

namespace mk::sys {

enum class NetworkPathStatus { satisfied, unsatisfied };

// The status from the interface address list as it is now.
NetworkPathStatus currentNetworkPathStatus();

class NetworkPathMonitor {
 public:
  using Handler = std::function<void(NetworkPathStatus)>;
  NetworkPathMonitor() = default;
  ~NetworkPathMonitor();
  NetworkPathMonitor(const NetworkPathMonitor&) = delete;
  NetworkPathMonitor& operator=(const NetworkPathMonitor&) = delete;

  // Opens the netlink socket and starts the monitor's thread, which calls `handler` for every report.
  // Throws std::system_error when the socket cannot be opened; a second start is ignored.
  void start(Handler handler);
  // Stops the thread; no report follows once this returns. Safe to call more than once.
  void cancel();
  bool running() const { return thread_.joinable(); }

 private:
  void loop(Handler handler);
  int netlink_ = -1;
  int wake_ = -1;  // eventfd that ends the loop
  std::thread thread_;
};

}  // namespace mk::sys
