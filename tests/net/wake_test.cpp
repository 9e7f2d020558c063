// Wake-on-LAN: the packet and its address rules, the wake cache's resolution, the relayed wake (in memory and
// against an HTTPS responder of the test), and real packets inside a network namespace the test made.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>

#include <algorithm>
#include <cstring>

#include "net/direct_network.h"
#include "net/relay_wake.h"
#include "net/wol_peer.h"
#include "sys/errors.h"
#include "ip_command.h"
#include "test_support.h"
#include "tls_responder.h"

using namespace mk;
using nlohmann::json;

namespace {

// Tests waking a computer from the packet's bytes up to real traffic. The rules for packets,
// addresses and cached records are checked as plain functions. The choice between sending locally
// and relaying gets injected senders and relays that record what they were asked, so nothing
// leaves the machine. The relay request itself talks to an HTTPS responder on the loopback, and
// the last tests capture raw frames in a private network namespace, which needs root. Expected
// refusals pass through platformFailure, which turns a PlatformError into a status and message
// pair and gives nothing when the call succeeds.
template <typename F>
std::optional<std::pair<int, std::string>> platformFailure(F f) {
  try {
    f();
  } catch (const PlatformError& e) {
    return std::make_pair(e.status(), std::string(e.what()));
  }
  return std::nullopt;
}

// Given to the code as this computer's interfaces, so the results do not depend on the machine.
// The two cards share one LAN and one broadcast address.
const std::vector<LANInterface> kLocal = {
    {"eth0", "02:00:00:00:00:01", "192.168.1.20", "192.168.1.255", "192.168.1.0/24"},
    {"eth1", "02:00:00:00:00:02", "192.168.1.21", "192.168.1.255", "192.168.1.0/24"}};

DesktopPeer relayPeer(std::string name, std::string url, std::vector<LANInterface> lan, bool online = true) {
  DesktopPeer p;
  // The id is built before the name is moved away on the next line. In the other order it would be
  // made from a moved-from string.
  p.id = "id-" + name;
  p.name = std::move(name);
  p.online = online;
  p.url = std::move(url);
  p.lan = std::move(lan);
  return p;
}

}  // namespace

TEST(WakeOnLAN, PacketAndAddressRules) {
  auto packet = magicPacket("aa:BB:cc:dd:ee:0f");
  ASSERT_TRUE(packet);
  // Six bytes of 0xFF and sixteen copies of the six-byte MAC: 6 + 16 * 6 = 102.
  ASSERT_EQ(packet->size(), 102u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ((*packet)[i], 0xFF);
  const uint8_t mac[6] = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0x0F};
  // Copy r starts at 6 + r * 6, so the last one, r = 15, covers bytes 96 to 101 and ends the
  // packet.
  for (int r = 0; r < 16; ++r) EXPECT_EQ(std::memcmp(packet->data() + 6 + r * 6, mac, 6), 0) << r;
  // Only colons are accepted as separators, and a MAC of zeros is refused although its form is
  // right. Both give an empty result, not an exception.
  EXPECT_FALSE(magicPacket("aa-bb-cc-dd-ee-0f"));
  EXPECT_FALSE(magicPacket("00:00:00:00:00:00"));

  struct Case {
    const char* broadcast;
    // Valid means the all-ones address or a broadcast of a local interface, compared in its exact
    // written form. A leading zero or a space makes it invalid and is not tidied away.
    bool valid;
  } cases[] = {{"255.255.255.255", true}, {"192.168.1.255", true},  {"10.0.0.255", false},
               {"192.168.001.255", false}, {"127.0.0.255", false}, {"0.0.0.0", false}, {" 192.168.1.255", false}};
  for (const auto& c : cases) EXPECT_EQ(isValidWakeBroadcast(c.broadcast, kLocal), c.valid) << c.broadcast;

  // Refusals come before any socket is made.
  EXPECT_EQ(platformFailure([] { sendWakeOnLAN("aa-bb-cc-dd-ee-ff", std::nullopt, kLocal); }),
            std::make_pair(400, std::string("Invalid MAC address. Expected XX:XX:XX:XX:XX:XX.")));
  EXPECT_EQ(platformFailure([] { sendWakeOnLAN("AA:BB:CC:DD:EE:FF", std::string("10.0.0.255"), kLocal); }),
            std::make_pair(400, std::string("Broadcast address must match a local LAN broadcast address or "
                                            "255.255.255.255.")));
}

