#include "sys/net/path_monitor.h"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace mk::sys {

NetworkPathStatus currentNetworkPathStatus() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return NetworkPathStatus::unsatisfied;
  bool usable = false;
  for (ifaddrs* it = list; it && !usable; it = it->ifa_next) {
    if (!it->ifa_addr) continue;
    const unsigned flags = it->ifa_flags;
    if (!(flags & IFF_UP) || !(flags & IFF_RUNNING) || (flags & IFF_LOOPBACK)) continue;
    if (it->ifa_addr->sa_family == AF_INET) {
      usable = true;
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      usable = !IN6_IS_ADDR_LINKLOCAL(&a->sin6_addr) && !IN6_IS_ADDR_LOOPBACK(&a->sin6_addr);
    }
  }
  freeifaddrs(list);
  return usable ? NetworkPathStatus::satisfied : NetworkPathStatus::unsatisfied;
}

NetworkPathMonitor::~NetworkPathMonitor() { cancel(); }

void NetworkPathMonitor::start(Handler handler) {
  if (thread_.joinable()) return;
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "Could not open the network path monitor");
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    int e = errno;
    close(fd);
    throw std::system_error(e, std::generic_category(), "Could not open the network path monitor");
  }
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    close(fd);
    throw std::system_error(e, std::generic_category(), "Could not open the network path monitor");
  }
  netlink_ = fd;
  wake_ = wake;
  thread_ = std::thread([this, h = std::move(handler)]() mutable { loop(std::move(h)); });
}

void NetworkPathMonitor::cancel() {
  if (!thread_.joinable()) return;
  uint64_t one = 1;
  ssize_t ignored = ::write(wake_, &one, sizeof one);
  (void)ignored;
  thread_.join();
  close(netlink_);
  close(wake_);
  netlink_ = wake_ = -1;
}

void NetworkPathMonitor::loop(Handler handler) {
  // Subscribed before the first reading, so no change between the two is missed.
  handler(currentNetworkPathStatus());
  char buf[16384];
  for (;;) {
    pollfd fds[2] = {{netlink_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & (POLLIN | POLLERR))) continue;
    // One report per batch: drain whatever the kernel queued (ENOBUFS means messages were lost, which is a
    // change all the same).
    bool changed = false;
    for (;;) {
      ssize_t n = recv(netlink_, buf, sizeof buf, 0);
      if (n > 0 || (n < 0 && errno == ENOBUFS)) {
        changed = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    if (changed) handler(currentNetworkPathStatus());
  }
}

}  // namespace mk::sys
