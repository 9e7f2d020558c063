#pragma once
// IPv4 LAN interfaces of this machine and the strict text rules for addresses, subnets and MAC addresses
// that the device document, the wake cache and Wake-on-LAN share.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sys/net/interfaces.h"

namespace mk {

struct LANInterface {
  std::string name;       // interface name; empty for entries read from elsewhere
  std::string mac;        // "XX:XX:XX:XX:XX:XX", upper case
  std::string ip;         // dotted quad
  std::string broadcast;  // dotted quad
  std::string subnet;     // network "/" prefix; may be empty for entries read from elsewhere
  bool operator==(const LANInterface&) const = default;
};

// Network address (masked), mask and prefix of a subnet text.
struct CIDR {
  uint32_t network = 0;
  uint32_t mask = 0;
  int prefix = 0;
};

// A dotted quad that reads back exactly as written (no leading zeros, no missing parts, no blanks).
std::optional<uint32_t> parseStrictIPv4(std::string_view text);
std::string dottedQuad(uint32_t address);
// Strict IPv4, not 0.0.0.0 and not in 127.0.0.0/8.
bool isUsableBroadcastIPv4(std::string_view text);
// Exactly one "/" between a strict IPv4 address and a decimal prefix of 1 to 30.
std::optional<CIDR> parseCIDR(std::string_view text);

struct InterfaceSubnet {
  uint32_t broadcast = 0;
  uint32_t network = 0;
  int prefix = 0;
  std::string text;
};
// Needs a non-zero mask contiguous from the top bit with a prefix of at most 30.
std::optional<InterfaceSubnet> subnetFromMask(uint32_t address, uint32_t mask);

// Six hexadecimal pairs separated by ":"; the all-zero and all-FF addresses are refused.
std::optional<std::array<uint8_t, 6>> parseMACBytes(std::string_view text);
std::string formatMAC(const std::array<uint8_t, 6>& bytes);
std::optional<std::string> normalizeMAC(std::string_view text);

// A name Linux gives a wired or wireless network card (en*, eth*, wl*): the LAN's own interfaces.
bool isNetworkCardName(std::string_view name);
// A bridge without a card among its ports (docker0, virbr0, ... whatever its name), a port of a bridge, or
// a container's or virtual machine's interface: none of them is the LAN, however private its address looks.
// A bridge with a card among its ports is the LAN, whatever its name; names decide only for other links.
bool isVirtualNetworkInterface(const sys::InterfaceAddress& entry);
// A VPN tunnel (tun, WireGuard, ZeroTier), by the kernel's kind of link or by its name.
bool isTunnelInterface(const sys::InterfaceAddress& entry);

// This machine's LAN interfaces in rank order, read afresh.
std::vector<LANInterface> lanInterfaces();
// The same table built from a given interface address list.
std::vector<LANInterface> lanInterfacesFrom(const std::vector<sys::InterfaceAddress>& addresses);

// Whether a target entry (subnet S, address A) shares a LAN with a candidate (address a, subnet s).
bool sameLAN(std::string_view targetSubnet, std::string_view targetAddress, std::string_view candidateAddress,
             std::string_view candidateSubnet);
// Whether the target shares a LAN with one of the local interfaces.
bool isOnLocalLAN(const std::vector<LANInterface>& local, std::string_view targetSubnet,
                  std::string_view targetAddress);

// Reader of one LAN entry of a peer's device document or of the wake cache; none when invalid.
std::optional<LANInterface> lanInterfaceFromDictionary(const nlohmann::json& object);
// The stored form of a LAN entry: exactly "mac", "ip", "broadcast" and "subnet".
nlohmann::json lanInterfaceDictionary(const LANInterface& lan);

}  // namespace mk