TEST(WakeOnLAN, CacheResolution) {
  auto record = [](std::string key, std::string name, std::string dns, std::string mac,
                   std::vector<LANInterface> lan) {
    CachedPeerWOL r;
    r.key = std::move(key);
    r.name = std::move(name);
    r.dns = std::move(dns);
    r.mac = std::move(mac);
    r.lan = std::move(lan);
    return r;
  };
  // Two entries on different LANs. The first belongs to two records below, the second likewise, so
  // a lookup by one of their MACs has to choose by record order.
  const LANInterface e1{"", "AA:00:00:00:00:01", "192.168.1.50", "192.168.1.255", "192.168.1.0/24"};
  const LANInterface e2{"", "AA:00:00:00:00:02", "10.0.0.50", "10.0.0.255", "10.0.0.0/24"};
  // The map runs in key order, a1 before b2 before c3, and that order settles a query that fits
  // several records.
  std::map<std::string, CachedPeerWOL> cache = {
      {"a1", record("a1", "Studio Mini", "mini.tail.ts.net", "AA:00:00:00:00:09", {e1})},
      {"b2", record("b2", "studio", "desk.tail.ts.net", "AA:00:00:00:00:0A", {e1, e2})},
      {"c3", record("c3", "Laptop", "b2.tail.ts.net", "AA:00:00:00:00:0B", {e2})},
  };
  // The rows pin down the precedence. Queries are trimmed and compared without regard to case.
  // Exact matches come before partial ones: "studio" is the whole name of b2 and only part of
  // a1's, so b2 wins although a1 comes earlier. "tail" is merely contained in all three DNS names,
  // so the first record is taken. An unknown MAC or a blank query finds nothing.
  struct Case {
    const char* query;
    std::optional<std::string> key;
  } cases[] = {
      {"  STUDIO \n", "b2"},          // exact name beats a name that merely contains it
      {"studio m", "a1"},             // contains
      {"B2", "b2"},                   // the key beats another record's DNS label
      {"b2.tail.ts.net", "c3"},       // the DNS name
      {"desk", "b2"},                 // the first DNS label
      {"tail", "a1"},                 // contained in a DNS name: the first record in cache order
      {"aa:00:00:00:00:0a", "b2"},    // a MAC matches the record's own MAC
      {"AA:00:00:00:00:02", "b2"},    // or one of its LAN entries'
      {"AA:00:00:00:00:77", std::nullopt},
      {"   ", std::nullopt},
      {"nothing", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = resolveWakeTargetIn(c.query, cache);
    EXPECT_EQ(r ? std::optional<std::string>(r->key) : std::nullopt, c.key) << c.query;
  }

  const auto& b2 = cache.at("b2");
  EXPECT_EQ(lanTargetsForWake("studio", b2), (std::vector<LANInterface>{e1, e2}));
  // A query by MAC narrows the targets to the entry with that MAC, while a query by name returns
  // the record's whole list.
  EXPECT_EQ(lanTargetsForWake("aa:00:00:00:00:02", b2), (std::vector<LANInterface>{e2}));
  EXPECT_TRUE(lanTargetsForWake("AA:00:00:00:00:0A", b2).empty()) << "the record's own MAC is no LAN entry";
  EXPECT_TRUE(lanTargetsForWake("studio", std::nullopt).empty());

  // Merging: peers with LAN entries replace their records; others keep theirs.
  json settings = {{"wolPeers", {{"old", {{"name", "Old"}, {"mac", "AA:00:00:00:00:0C"}}}}}};
  DesktopPeer p = relayPeer("Studio", "https://studio.tail.ts.net:7443", {e1, e2});
  // The id is set to the key of the stored record, so the merge has to replace that record,
  // including its different MAC.
  p.id = "old";
  p.deviceType = "desktop";
  DesktopPeer bare = relayPeer("Bare", "https://bare:7443", {});
  mergeWolPeers(settings, {p, bare}, 1700000000.5);
  auto stored = CachedPeerWOL::fromDictionary("old", settings["wolPeers"]["old"]);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->dns, "studio.tail.ts.net");
  // The record's own MAC and address are taken from the first LAN entry, and its DNS name from the
  // host in the peer's URL.
  EXPECT_EQ(stored->mac, e1.mac);
  EXPECT_EQ(stored->ip, e1.ip);
  EXPECT_EQ(stored->lan, (std::vector<LANInterface>{e1, e2}));
  // The half second has an exact binary form, so comparing the floating-point values for equality
  // is reliable.
  EXPECT_EQ(stored->updatedAt, 1700000000.5);
  EXPECT_EQ(stored->deviceType, "desktop");
  EXPECT_FALSE(settings["wolPeers"].contains("id-Bare"));
}

