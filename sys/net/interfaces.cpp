#include "sys/net/interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_link.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include "sys/unique_fd.h"

namespace mk::sys {

namespace {

struct Link {
  std::string name;
  std::string kind;
  int master = 0;
};

// Every link of this network namespace by index, from one rtnetlink dump; empty when it cannot be read.
std::map<int, Link> readLinks() {
  std::map<int, Link> links;
  UniqueFD fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd) return links;
  timeval tv{2, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  struct {
    nlmsghdr header;
    ifinfomsg info;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
  request.header.nlmsg_type = RTM_GETLINK;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.info.ifi_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd.get(), &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return links;
  alignas(nlmsghdr) char buf[32768];
  for (;;) {
    ssize_t n = recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    size_t left = static_cast<size_t>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return links;
      if (h->nlmsg_type == NLMSG_ERROR) return {};
      if (h->nlmsg_type != RTM_NEWLINK) continue;
      auto* info = static_cast<ifinfomsg*>(NLMSG_DATA(h));
      Link link;
      int attrLen = static_cast<int>(IFLA_PAYLOAD(h));
      for (auto* a = IFLA_RTA(info); RTA_OK(a, attrLen); a = RTA_NEXT(a, attrLen)) {
        if (a->rta_type == IFLA_IFNAME) {
          link.name.assign(static_cast<const char*>(RTA_DATA(a)), strnlen(static_cast<const char*>(RTA_DATA(a)),
                                                                           RTA_PAYLOAD(a)));
        } else if (a->rta_type == IFLA_MASTER && RTA_PAYLOAD(a) >= sizeof(uint32_t)) {
          uint32_t master = 0;
          std::memcpy(&master, RTA_DATA(a), sizeof master);
          link.master = static_cast<int>(master);
        } else if (a->rta_type == IFLA_LINKINFO) {
          int infoLen = static_cast<int>(RTA_PAYLOAD(a));
          for (auto* i = static_cast<rtattr*>(RTA_DATA(a)); RTA_OK(i, infoLen); i = RTA_NEXT(i, infoLen))
            if (i->rta_type == IFLA_INFO_KIND)
              link.kind.assign(static_cast<const char*>(RTA_DATA(i)),
                               strnlen(static_cast<const char*>(RTA_DATA(i)), RTA_PAYLOAD(i)));
        }
      }
      links[info->ifi_index] = std::move(link);
    }
  }
}

// A link that carries a card's traffic: the card itself (no kind), or a bond, team or VLAN over cards.
bool carriesACard(const std::string& kind) {
  return kind.empty() || kind == "bond" || kind == "team" || kind == "vlan";
}

}  // namespace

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

  const std::map<int, Link> links = readLinks();
  std::map<std::string, int> indexOf;
  std::map<int, bool> bridgesDevice;  // bridge index -> a port of a driver's device seen
  for (const auto& [index, link] : links) {
    indexOf[link.name] = index;
    auto master = links.find(link.master);
    if (master != links.end() && master->second.kind == "bridge" && carriesACard(link.kind))
      bridgesDevice[link.master] = true;
  }
  for (auto& e : out) {
    auto found = indexOf.find(e.name);
    if (found == indexOf.end()) continue;
    const Link& link = links.at(found->second);
    e.linkKind = link.kind;
    auto master = links.find(link.master);
    e.bridgePort = master != links.end() && master->second.kind == "bridge";
    e.bridgesDevice = bridgesDevice.count(found->second) > 0;
  }
  return out;
}

}  // namespace mk::sys
