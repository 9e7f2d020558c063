#pragma once
// The system's interface address list (getifaddrs), reduced to what the network code needs: IPv4 entries
// with their netmask and flags, the 6-byte hardware addresses of link-layer (AF_PACKET) entries, and what
// the kernel says each link is (rtnetlink), so that bridges, container links and tunnels can be told apart
// from network cards.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mk::sys {

struct InterfaceAddress {
  enum class Family { ipv4, ipv6, link, other };
  std::string name;
  Family family = Family::other;
  bool up = false;
  bool running = false;
  bool loopback = false;
  bool pointToPoint = false;
  // IPv4 address and mask in host byte order (first octet most significant); valid for Family::ipv4.
  uint32_t ipv4 = 0;
  std::optional<uint32_t> netmask;
  // Hardware address of a link-layer entry, when it has exactly six bytes.
  std::optional<std::array<uint8_t, 6>> mac;
  // The link's kind as the kernel names it ("bridge", "veth", "tun", "wireguard", ...); empty for the
  // device of a driver, such as an Ethernet or Wi-Fi card.
  std::string linkKind;
  // A port of a bridge: its traffic is the bridge's.
  bool bridgePort = false;
  // A bridge with a card (or a bond or VLAN over one) among its ports: a LAN bridged onto a card, not a
  // private network.
  bool bridgesDevice = false;
};

// Reads the list afresh. A failure gives an empty list.
std::vector<InterfaceAddress> readInterfaceAddresses();

}  // namespace mk::sys