TEST(WakeOnLAN, RelayedWakeChoosesTheRightPeer) {
  asio::io_context ctx;
  std::vector<std::pair<std::string, std::optional<std::string>>> sent;
  WakeSender sender = [&](const std::string& mac, const std::optional<std::string>& b) { sent.emplace_back(mac, b); };
  struct Relay {
    std::string url, mac;
    std::optional<std::string> broadcast;
  };
  std::vector<Relay> relays;
  std::map<std::string, std::function<std::string()>> answers;
  RelayRequest relay = [&](std::string url, std::string mac, std::optional<std::string> b) -> asio::awaitable<std::string> {
    // Recorded before the answer is given, so a relay that then throws still shows up in the list
    // of attempts.
    relays.push_back({url, mac, b});
    co_return answers.at(url)();
  };
  const LANInterface far1{"", "AA:00:00:00:00:01", "10.1.0.5", "10.1.0.255", "10.1.0.0/24"};
  // The last field, the network, is left empty here. The code has to find the LAN by other means,
  // and the final message has to name this entry by its address.
  const LANInterface far2{"", "AA:00:00:00:00:02", "10.2.0.5", "10.2.0.255", ""};
  const LANInterface near{"", "AA:00:00:00:00:03", "192.168.1.77", "192.168.1.255", ""};
  auto wake = [&](std::vector<LANInterface> targets, std::vector<DesktopPeer> peers,
                  std::optional<std::string> override = std::nullopt) {
    return test::runAwaitable(ctx, relayWake(targets, override, peers, "Desk", kLocal, sender, relay));
  };

  // On a local LAN: sent from here with the entry's broadcast, or the override.
  EXPECT_EQ(wake({far1, near}, {}), (WakeResult{"AA:00:00:00:00:03", "Desk", false}));
  // The first target is on another LAN and is passed over, although it comes first: a target on a
  // local LAN is woken directly before relaying is considered.
  EXPECT_EQ(sent.back(), std::make_pair(std::string("AA:00:00:00:00:03"), std::optional<std::string>("192.168.1.255")));
  wake({near}, {}, std::string("255.255.255.255"));
  EXPECT_EQ(sent.back().second, "255.255.255.255");
  // An override is checked even when the target is local, and a bad one is refused with 400.
  EXPECT_EQ(platformFailure([&] { wake({near}, {}, std::string("127.0.0.1")); }),
            std::make_pair(400, std::string("Invalid broadcast IPv4 address.")));
  EXPECT_EQ(platformFailure([&] { wake({}, {}); }),
            std::make_pair(404, std::string("No cached LAN interfaces available for Wake-on-LAN.")));

  // Elsewhere: the first target entry with an online peer on its LAN; a failing relay is passed over.
  sent.clear();
  answers["https://broken:7443"] = []() -> std::string { throw PlatformError("Relay host returned HTTP 500.", 502); };
  answers["https://office:7443"] = [] { return std::string(""); };
  answers["https://lab:7443"] = [] { return std::string("Lab Mac"); };
  // The first three peers share the second target's LAN: one offline, one whose relay fails and
  // one that works. Nobody is on the first target's LAN, and the fourth peer is on a third one.
  std::vector<DesktopPeer> peers = {
      relayPeer("Asleep", "https://asleep:7443", {{"", "BB:00:00:00:00:01", "10.2.0.9", "10.2.0.255", "10.2.0.0/24"}},
                false),
      relayPeer("Broken", "https://broken:7443", {{"", "BB:00:00:00:00:02", "10.2.0.10", "10.2.0.255", "10.2.0.0/24"}}),
      relayPeer("Office", "https://office:7443", {{"", "BB:00:00:00:00:03", "10.2.0.11", "10.2.0.255", "10.2.0.0/24"}}),
      relayPeer("Lab", "https://lab:7443", {{"", "BB:00:00:00:00:04", "10.3.0.11", "10.3.0.255", "10.3.0.0/24"}}),
  };
  // The first target finds no peer. For the second, the offline peer is skipped without a request,
  // Broken is asked and throws, and Office answers, which makes two recorded attempts.
  EXPECT_EQ(wake({far1, far2}, peers), (WakeResult{"AA:00:00:00:00:02", "Office", true}))
      << "an empty name from the relay gives the peer's own";
  ASSERT_EQ(relays.size(), 2u);
  EXPECT_EQ(relays[0].url, "https://broken:7443");
  EXPECT_EQ(relays[1].url, "https://office:7443");
  EXPECT_EQ(relays[1].mac, "AA:00:00:00:00:02");
  // The relay is given the target's broadcast address, since it has to send on the target's LAN
  // and not on this one.
  EXPECT_EQ(relays[1].broadcast, "10.2.0.255");
  EXPECT_TRUE(sent.empty());

  const LANInterface lab{"", "AA:00:00:00:00:04", "10.3.0.5", "10.3.0.255", "10.3.0.0/24"};
  EXPECT_EQ(wake({lab}, peers), (WakeResult{"AA:00:00:00:00:04", "Lab Mac", true}));

  // With no peer at all the status is 409, and the message lists the targets in order: by network
  // if there is one, otherwise by address.
  EXPECT_EQ(platformFailure([&] { wake({far1, far2}, {}); }),
            std::make_pair(409, std::string("Not on 10.1.0.0/24, 10.2.0.5 and no online Marrowkite peer on that LAN is "
                                            "available to relay Wake-on-LAN.")));
}

