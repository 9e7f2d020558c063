/*
 * Checks the LAN helpers: strict parsing of IPv4, CIDR and MAC text, subnet arithmetic, and the
 * table of interfaces a wake packet may use. The table tests pair a link entry, which holds the
 * MAC, with IPv4 entries of the same name, since lanInterfacesFrom needs both to make a row. They
 * then compare the surviving rows in rank order. The last tests cover whether a remote subnet or
 * address is on a local LAN, and how stored JSON entries are read back.
 */
#include <gtest/gtest.h>

#include "net/lan.h"

using namespace mk;
using Family = sys::InterfaceAddress::Family;

namespace {

// Dereferences the parse result unchecked, so it takes only well-formed literals.
uint32_t ip(const char* t) { return *parseStrictIPv4(t); }

// Sets neither up nor running: the tables below still accept these interfaces, so the state that
// counts is the one on the IPv4 entry.
sys::InterfaceAddress link(const std::string& name, std::array<uint8_t, 6> mac) {
  sys::InterfaceAddress e;
  e.name = name;
  e.family = Family::link;
  e.mac = mac;
  return e;
}

sys::InterfaceAddress v4(const std::string& name, const char* addr, const char* mask) {
  sys::InterfaceAddress e;
  e.name = name;
  e.family = Family::ipv4;
  e.up = e.running = true;
  e.ipv4 = ip(addr);
  e.netmask = ip(mask);
  return e;
}

}  // namespace

TEST(LanText, StrictIPv4) {
  // Nothing is trimmed or reinterpreted. Leading zeros are refused because some parsers read them
  // as octal, which would turn one text into two different addresses.
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"192.168.1.10", true}, {"0.0.0.0", true},     {"192.168.001.10", false}, {"10.0.0", false},
               {" 10.0.0.1", false},   {"10.0.0.1 ", false},  {"256.1.1.1", false},      {"", false},
               {"1.2.3.4.5", false},   {"0x0a.0.0.1", false}};
  for (const auto& c : cases) EXPECT_EQ(parseStrictIPv4(c.text).has_value(), c.ok) << c.text;
}

TEST(LanText, CIDR) {
  struct Case {
    const char* text;
    std::optional<std::pair<const char*, int>> want;
  } cases[] = {{"10.0.0.7/24", std::pair{"10.0.0.0", 24}},
               {"192.168.1.0/30", std::pair{"192.168.1.0", 30}},
               {"10.0.0.0/1", std::pair{"0.0.0.0", 1}},
               {"10.0.0.0/31", std::nullopt},
               {"10.0.0.0/32", std::nullopt},
               {"10.0.0.0/0", std::nullopt},
               {"10.0.0.0", std::nullopt},
               {"10.0.0.0/24/1", std::nullopt},
               {"10.0.0.0/", std::nullopt},
               {"10.0.0.0/+8", std::nullopt},
               {"10.00.0.0/8", std::nullopt}};
  for (const auto& c : cases) {
    auto r = parseCIDR(c.text);
    // Must be an ASSERT: the block below dereferences c.want once r has a value.
    ASSERT_EQ(r.has_value(), c.want.has_value()) << c.text;
    if (r) {
      EXPECT_EQ(dottedQuad(r->network), c.want->first) << c.text;
      EXPECT_EQ(r->prefix, c.want->second) << c.text;
    }
  }
}

TEST(LanText, MACAndBroadcast) {
  EXPECT_EQ(normalizeMAC("aa:bb:cc:dd:ee:ff"), "AA:BB:CC:DD:EE:FF");
  // Only colons separate the bytes; the all-zero and the broadcast address are refused too, as
  // neither names one card.
  EXPECT_EQ(normalizeMAC("aa-bb-cc-dd-ee-ff"), std::nullopt);
  EXPECT_EQ(normalizeMAC("00:00:00:00:00:00"), std::nullopt);
  EXPECT_EQ(normalizeMAC("ff:FF:ff:ff:ff:ff"), std::nullopt);
  EXPECT_EQ(normalizeMAC("aa:bb:cc:dd:ee:f"), std::nullopt);
  EXPECT_EQ(normalizeMAC("aa:bb:cc:dd:ee:fg"), std::nullopt);
  EXPECT_TRUE(isUsableBroadcastIPv4("255.255.255.255"));
  // No mask is given, so the check can't tell whether .255 really is the subnet's broadcast; it
  // only rules out unusable ranges and loose text.
  EXPECT_TRUE(isUsableBroadcastIPv4("192.168.1.255"));
  EXPECT_FALSE(isUsableBroadcastIPv4("0.0.0.0"));
  EXPECT_FALSE(isUsableBroadcastIPv4("127.0.0.255"));
  EXPECT_FALSE(isUsableBroadcastIPv4("192.168.01.255"));
}

