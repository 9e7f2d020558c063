#include "sys/net/interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace mk::sys {

std::vector<InterfaceAddress> readInterfaceAddresses() {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_name) continue;
    InterfaceAddress e;
    e.name = it->ifa_name;
    e.up = (it->ifa_flags & IFF_UP) != 0;
    e.running = (it->ifa_flags & IFF_RUNNING) != 0;
    e.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
    e.pointToPoint = (it->ifa_flags & IFF_POINTOPOINT) != 0;
    const sockaddr* sa = it->ifa_addr;
    if (!sa) {
      e.family = InterfaceAddress::Family::other;
    } else if (sa->sa_family == AF_INET) {
      e.family = InterfaceAddress::Family::ipv4;
      e.ipv4 = ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
      if (it->ifa_netmask && it->ifa_netmask->sa_family == AF_INET)
        e.netmask = ntohl(reinterpret_cast<const sockaddr_in*>(it->ifa_netmask)->sin_addr.s_addr);
    } else if (sa->sa_family == AF_INET6) {
      e.family = InterfaceAddress::Family::ipv6;
    } else if (sa->sa_family == AF_PACKET) {
      e.family = InterfaceAddress::Family::link;
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(sa);
      if (ll->sll_halen == 6) {
        std::array<uint8_t, 6> mac{};
        std::memcpy(mac.data(), ll->sll_addr, 6);
        e.mac = mac;
      }
    }
    out.push_back(std::move(e));
  }
  freeifaddrs(list);
  return out;
}

}  // namespace mk::sys