TEST(WakeOnLAN, CommandLineWakeDiscoversRelaysOnlyWhenNeeded) {
  asio::io_context ctx;
  test::TempDir dir;
  std::vector<std::pair<std::string, std::optional<std::string>>> sent;
  WakeSender sender = [&](const std::string& mac, const std::optional<std::string>& b) { sent.emplace_back(mac, b); };
  int listings = 0;
  std::vector<std::string> urls;
  PeerDiscoveryOptions options;
  // Counts how often the tailnet is listed, which shows whether discovery ran at all.
  options.fetchNodes = [&]() -> asio::awaitable<std::vector<TSAccess::Node>> {
    ++listings;
    TSAccess::Node relay;
    relay.id = "nR";
    relay.dnsName = "relay.";
    relay.os = "linux";
    relay.online = true;
    co_return std::vector<TSAccess::Node>{relay};
  };
  options.client.transport = [&](PeerRequest r, PeerRequestOptions) -> asio::awaitable<std::optional<PeerReply>> {
    urls.push_back(r.url);
    // The device answer carries the peer's LAN table. Its broadcast matches the second target's,
    // which is what makes this peer fit to relay. Any other URL gets the answer to a wake request.
    if (r.url == "https://relay:7443/api/device")
      co_return PeerReply{200, json{{"service", "marrowkite"},
                                    {"name", "Relay"},
                                    {"lan", json::array({{{"mac", "BB:00:00:00:00:01"},
                                                          {"ip", "10.5.0.9"},
                                                          {"broadcast", "10.5.0.255"}}})}}
                                   .dump()};
    co_return PeerReply{200, R"({"ok": true, "via": "Relay"})"};
  };
  auto wake = [&](LANInterface target) {
    return test::runAwaitable(
        ctx, wakeFromCommandLine({target}, std::nullopt, dir / "settings.json", options, kLocal, sender));
  };
  EXPECT_EQ(wake({"", "AA:00:00:00:00:01", "192.168.1.50", "192.168.1.255", ""}),
            (WakeResult{"AA:00:00:00:00:01", "this computer", false}));
  // A target on a local LAN is woken without asking for peers, so the wake does not depend on the
  // tailnet.
  EXPECT_EQ(listings, 0);
  EXPECT_EQ(wake({"", "AA:00:00:00:00:02", "10.5.0.50", "10.5.0.255", "10.5.0.0/24"}),
            (WakeResult{"AA:00:00:00:00:02", "Relay", true}));
  EXPECT_EQ(listings, 2) << "the discovery lists, and lists again after an online answer";
  EXPECT_EQ(urls, (std::vector<std::string>{"https://relay:7443/api/device", "https://relay:7443/api/wake"}));
  // The one packet recorded is from the first wake. The second went through the relay and sent
  // nothing from here.
  EXPECT_EQ(sent.size(), 1u);
}

