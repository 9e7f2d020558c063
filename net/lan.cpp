/*
 * Turns the system's raw interface addresses into a ranked table of LAN interfaces and decides
 * whether two machines share a subnet. IPv4 addresses are 32-bit numbers in host order, so masks
 * and shifts apply directly. lanInterfacesFrom filters by link kind, name and address range, then
 * joins each IPv4 entry with the MAC of the same interface. Entries read from JSON pass the same
 * strict text parsers that sameLAN relies on. Nothing here keeps state between calls.
 */
#include "net/lan.h"

#include <arpa/inet.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <set>
#include "sys/text.h"

namespace mk {

namespace {

bool isPrivate(uint32_t a) {
  return (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1u) || (a >> 16) == ((192u << 8) | 168u);
}

// Names of links that are never the LAN (loopback, taps, dial-up, sharing and peer-to-peer links); the
// kernel's word on a bridge goes before them.
const char* const kSkippedPrefixes[] = {"lo",  "awdl", "llw", "anpi",  "bridge", "tap",    "gif",
                                        "stf", "ipsec", "ppp", "feth", "vmenet", "ap"};

bool skippedName(std::string_view name) {
  for (const char* p : kSkippedPrefixes)
    if (startsWith(name, p)) return true;
  return false;
}

// The names container engines, virtual machine managers and cluster networks give their own links.
const char* const kVirtualPrefixes[] = {"docker", "br-",   "virbr",   "veth",   "lxcbr", "lxdbr",
                                        "cni",    "podman", "vboxnet", "vmnet", "flannel"};

// An interface that no Wake-on-LAN packet of this table may leave by: skipped by name, a tunnel, or virtual.
// What the kernel says of a bridge goes before its name: one with a card among its ports is the LAN.
bool skippedInterface(const sys::InterfaceAddress& e) {
  if (e.linkKind == "bridge") return isVirtualNetworkInterface(e);
  return skippedName(e.name) || isTunnelInterface(e) || isVirtualNetworkInterface(e);
}

}  // namespace

bool isNetworkCardName(std::string_view name) {
  return startsWith(name, "en") || startsWith(name, "eth") || startsWith(name, "wl");
}

bool isVirtualNetworkInterface(const sys::InterfaceAddress& e) {
  // Even a card named eth0 is refused once it is a port; the bridge above it stands for the LAN
  // instead.
  if (e.bridgePort) return true;
  // A bridge's ports decide, whatever its name: docker0 or br-* with only container links is virtual, a
  // bridge0 or br-lan over the card is the LAN.
  if (e.linkKind == "bridge") return !e.bridgesDevice;
  for (const char* p : kVirtualPrefixes)
    if (startsWith(e.name, p)) return true;
  return false;
}

bool isTunnelInterface(const sys::InterfaceAddress& e) {
  return e.linkKind == "tun" || e.linkKind == "wireguard" || startsWith(e.name, "utun") || startsWith(e.name, "wg") ||
         startsWith(e.name, "zt") || startsWith(e.name, "tun");
}

std::optional<uint32_t> parseStrictIPv4(std::string_view text) {
  std::string s(text);
  if (s.size() != text.size()) return std::nullopt;  // embedded NUL
  in_addr addr{};
  if (inet_pton(AF_INET, s.c_str(), &addr) != 1) return std::nullopt;
  uint32_t v = ntohl(addr.s_addr);
  if (dottedQuad(v) != s) return std::nullopt;
  return v;
}

std::string dottedQuad(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xff) + "." + std::to_string((a >> 8) & 0xff) +
         "." + std::to_string(a & 0xff);
}

bool isUsableBroadcastIPv4(std::string_view text) {
  auto v = parseStrictIPv4(text);
  if (!v) return false;
  if (*v == 0) return false;
  if ((*v >> 24) == 127) return false;
  return true;
}

