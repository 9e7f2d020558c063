// POST /api/wake through the router: cached peers woken from here or relayed through a discovered peer, MAC
// addresses sent to directly, and the refusals. Packets and peer requests stay in memory.
#include "hostctl_fixture.h"
#include "host/api_router.h"
#include "net/wol_peer.h"
#include "sys/settings_store.h"

using namespace mk;
using namespace mk::test;
using nlohmann::json;

namespace {

struct WakeRouteTest : ControllerFixture {
  void SetUp() override { makeHost(); }

  HostResponse wake(bool local, const json& body) {
    HostRequest r;
    r.method = "POST";
    r.path = "/api/wake";
    r.body = body.dump();
    r.isLocal = local;
    if (!local) r.clientAddress = "100.64.0.7";
    r.host = local ? "127.0.0.1:17581" : "mk.tail.ts.net:7443";
    return run(handleAPIRequest(host, std::move(r)));
  }
  static json bodyOf(const HostResponse& r) { return json::parse(r.body); }

  void cache(const std::string& key, const std::string& name, std::vector<LANInterface> lan) {
    CachedPeerWOL rec;
    rec.key = key;
    rec.name = name;
    rec.mac = lan.front().mac;
    rec.lan = std::move(lan);
    modifySettings(settingsPath(), [&](json& s) { s["wolPeers"][key] = rec.dictionary(); });
  }
  json ok(const std::string& mac, const std::string& via, bool relayed) {
    return {{"ok", true}, {"mac", mac}, {"via", via}, {"relayed", relayed}};
  }
  using Sent = std::pair<std::string, std::optional<std::string>>;
};

}  // namespace