class RelayRequest_ : public ::testing::Test {
 protected:
  // Runs once for the suite, so the tests share one certificate authority and one certificate. The
  // order matters: the authority is built on the directory, and the certificate is issued by the
  // authority.
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    ca_ = new test::TestCA(*dir_);
    leaf_ = ca_->issue("peer.example.ts.net", "peer");
  }
  static void TearDownTestSuite() {
    // Deleted in reverse order, so the directory outlives the authority that was built on it.
    delete ca_;
    delete dir_;
  }
  static test::TempDir* dir_;
  static test::TestCA* ca_;
  static std::pair<std::string, std::string> leaf_;
};
test::TempDir* RelayRequest_::dir_ = nullptr;
test::TestCA* RelayRequest_::ca_ = nullptr;
std::pair<std::string, std::string> RelayRequest_::leaf_;

TEST_F(RelayRequest_, SendsTheExactPostAndReadsTheAnswer) {
  test::TlsResponder peer(leaf_.first, leaf_.second);
  PeerClient client;
  client.requests.caFile = ca_->cert();
  // The entry reads host:port:address:port. Connections for the peer's name go to the responder's
  // port on the loopback, while the URL, and so the name to be checked against the certificate,
  // stays that of the peer.
  client.requests.connectTo = {"peer.example.ts.net:7443:127.0.0.1:" + std::to_string(peer.port())};
  asio::io_context ctx;
  const std::string url = "https://peer.example.ts.net:7443";
  auto ask = [&](std::optional<std::string> broadcast) {
    return test::runAwaitable(ctx, relayWakeRequest(url, "AA:BB:CC:DD:EE:01", broadcast, client));
  };

  peer.route("/api/wake", test::TlsResponder::reply(200, R"({"ok": true, "via": "Office Mac", "relayed": false})"));
  EXPECT_EQ(ask(std::string("192.168.1.255")), "Office Mac");
  ASSERT_EQ(peer.requests().size(), 1u);
  const auto r = peer.requests()[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/api/wake");
  // The request names the peer's own address as its origin, and the responder keeps header names
  // in lower case.
  EXPECT_EQ(r.headers.at("origin"), "https://peer.example.ts.net:7443");
  EXPECT_EQ(r.headers.at("content-type"), "application/json");
  EXPECT_EQ(json::parse(r.body), (json{{"mac", "AA:BB:CC:DD:EE:01"}, {"broadcast", "192.168.1.255"}}));

  peer.route("/api/wake", test::TlsResponder::reply(200, R"({"ok": true, "via": ""})"));
  EXPECT_EQ(ask(std::nullopt), "peer.example.ts.net") << "no name: the peer's host";
  // Without a broadcast the key is left out of the body altogether and is not sent as null.
  EXPECT_EQ(json::parse(peer.requests().back().body), (json{{"mac", "AA:BB:CC:DD:EE:01"}}));

  peer.route("/api/wake", test::TlsResponder::reply(403, R"({"error": "Open this action from Marrowkite."})"));
  // The peer's own error text is passed on, but the status becomes 502 whatever the peer answered.
  // A body that gives no error text, as in the next case, is replaced by a message with the peer's
  // status.
  EXPECT_EQ(platformFailure([&] { ask(std::nullopt); }),
            std::make_pair(502, std::string("Open this action from Marrowkite.")));
  peer.route("/api/wake", test::TlsResponder::reply(500, "oops"));
  EXPECT_EQ(platformFailure([&] { ask(std::nullopt); }),
            std::make_pair(502, std::string("Relay host returned HTTP 500.")));
  // A redirect is not followed.
  peer.route("/api/wake", test::TlsResponder::reply(302, "", "Location: https://peer.example.ts.net:7443/x\r\n"));
  EXPECT_EQ(platformFailure([&] { ask(std::nullopt); }),
            std::make_pair(502, std::string("Relay host returned HTTP 302.")));
  // The last request seen is still the wake itself. Following the redirect would have added one
  // for /x.
  EXPECT_EQ(peer.requests().back().path, "/api/wake");
}

// Real packets in a namespace of this test's own, set up as a desktop with Docker: the LAN on eth7 (a
// veth pair standing in for the card) and the bridge docker0 (172.17.0.1/16) up with a container's link in
// it. Every interface is captured, so a packet out of the bridge would be seen too.
class WakeOnLANNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
    // The new namespace starts with nothing but a loopback device that is down, so the interface
    // names below cannot clash with the machine's, and each test can create them afresh.
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << strerror(errno);
    // Both ends of the veth pair must be up before eth7 counts as running. The default route gives
    // packets to the all-ones address a way out.
    const std::vector<std::vector<std::string>> desktop = {
        {"link", "set", "lo", "up"},
        {"link", "add", "eth7", "type", "veth", "peer", "name", "eth8"},
        {"addr", "add", "10.77.0.1/24", "dev", "eth7"},
        {"link", "set", "eth7", "up"},
        {"link", "set", "eth8", "up"},
        {"route", "add", "default", "dev", "eth7"}};
    // A fatal assertion only leaves the function it stands in. This wrapper makes a failed command
    // inside the helper end the set-up too.
    ASSERT_NO_FATAL_FAILURE(ip(desktop));
    ASSERT_NO_FATAL_FAILURE(bridgeWithPort("docker0", "172.17.0.1/16", "veth3f2a", "ctr-eth0"));
    // Opened after the namespace was entered, because a socket belongs to the namespace it was
    // created in. Asking for all protocols is what makes outgoing frames visible as well.
    capture_ = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    ASSERT_GE(capture_, 0);
    sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(ETH_P_ALL);
    // The interface index was left at zero, which binds to all interfaces and not to one.
    ASSERT_EQ(bind(capture_, reinterpret_cast<sockaddr*>(&ll), sizeof ll), 0);
    // Both are up and running (the bridge once its port forwards): only then is leaving docker0 out a choice.
    ASSERT_TRUE(running({"eth7", "docker0"})) << "eth7 and docker0 never came up";
  }
  // Runs `ip` with each of the argument lists in turn.
  void ip(const std::vector<std::vector<std::string>>& commands) {
    for (const auto& cmd : commands) ASSERT_NO_FATAL_FAILURE(test::ip(cmd, (dir / "ip.log").string()));
  }
  // A bridge with the address `cidr` and a veth `port` in it (its other end `peer`), all up.
  void bridgeWithPort(const std::string& bridge, const std::string& cidr, const std::string& port,
                      const std::string& peer) {
    // The port and its far end are brought up because a bridge counts as running only once one of
    // its ports forwards.
    ip({{"link", "add", bridge, "type", "bridge"},
        {"addr", "add", cidr, "dev", bridge},
        {"link", "add", port, "type", "veth", "peer", "name", peer},
        {"link", "set", port, "master", bridge},
        {"link", "set", port, "up"},
        {"link", "set", peer, "up"},
        {"link", "set", bridge, "up"}});
  }
  // Waits until every one of `names` is up and running with an IPv4 address.
  static bool running(const std::vector<std::string>& names) {
    return test::waitUntil(
        [&] {
          size_t up = 0;
          for (const auto& e : sys::readInterfaceAddresses())
            if (e.family == sys::InterfaceAddress::Family::ipv4 && e.up && e.running &&
                std::find(names.begin(), names.end(), e.name) != names.end())
              ++up;
          // Addresses are counted, not names, so this relies on one IPv4 address for each
          // interface: two names are ready when exactly two entries match.
          return up == names.size();
        },
        std::chrono::seconds(10));
  }
  void TearDown() override {
    // The descriptor is still -1 when the set-up was skipped or failed before the socket was made,
    // and the tear-down runs in those cases too.
    if (capture_ >= 0) close(capture_);
  }

  struct Datagram {
    std::string to;
    uint16_t port;
    std::vector<uint8_t> payload;
    std::string interface;
  };
  // Sends a marker datagram after the wake and reads the outgoing UDP datagrams until it comes by, so that
  // nothing is waited for on the clock.
  std::vector<Datagram> sentDatagrams() {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    // Without this option the kernel refuses to send to a broadcast address, and the marker would
    // never arrive.
    setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(4444);
    inet_pton(AF_INET, "10.77.0.255", &to.sin_addr);
    sendto(s, "marker", 6, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    close(s);
    std::vector<Datagram> out;
    for (;;) {
      pollfd p{capture_, POLLIN, 0};
      // The 10 seconds are only a limit for a marker that got lost. Normally the loop ends as soon
      // as the marker is read.
      if (poll(&p, 1, 10000) <= 0) {
        ADD_FAILURE() << "the marker never came by";
        return out;
      }
      uint8_t frame[2048];
      sockaddr_ll from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(capture_, frame, sizeof frame, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // The shortest frame of interest has 14 bytes of Ethernet, 20 of IP and 8 of UDP header, 42
      // in all. Only outgoing frames count, since the other end of the veth pair receives the same
      // packet and would double it.
      if (n < 14 + 20 + 8 || from.sll_pkttype != PACKET_OUTGOING || ntohs(from.sll_protocol) != ETH_P_IP) continue;
      // Copied out: the headers sit at odd offsets of the frame.
      iphdr ip{};
      std::memcpy(&ip, frame + 14, sizeof ip);
      if (ip.protocol != IPPROTO_UDP) continue;
      // The IP header gives its length in units of four bytes: the usual 5 means 20, which puts
      // the UDP header at byte 34.
      const size_t udpAt = 14 + ip.ihl * 4u;
      udphdr udp{};
      std::memcpy(&udp, frame + udpAt, sizeof udp);
      const uint8_t* payload = frame + udpAt + 8;
      // The UDP length includes its own 8-byte header, so a wake packet of 102 bytes arrives with
      // a length of 110.
      const size_t size = ntohs(udp.len) - 8u;
      char addr[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &ip.daddr, addr, sizeof addr);
      // The marker was sent last, so what the wake sent has been read by now. It returns before
      // being stored and is not part of the result.
      if (ntohs(udp.dest) == 4444) return out;
      char name[IF_NAMESIZE] = {};
      if_indextoname(static_cast<unsigned>(from.sll_ifindex), name);
      out.push_back({addr, ntohs(udp.dest), std::vector<uint8_t>(payload, payload + size), name});
    }
  }

  test::TempDir dir;
  int capture_ = -1;
};

TEST_F(WakeOnLANNamespace, OnePacketToTheGivenBroadcastAndToAllOnes) {
  const auto packet = magicPacket("AA:BB:CC:DD:EE:01");
  sendWakeOnLAN("AA:BB:CC:DD:EE:01", std::string("10.77.0.255"));
  auto sent = sentDatagrams();
  size_t toGiven = 0, toAll = 0;
  for (const auto& d : sent) {
    EXPECT_EQ(d.port, 9);
    EXPECT_EQ(d.payload, *packet);
    if (d.to == "10.77.0.255") ++toGiven;
    if (d.to == "255.255.255.255") ++toAll;
  }
  EXPECT_EQ(toGiven, 1u);
  EXPECT_EQ(toAll, 1u);
  // Together with the two counts this rules out a packet to any other address.
  EXPECT_EQ(sent.size(), 2u);

  // Without a broadcast: each local broadcast once, and all-ones.
  sendWakeOnLAN("AA:BB:CC:DD:EE:02", std::nullopt);
  sent = sentDatagrams();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].to, "10.77.0.255");
  EXPECT_EQ(sent[1].to, "255.255.255.255");
  EXPECT_EQ(sent[0].payload, *magicPacket("AA:BB:CC:DD:EE:02"));

  // A cached target on this LAN is woken from here with its own broadcast.
  auto local = wakeOnLocalLAN({{"", "AA:BB:CC:DD:EE:03", "10.77.0.40", "10.77.0.255", "10.77.0.0/24"}}, std::nullopt,
                              "Desk");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->mac, "AA:BB:CC:DD:EE:03");
  sent = sentDatagrams();
  // The all-ones packet goes along with the target's own broadcast here as well, which makes two.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].to, "10.77.0.255");
}