std::optional<CIDR> parseCIDR(std::string_view text) {
  if (std::count(text.begin(), text.end(), '/') != 1) return std::nullopt;
  auto slash = text.find('/');
  auto addr = parseStrictIPv4(text.substr(0, slash));
  if (!addr) return std::nullopt;
  std::string_view p = text.substr(slash + 1);
  // At most three digits keep the value below 1000, so from_chars cannot overflow and its result
  // needs no check.
  if (p.empty() || p.size() > 3) return std::nullopt;
  for (char c : p)
    if (c < '0' || c > '9') return std::nullopt;
  int prefix = 0;
  std::from_chars(p.data(), p.data() + p.size(), prefix);
  if (prefix < 1 || prefix > 30) return std::nullopt;
  uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  return CIDR{*addr & mask, mask, prefix};
}

std::optional<InterfaceSubnet> subnetFromMask(uint32_t address, uint32_t mask) {
  // Needs its own test: a zero mask inverts to all ones, and adding one wraps to 0, which would
  // pass the contiguity check.
  if (mask == 0) return std::nullopt;
  // Contiguous from the top bit: the inverted mask plus one is a power of two.
  uint32_t inv = ~mask;
  if ((inv & (inv + 1)) != 0) return std::nullopt;
  int prefix = 32 - std::popcount(inv);
  if (prefix > 30) return std::nullopt;
  InterfaceSubnet s;
  s.network = address & mask;
  s.broadcast = address | inv;
  s.prefix = prefix;
  s.text = dottedQuad(s.network) + "/" + std::to_string(prefix);
  return s;
}

std::optional<std::array<uint8_t, 6>> parseMACBytes(std::string_view t) {
  if (t.size() != 17) return std::nullopt;
  std::array<uint8_t, 6> b{};
  for (int i = 0; i < 6; ++i) {
    int hi = hexDigitValue(t[i * 3]), lo = hexDigitValue(t[i * 3 + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The last pair has no separator; index 17 would lie past the end of the text.
    if (i < 5 && t[i * 3 + 2] != ':') return std::nullopt;
    b[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  bool zero = std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
  bool ff = std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0xff; });
  if (zero || ff) return std::nullopt;
  return b;
}

std::string formatMAC(const std::array<uint8_t, 6>& b) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (int i = 0; i < 6; ++i) {
    if (i) out += ':';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 0xf];
  }
  return out;
}

std::optional<std::string> normalizeMAC(std::string_view text) {
  auto b = parseMACBytes(text);
  if (!b) return std::nullopt;
  return formatMAC(*b);
}

std::vector<LANInterface> lanInterfacesFrom(const std::vector<sys::InterfaceAddress>& list) {
  using Family = sys::InterfaceAddress::Family;
  std::vector<std::pair<std::string, std::string>> macs;  // name -> MAC, later entries replace earlier ones
  auto macFor = [&](const std::string& name) -> const std::string* {
    for (auto& [n, m] : macs)
      if (n == name) return &m;
    return nullptr;
  };
  // MACs come from link entries and addresses from IPv4 entries, so all MACs are gathered first;
  // an address may then precede its link entry in the list.
  for (const auto& e : list) {
    if (e.family != Family::link || !e.mac || skippedInterface(e)) continue;
    const auto& b = *e.mac;
    bool zero = std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
    bool ff = std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0xff; });
    // An odd first byte marks a multicast address, which cannot be a card's own.
    if (zero || ff || (b[0] & 1)) continue;
    std::string mac = formatMAC(b);
    bool replaced = false;
    for (auto& [n, m] : macs)
      if (n == e.name) m = mac, replaced = true;
    if (!replaced) macs.emplace_back(e.name, mac);
  }

  struct Ranked {
    LANInterface iface;
    int rank;
  };
  std::vector<Ranked> ranked;
  std::set<std::string> seen;
  for (const auto& e : list) {
    if (e.family != Family::ipv4 || !e.netmask || skippedInterface(e)) continue;
    if (!e.up || !e.running || e.loopback || e.pointToPoint) continue;
    const std::string* mac = macFor(e.name);
    if (!mac) continue;
    uint32_t a = e.ipv4;
    uint32_t first = a >> 24, second = (a >> 16) & 0xff;
    if (first == 0 || first == 127) continue;
    if (first == 100 && second >= 64 && second <= 127) continue;
    if (first == 169 && second == 254) continue;
    if (first == 198 && (second == 18 || second == 19)) continue;
    auto sub = subnetFromMask(a, *e.netmask);
    if (!sub) continue;
    std::string ip = dottedQuad(a);
    // The same MAC and address under two names is kept once, under the name listed first.
    if (!seen.insert(*mac + "|" + ip).second) continue;
    // A card's name outweighs a private address: 0 is a card with a private address, 1 a card with
    // another, 2 and 3 the same for other links.
    int rank = (isNetworkCardName(e.name) ? 0 : 2) + (isPrivate(a) ? 0 : 1);
    ranked.push_back({LANInterface{e.name, *mac, ip, dottedQuad(sub->broadcast), sub->text}, rank});
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& x, const Ranked& y) {
    if (x.rank != y.rank) return x.rank < y.rank;
    if (x.iface.name != y.iface.name) return x.iface.name < y.iface.name;
    return x.iface.ip < y.iface.ip;
  });
  std::vector<LANInterface> out;
  for (auto& r : ranked) out.push_back(std::move(r.iface));
  return out;
}

