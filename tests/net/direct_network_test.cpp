/*
 * Checks which interface addresses are offered for direct access, how they are labelled and
 * ranked, which one is advertised to a client, and how tokens, share links and ports are formed or
 * judged. The interface tests build entries in memory, alter flags such as loopback or link kind,
 * and compare the filtered list as name=display strings, so membership, label and order are
 * checked together. The other tests call one function on fixed inputs and share no state.
 */
#include <gtest/gtest.h>

#include <set>

#include "net/direct_network.h"
#include "net/lan.h"

using namespace mk;

namespace {
// The address must be strict dotted IPv4, because the parsed optional is dereferenced unchecked.
// Loopback and link kind keep their defaults, so a test that needs them sets them afterwards.
sys::InterfaceAddress v4(const std::string& name, const char* addr) {
  sys::InterfaceAddress e;
  e.name = name;
  e.family = sys::InterfaceAddress::Family::ipv4;
  e.up = e.running = true;
  e.ipv4 = *parseStrictIPv4(addr);
  e.netmask = 0xffffff00;
  return e;
}
}  // namespace

TEST(DirectNetwork, TokenIsFreshLowerHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto t = generateDirectToken();
    ASSERT_EQ(t.size(), 32u);
    for (char c : t) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << t;
    // insert() reports false for a value already in the set, so one repeat among the eight tokens
    // fails here.
    EXPECT_TRUE(seen.insert(t).second);
  }
}

TEST(DirectNetwork, InterfaceLabelsAndOrder) {
  auto lo = v4("lo", "127.0.0.1");
  lo.loopback = true;
  std::vector<sys::InterfaceAddress> list = {
      v4("utun3", "100.101.1.2"), v4("eth0", "10.0.0.5"),     v4("en5", "10.0.0.9"),   v4("eth0", "192.168.1.20"),
      v4("wg0", "172.20.0.2"),    v4("eth1", "203.0.113.7"),  lo,                      v4("eth2", "169.254.1.1"),
      v4("eth3", "198.18.0.1"),   v4("eth4", "192.168.1.20"),  // duplicate address: the first one wins
  };
  auto got = directNetworkInterfacesFrom(list);
  std::vector<std::string> display;
  for (auto& i : got) display.push_back(i.name + "=" + i.display);
  EXPECT_EQ(display, (std::vector<std::string>{
                         "en5=LAN \u00b7 10.0.0.9",
                         "eth0=LAN \u00b7 10.0.0.5",
                         "eth0=LAN \u00b7 192.168.1.20",
                         "utun3=VPN \u00b7 100.101.1.2",
                         "wg0=VPN \u00b7 172.20.0.2",
                         "eth1=eth1 \u00b7 203.0.113.7",
                     }));
}

// A desktop with Docker, libvirt and a VPN: the bridges and container links are offered to nobody, the cards
// come first whatever their name's first letters, and tunnels are VPNs.
TEST(DirectNetwork, VirtualLinksAreLeftOutAndLinuxNamesLabelled) {
  auto kind = [](sys::InterfaceAddress e, std::string linkKind, bool port = false, bool bridgesDevice = false) {
    e.linkKind = std::move(linkKind);
    e.bridgePort = port;
    e.bridgesDevice = bridgesDevice;
    return e;
  };
  // vboxnet0 and podman0 carry no link kind, so their names alone must rule them out. For real
  // bridges the name does not decide: bridgesDevice does.
  std::vector<sys::InterfaceAddress> list = {
      kind(v4("docker0", "172.17.0.1"), "bridge"),
      kind(v4("virbr0", "192.168.122.1"), "bridge"),
      kind(v4("lanbridge", "192.168.50.2"), "bridge"),  // a bridge of veths only: a private network
      kind(v4("mybr", "10.20.0.1"), "veth", true),      // a bridge port's own address
      kind(v4("vethab12", "10.21.0.1"), "veth"),
      v4("vboxnet0", "192.168.56.1"),
      v4("podman0", "10.88.0.1"),
      kind(v4("br0", "192.168.1.50"), "bridge", false, true),  // the LAN bridged onto a card stays
      kind(v4("bridge0", "192.168.2.50"), "bridge", false, true),  // however its name reads
      v4("wlp2s0", "10.1.2.3"),
      v4("enp3s0", "172.16.4.4"),
      kind(v4("tun0", "10.8.0.6"), "tun"),
      kind(v4("tailscale0", "100.90.1.1"), "tun"),
  };
  std::vector<std::string> display;
  for (auto& i : directNetworkInterfacesFrom(list)) display.push_back(i.name + "=" + i.display);
  // Sorting by name alone would put br0 first; cards rank ahead of bridges, and names count only
  // within a rank.
  EXPECT_EQ(display, (std::vector<std::string>{
                         "enp3s0=LAN \u00b7 172.16.4.4",
                         "wlp2s0=LAN \u00b7 10.1.2.3",
                         "br0=LAN \u00b7 192.168.1.50",
                         "bridge0=LAN \u00b7 192.168.2.50",
                         "tailscale0=VPN \u00b7 100.90.1.1",
                         "tun0=VPN \u00b7 10.8.0.6",
                     }));
}

TEST(DirectNetwork, AdvertisedHost) {
  std::vector<DirectNetworkInterface> ifs = {{"en0", "10.0.7.2", ""}, {"en1", "10.0.8.3", ""}};
  struct Case {
    std::optional<std::string> host, client;
    std::optional<std::string> want;
  } cases[] = {
      {"10.0.8.3:7444", "10.0.7.9", "10.0.8.3"},
      {std::nullopt, "10.0.7.9", "10.0.7.2"},
      {std::nullopt, "10.0.9.9", "10.0.7.2"},
      {std::nullopt, "10.1.8.9", "10.0.7.2"},
      {"[fe80::1]:7444", "10.0.8.9", "10.0.8.3"},
      {"10.0.8.3", std::nullopt, "10.0.8.3"},
      {std::nullopt, "fe80::1", "10.0.7.2"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(advertisedDirectHostFrom(ifs, c.host, c.client), c.want) << c.host.value_or("-") << c.client.value_or("-");
  // With no interfaces there is no answer; the header's address is not echoed back.
  EXPECT_EQ(advertisedDirectHostFrom({}, "10.0.8.3:1", std::nullopt), std::nullopt);
  // An unclosed bracket leaves the header text unchanged.
  EXPECT_EQ(hostFromHostHeader("[fe80::1"), "[fe80::1");
}

TEST(DirectNetwork, ShareLinkAndPortRule) {
  std::string token(32, 'a');
  EXPECT_EQ(directShareURL("192.168.1.20", 7444, token), "http://192.168.1.20:7444/?token=" + token);
  // Ports 1024 to 65535 are allowed at both ends, except 7443 and 17581.
  struct Case {
    int port;
    bool ok;
  } cases[] = {{1024, true}, {65535, true}, {7444, true}, {1023, false}, {7443, false}, {17581, false},
               {0, false},   {65536, false}};
  for (auto c : cases) EXPECT_EQ(isAllowedDirectPort(c.port), c.ok) << c.port;
}