// The bridges' addresses look as private as the LAN's, but no packet of a wake goes out of one, the device
// document's table (whose first entry is a wake record's "mac"/"ip") holds the LAN alone, and the Direct
// Network offers no address of a bridge.
TEST_F(WakeOnLANNamespace, TheDockerBridgeIsNotTheLAN) {
  // A bridge whose name says nothing is known for one by what the kernel says of it.
  ASSERT_NO_FATAL_FAILURE(bridgeWithPort("lab0", "10.42.0.1/24", "labport", "labpeer"));
  ASSERT_TRUE(running({"lab0"})) << "lab0 never came up";

  const auto table = lanInterfaces();
  // Two bridges are up with private addresses of their own, and the LAN card is still the only
  // entry.
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].name, "eth7");
  EXPECT_EQ(table[0].broadcast, "10.77.0.255");

  sendWakeOnLAN("AA:BB:CC:DD:EE:04", std::nullopt);
  std::vector<std::string> sent;
  // Interface and destination are joined into one text, so the comparison covers the way out, the
  // address and the order of sending.
  for (const auto& d : sentDatagrams()) sent.push_back(d.interface + ">" + d.to);
  EXPECT_EQ(sent, (std::vector<std::string>{"eth7>10.77.0.255", "eth7>255.255.255.255"}));

  std::vector<std::string> direct;
  for (const auto& i : directNetworkInterfaces()) direct.push_back(i.display);
  EXPECT_EQ(direct, (std::vector<std::string>{"LAN \u00b7 10.77.0.1"}));
}