TEST_F(WakeRouteTest, AddressFormFromTheTailnetAndFromHere) {
  const std::string me = HostController::hostName();
  auto r = wake(false, {{"mac", "aa:bb:cc:dd:ee:10"}, {"broadcast", "192.168.1.255"}, {"peer", "Studio"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(bodyOf(r), ok("AA:BB:CC:DD:EE:10", me, false)) << "a relayed request's peer member is ignored";
  EXPECT_EQ(wakes, (std::vector<Sent>{{"AA:BB:CC:DD:EE:10", "192.168.1.255"}}));

  // The broadcast a relaying host names must be one of this host's own, or all-ones.
  r = wake(false, {{"mac", "aa:bb:cc:dd:ee:10"}, {"broadcast", "10.9.9.255"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(bodyOf(r)["error"], "Broadcast address must match a local LAN broadcast address or 255.255.255.255.");
  r = wake(false, {{"mac", "aa:bb:cc:dd:ee:10"}, {"broadcast", "255.255.255.255"}});
  EXPECT_EQ(r.status, 200);
  r = wake(false, {{"mac", "aa-bb-cc-dd-ee-10"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(bodyOf(r)["error"], "Invalid MAC address. Expected XX:XX:XX:XX:XX:XX.");
  EXPECT_EQ(wakes.size(), 2u);

  // From here: without "peer", or with an empty one, the address form too.
  wakes.clear();
  r = wake(true, {{"peer", ""}, {"mac", "aa:bb:cc:dd:ee:11"}});
  EXPECT_EQ(bodyOf(r), ok("AA:BB:CC:DD:EE:11", me, false));
  // An uncached peer that is itself a MAC address is sent to, with no broadcast.
  r = wake(true, {{"peer", "aa:bb:cc:dd:ee:12"}});
  EXPECT_EQ(bodyOf(r), ok("AA:BB:CC:DD:EE:12", me, false));
  EXPECT_EQ(wakes, (std::vector<Sent>{{"AA:BB:CC:DD:EE:11", std::nullopt}, {"AA:BB:CC:DD:EE:12", std::nullopt}}));
  r = wake(true, {{"peer", "Studio"}});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(bodyOf(r)["error"], "No cached MAC address found for 'Studio'.");
}

TEST_F(WakeRouteTest, CachedPeerOnThisLANIsWokenFromHere) {
  cache("nS", "Studio", {{"", "AA:00:00:00:00:01", "10.5.0.4", "10.5.0.255", "10.5.0.0/24"},
                         {"", "AA:00:00:00:00:02", "192.168.1.77", "192.168.1.255", ""}});
  auto r = wake(true, {{"peer", "studio"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(bodyOf(r), ok("AA:00:00:00:00:02", HostController::hostName(), false));
  EXPECT_EQ(wakes, (std::vector<Sent>{{"AA:00:00:00:00:02", "192.168.1.255"}}));
  EXPECT_TRUE(peerRequests.empty()) << "no discovery for a local wake";

  // A MAC query picks that entry alone; one on another LAN has no peer to relay it here.
  r = wake(true, {{"peer", "aa:00:00:00:00:01"}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(bodyOf(r)["error"],
            "Not on 10.5.0.0/24 and no online Marrowkite peer on that LAN is available to relay Wake-on-LAN.");
}

TEST_F(WakeRouteTest, CachedPeerElsewhereIsRelayedByAPeerOnItsLAN) {
  cache("nS", "Studio", {{"", "AA:00:00:00:00:01", "10.5.0.4", "10.5.0.255", "10.5.0.0/24"}});
  TSAccess access;
  access.url = "https://mk.tail.ts.net:7443";
  access.addresses = {"100.64.0.1"};
  TSAccess::Node relay;
  relay.id = "nR";
  relay.dnsName = "relay.tail.ts.net.";
  relay.os = "macOS";
  relay.online = true;
  relay.addresses = {"100.64.0.3"};
  TSAccess::Node studio = relay;
  studio.id = "nS";
  studio.dnsName = "studio.tail.ts.net.";
  studio.online = false;
  access.peerNodes = {relay, studio};
  host->accessObtained(access);
  peerReplies["https://relay.tail.ts.net:7443/api/device"] =
      PeerReply{200, json{{"service", "marrowkite"},
                          {"name", "Relay"},
                          {"lan", json::array({{{"mac", "BB:00:00:00:00:01"},
                                                {"ip", "10.5.0.9"},
                                                {"broadcast", "10.5.0.255"},
                                                {"subnet", "10.5.0.0/24"}}})}}
                         .dump()};
  peerReplies["https://relay.tail.ts.net:7443/api/wake"] =
      PeerReply{200, json{{"ok", true}, {"mac", "AA:00:00:00:00:01"}, {"via", "Relay Mac"}, {"relayed", false}}.dump()};

  auto r = wake(true, {{"peer", "nS"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(bodyOf(r), ok("AA:00:00:00:00:01", "Relay Mac", true));
  EXPECT_TRUE(wakes.empty());
  ASSERT_EQ(peerRequests.size(), 2u);
  EXPECT_EQ(peerRequests[0].url, "https://relay.tail.ts.net:7443/api/device");
  const PeerRequest& post = peerRequests[1];
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.url, "https://relay.tail.ts.net:7443/api/wake");
  EXPECT_EQ(post.origin, "https://relay.tail.ts.net:7443");
  EXPECT_EQ(json::parse(*post.jsonBody), (json{{"mac", "AA:00:00:00:00:01"}, {"broadcast", "10.5.0.255"}}));
  // The discovery on the way cached the relay's own wake data.
  EXPECT_EQ(loadWOLPeerCache(settingsPath()).count("nR"), 1u);

  // A relay that refuses leaves no other way.
  peerReplies["https://relay.tail.ts.net:7443/api/wake"] = PeerReply{403, R"({"error": "Unknown host."})"};
  r = wake(true, {{"peer", "Studio"}});
  EXPECT_EQ(r.status, 409);
  // Without access and without the tool, no relay is found either.
  host->accessLost("Connect to Tailscale.");
  r = wake(true, {{"peer", "Studio"}});
  EXPECT_EQ(r.status, 409);
}