TEST(LanText, SubnetFromMask) {
  auto s = subnetFromMask(ip("192.168.1.20"), ip("255.255.255.0"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->text, "192.168.1.0/24");
  EXPECT_EQ(dottedQuad(s->broadcast), "192.168.1.255");
  EXPECT_FALSE(subnetFromMask(ip("192.168.1.20"), ip("255.0.255.0")));    // not contiguous
  EXPECT_FALSE(subnetFromMask(ip("192.168.1.20"), ip("255.255.255.254")));  // /31
  // A zero mask would be a /0, refused here just as parseCIDR refuses it.
  EXPECT_FALSE(subnetFromMask(ip("192.168.1.20"), 0));
}

TEST(LanInterfaces, TableFiltersAndRanks) {
  // The accepted interfaces stand in reverse of the expected order, so a table that kept input
  // order would fail. In a MAC, the lowest bit of the first byte marks multicast: 2 leaves it
  // clear, 1 sets it.
  std::vector<sys::InterfaceAddress> list = {
      link("vlan0", {2, 0, 0, 0, 0, 4}), v4("vlan0", "10.0.0.2", "255.0.0.0"),
      link("en1", {2, 0, 0, 0, 0, 3}),   v4("en1", "8.8.4.4", "255.255.255.0"),
      link("en7", {2, 0, 0, 0, 0, 2}),   v4("en7", "192.168.5.3", "255.255.255.0"),
      link("en0", {2, 0, 0, 0, 0, 1}),   v4("en0", "192.168.1.20", "255.255.255.0"),
      // Refused: multicast MAC, no MAC at all, loopback name, CGNAT, link-local, /32 mask, down.
      link("en2", {1, 0, 0, 0, 0, 9}),   v4("en2", "192.168.9.9", "255.255.255.0"),
      v4("en3", "192.168.8.8", "255.255.255.0"),
      link("lo", {2, 0, 0, 0, 0, 7}),    v4("lo", "192.168.7.7", "255.255.255.0"),
      link("en4", {2, 0, 0, 0, 0, 8}),   v4("en4", "100.100.1.1", "255.255.0.0"),
      v4("en4", "169.254.3.3", "255.255.0.0"), v4("en4", "192.168.6.6", "255.255.255.255"),
  };
  auto down = v4("en0", "192.168.2.2", "255.255.255.0");
  // up stays true, so this entry shows that running is required as well.
  down.running = false;
  list.push_back(down);
  list.push_back(v4("en0", "192.168.1.20", "255.255.255.0"));  // duplicate MAC|address

  auto table = lanInterfacesFrom(list);
  std::vector<std::string> order;
  for (auto& l : table) order.push_back(l.name + "/" + l.ip);
  EXPECT_EQ(order, (std::vector<std::string>{"en0/192.168.1.20", "en7/192.168.5.3", "en1/8.8.4.4",
                                             "vlan0/10.0.0.2"}));
  EXPECT_EQ(table[0], (LANInterface{"en0", "02:00:00:00:00:01", "192.168.1.20", "192.168.1.255",
                                    "192.168.1.0/24"}));
}

// A desktop with Docker and libvirt: sorted by name, docker0 would be the wake record's first entry and every
// wake would go to 172.17.255.255. Bridges without a card, bridge ports, container links and tunnels are not
// the LAN; Linux card names (eth*, en*, wl*) rank as the LAN's own.
TEST(LanInterfaces, VirtualLinksAreNotTheLAN) {
  // docker0 and br0 have the same kind and differ in bridgesDevice, as do br-5f1e2a and br-lan.
  // Entries with an empty kind, such as lxcbr0 and vmnet8, can be refused by name only.
  struct Link {
    const char* name;
    const char* address;
    const char* kind;
    bool port = false;
    bool bridgesDevice = false;
  } links[] = {
      {"docker0", "172.17.0.1", "bridge"},
      {"br-5f1e2a", "172.18.0.1", "bridge"},
      {"virbr0", "192.168.122.1", "bridge"},
      {"homebr", "10.30.0.1", "bridge"},        // a bridge of container links only, whatever its name
      {"ctr0", "10.31.0.1", "veth", true},      // a port's own address belongs to the bridge
      {"vethab12", "10.21.0.1", "veth"},
      {"lxcbr0", "10.0.3.1", ""},
      {"vboxnet0", "192.168.56.1", ""},
      {"vmnet8", "192.168.80.1", ""},
      {"tun0", "10.8.0.6", "tun"},
      {"wg-home", "10.9.0.2", "wireguard"},
      {"eth0", "192.168.1.20", ""},
      {"wlp2s0", "10.1.2.3", ""},
      {"br0", "192.168.7.2", "bridge", false, true},  // the LAN bridged onto the card
      {"bridge0", "192.168.8.2", "bridge", false, true},  // however its name reads
      {"br-lan", "192.168.9.2", "bridge", false, true},
      {"usb0", "192.168.42.5", ""},
  };
  std::vector<sys::InterfaceAddress> list;
  uint8_t n = 1;
  for (const auto& l : links) {
    // n++ runs once per interface, giving each its own MAC. The kind and bridge flags go on both
    // the link and the IPv4 entry, so the result does not depend on which of the two the table
    // reads.
    for (auto e : {link(l.name, {2, 0, 0, 0, 0, n++}), v4(l.name, l.address, "255.255.255.0")}) {
      e.linkKind = l.kind;
      e.bridgePort = l.port;
      e.bridgesDevice = l.bridgesDevice;
      list.push_back(e);
    }
  }
  std::vector<std::string> order;
  // The broadcast address is compared because that is where a wake packet goes.
  for (auto& l : lanInterfacesFrom(list)) order.push_back(l.name + "/" + l.broadcast);
  // Six of seventeen links remain: cards, then bridges over a card, then usb0, whose name matches
  // no card pattern. Within the bridges plain character order applies, so '-' puts br-lan before
  // br0.
  EXPECT_EQ(order, (std::vector<std::string>{"eth0/192.168.1.255", "wlp2s0/10.1.2.255", "br-lan/192.168.9.255",
                                             "br0/192.168.7.255", "bridge0/192.168.8.255", "usb0/192.168.42.255"}));
}

TEST(LanInterfaces, SharedLanRule) {
  std::vector<LANInterface> local = {{"en0", "02:00:00:00:00:01", "192.168.1.20", "192.168.1.255", "192.168.1.0/24"}};
  struct Case {
    const char* subnet;
    const char* ip;
    bool local;
  } cases[] = {{"192.168.1.0/24", "", true}, {"", "192.168.1.77", true},   {"192.168.2.0/24", "", false},
               {"192.168.0.0/16", "", true}, {"192.168.1.0/32", "", false}, {"", "192.168.001.77", false},
               {"", "", false}};
  for (const auto& c : cases) EXPECT_EQ(isOnLocalLAN(local, c.subnet, c.ip), c.local) << c.subnet << c.ip;
}

TEST(LanInterfaces, DictionaryReader) {
  using nlohmann::json;
  // The MAC is normalized to upper case on reading, and an empty subnet is accepted as unknown,
  // whereas a malformed one rejects the entry.
  auto ok = lanInterfaceFromDictionary(
      json{{"mac", "aa:bb:cc:dd:ee:01"}, {"ip", "192.168.1.5"}, {"broadcast", "192.168.1.255"}, {"subnet", ""}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->mac, "AA:BB:CC:DD:EE:01");
  EXPECT_EQ(ok->subnet, "");
  // A wrong type, such as a numeric MAC or an array for the object, must give an empty result; an
  // exception would fail the test.
  json bad[] = {
      {{"mac", "aa:bb:cc:dd:ee:01"}, {"ip", "192.168.001.5"}, {"broadcast", "192.168.1.255"}},
      {{"mac", "aa:bb:cc:dd:ee:01"}, {"ip", "192.168.1.5"}, {"broadcast", "127.0.0.1"}},
      {{"mac", "aa:bb:cc:dd:ee:01"}, {"ip", "192.168.1.5"}, {"broadcast", "192.168.1.255"}, {"subnet", "10.0.0.0/33"}},
      {{"mac", 5}, {"ip", "192.168.1.5"}, {"broadcast", "192.168.1.255"}},
      json::array(),
  };
  for (const auto& b : bad) EXPECT_FALSE(lanInterfaceFromDictionary(b)) << b.dump();
}