std::vector<LANInterface> lanInterfaces() { return lanInterfacesFrom(sys::readInterfaceAddresses()); }

bool sameLAN(std::string_view S, std::string_view A, std::string_view a, std::string_view s) {
  if (!S.empty() && !s.empty()) {
    auto x = parseCIDR(S), y = parseCIDR(s);
    if (x && y && x->network == y->network && x->prefix == y->prefix) return true;
  }
  if (!S.empty()) {
    auto x = parseCIDR(S);
    auto ip = parseStrictIPv4(a);
    if (x && ip && (*ip & x->mask) == x->network) return true;
  }
  if (!A.empty() && !s.empty()) {
    auto ip = parseStrictIPv4(A);
    auto y = parseCIDR(s);
    if (ip && y && (*ip & y->mask) == y->network) return true;
  }
  return false;
}

bool isOnLocalLAN(const std::vector<LANInterface>& local, std::string_view subnet, std::string_view address) {
  for (const auto& l : local)
    if (sameLAN(subnet, address, l.ip, l.subnet)) return true;
  return false;
}

std::optional<LANInterface> lanInterfaceFromDictionary(const nlohmann::json& o) {
  if (!o.is_object()) return std::nullopt;
  // Points into the object instead of copying; a missing key and a value that is not a string both
  // give null.
  auto str = [&](const char* key) -> const std::string* {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
  };
  LANInterface lan;
  const std::string* mac = str("mac");
  if (!mac) return std::nullopt;
  auto norm = normalizeMAC(*mac);
  if (!norm) return std::nullopt;
  lan.mac = *norm;
  const std::string* ip = str("ip");
  if (!ip || !parseStrictIPv4(*ip)) return std::nullopt;
  lan.ip = *ip;
  const std::string* bc = str("broadcast");
  if (!bc || !isUsableBroadcastIPv4(*bc)) return std::nullopt;
  lan.broadcast = *bc;
  // An absent or empty subnet is accepted, but a malformed one refuses the whole entry.
  if (const std::string* sub = str("subnet")) {
    if (!sub->empty() && !parseCIDR(*sub)) return std::nullopt;
    lan.subnet = *sub;
  }
  if (const std::string* name = str("name")) lan.name = *name;
  return lan;
}

// The name is not stored, so an entry read back through lanInterfaceFromDictionary has an empty
// one.
nlohmann::json lanInterfaceDictionary(const LANInterface& lan) {
  return nlohmann::json{{"mac", lan.mac}, {"ip", lan.ip}, {"broadcast", lan.broadcast}, {"subnet", lan.subnet}};
}

}  // namespace mk
