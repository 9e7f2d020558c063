// Peer discovery: the probe's timing rules in memory on the virtual clock, the device document reader, and
// a whole discovery against two HTTPS responders of the test that stand for other hosts.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <fstream>
#include <sstream>

#include "net/peer_discovery.h"
#include "test_support.h"
#include "tls_responder.h"

using namespace mk;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

TSAccess::Node node(std::string id, std::string dns, std::string os = "macOS", bool online = true) {
  TSAccess::Node n;
  n.id = std::move(id);
  n.dnsName = std::move(dns);
  n.os = std::move(os);
  n.online = online;
  return n;
}

PeerReply device(const json& doc, long status = 200) { return PeerReply{status, doc.dump()}; }

// Has no "lan" key, so tests add one where they need it, and without it the cached entries are
// used.
const json kDevice = {{"service", "marrowkite"}, {"name", "Studio"}, {"deviceType", "desktop"}, {"viewing", false}};

std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

TEST(PeerProbe, LatencyIsMeasuredAndSlowFirstAnswersAreMeasuredAgain) {
  // One scripted answer: how far the virtual clock moves before it arrives, and the reply, where
  // nullopt stands for a request that failed.
  struct Step {
    Nanos takes;
    std::optional<PeerReply> reply;
  };
  // Latency is rounded to whole milliseconds and never falls below 1, so 300 us gives 1 and 20.5
  // ms gives 21. Only a first answer above 100 ms is asked again, and the second time replaces the
  // first only if that request succeeds with status 200. When streaming, the first time stands.
  struct Case {
    const char* what;
    std::vector<Step> steps;
    bool streaming;
    int latency;
    size_t requests;
  } cases[] = {
      {"a fast answer counts at least 1 ms", {{300us, device(kDevice)}}, false, 1, 1},
      {"100 ms is not measured again", {{100ms, device(kDevice)}}, false, 100, 1},
      {"101 ms is", {{101ms, device(kDevice)}, {20ms, device(kDevice)}}, false, 20, 2},
      {"halves round away from zero", {{150ms, device(kDevice)}, {Nanos(20'500'000), device(kDevice)}}, false, 21, 2},
      {"a failed second request keeps the first", {{150ms, device(kDevice)}, {5ms, std::nullopt}}, false, 150, 2},
      {"a second answer that is not 200 keeps the first",
       {{150ms, device(kDevice)}, {5ms, device(kDevice, 503)}}, false, 150, 2},
      {"streaming results never ask twice", {{150ms, device(kDevice)}}, true, 150, 1},
  };
  for (const auto& c : cases) {
    asio::io_context ctx;
    VirtualClock clock;
    std::vector<PeerRequest> seen;
    PeerClient client;
    client.clock = &clock;
    // The clock moves before the reply is returned, so the probe measures exactly the scripted
    // time and the test never sleeps.
    client.transport = [&](PeerRequest r, PeerRequestOptions o) -> asio::awaitable<std::optional<PeerReply>> {
      EXPECT_EQ(o.timeout, std::chrono::seconds(2));
      seen.push_back(r);
      // The request was just recorded, so its index is size minus one. at() throws if the probe
      // asks more often than the case scripts.
      const Step& s = c.steps.at(seen.size() - 1);
      clock.advance(s.takes);
      co_return s.reply;
    };
    auto peer = test::runAwaitable(ctx, probeDesktopPeer(node("n1", "studio.tail.ts.net."), std::nullopt,
                                                         c.streaming, {}, client));
    ASSERT_TRUE(peer) << c.what;
    EXPECT_TRUE(peer->online) << c.what;
    EXPECT_EQ(peer->latencyMs, c.latency) << c.what;
    ASSERT_EQ(seen.size(), c.requests) << c.what;
    EXPECT_EQ(seen[0].method, "GET");
    // The trailing dot of the DNS name is removed before the URL is built.
    EXPECT_EQ(seen[0].url, "https://studio.tail.ts.net:7443/api/device");
    if (seen.size() == 2) {
      // Reusing the connection keeps a new TCP and TLS handshake out of the second measurement.
      EXPECT_EQ(seen[1].connection, seen[0].connection) << "the same connection";
    }
  }
}

TEST(PeerProbe, DeviceDocumentReading) {
  const TSAccess::Node n = node("n1", "studio.");
  // The cached MAC differs from those in the documents, so the result shows which source its LAN
  // entries came from.
  CachedPeerWOL cached;
  cached.key = "n1";
  cached.name = "Cached";
  cached.lan = {{"", "AA:00:00:00:00:09", "10.0.0.9", "10.0.0.255", "10.0.0.0/24"}};
  const json good = {{"mac", "aa:bb:cc:dd:ee:01"}, {"ip", "192.168.1.5"}, {"broadcast", "192.168.1.255"},
                     {"subnet", "192.168.1.0/24"}};
  // Takes the document by value, so kDevice and good are unchanged for the next case.
  auto with = [](json doc, const char* key, json value) {
    doc[key] = std::move(value);
    return doc;
  };
  // A reply is listed only with status 200, a JSON object, the exact service string and a name,
  // which may be empty. An invalid LAN object is dropped on its own, but one element that is not
  // an object discards the whole list. Whenever no entry is left, the cached ones are used.
  struct Case {
    const char* what;
    PeerReply reply;
    bool listed;
    bool viewing = false;
    size_t lanEntries = 0;
    bool fromCache = false;
  } cases[] = {
      {"without LAN entries the cache stands in", device(kDevice), true, false, 1, true},
      {"not 200", device(kDevice, 404), false},
      {"not JSON", PeerReply{200, "<html>"}, false},
      {"an array", PeerReply{200, "[]"}, false},
      {"another service", device(with(kDevice, "service", "other")), false},
      {"service differs in case", device(with(kDevice, "service", "Marrowkite")), false},
      {"no name", device(json{{"service", "marrowkite"}}), false},
      {"an empty name is a name", device(with(kDevice, "name", "")), true, false, 1, true},
      {"viewing true", device(with(kDevice, "viewing", true)), true, true, 1, true},
      {"viewing 1 is not a Boolean", device(with(kDevice, "viewing", 1)), true, false, 1, true},
      {"LAN entries", device(with(kDevice, "lan", json::array({good, with(good, "subnet", "")}))), true, false, 2},
      {"bad entries dropped", device(with(kDevice, "lan", json::array({good, with(good, "subnet", "10.0.0.0/33")}))),
       true, false, 1},
      {"leading zeros drop the entry, the cache stands in",
       device(with(kDevice, "lan", json::array({with(good, "ip", "192.168.001.5")}))), true, false, 1, true},
      {"a non-object element spoils the list", device(with(kDevice, "lan", json::array({good, 5}))), true, false, 1,
       true},
  };
  for (const auto& c : cases) {
    // The latency and URL come from the caller and are passed through, not read from the document.
    auto p = desktopPeerFromDeviceResponse(c.reply, n, "https://studio:7443", cached, 42);
    ASSERT_EQ(p.has_value(), c.listed) << c.what;
    // An unlisted case is finished here, since there is no peer to dereference.
    if (!p) continue;
    EXPECT_EQ(p->id, "n1");
    EXPECT_EQ(p->latencyMs, 42);
    EXPECT_EQ(p->url, "https://studio:7443");
    EXPECT_EQ(p->viewing, c.viewing) << c.what;
    ASSERT_EQ(p->lan.size(), c.lanEntries) << c.what;
    if (c.fromCache) {
      EXPECT_EQ(p->lan, cached.lan) << c.what;
    } else if (c.lanEntries) {
      EXPECT_EQ(p->lan[0].mac, "AA:BB:CC:DD:EE:01");
    }
  }
}

TEST(PeerProbe, RoutesOfflinePeersAndOrder) {
  // The blank current address counts as none, which leaves the relay to decide the label.
  TSAccess::Node n = node("n1", "a.");
  n.curAddr = "  ";
  n.relay = " fra ";
  EXPECT_EQ(routeLabel(n), std::nullopt) << "a relay counts only while the node is active";
  n.active = true;
  EXPECT_EQ(routeLabel(n), "relay:fra");
  // A direct address takes precedence even though the relay is still set and the node is still
  // active.
  n.curAddr = "203.0.113.1:41641";
  EXPECT_EQ(routeLabel(n), "direct");

  // Offline: listed only when the user opened it before or its wake data is cached.
  TSAccess::Node off = node("n2", "b.", "linux", false);
  off.lastSeen = "2024-05-01T10:20:30Z";
  EXPECT_FALSE(offlineDesktopPeer(off, std::nullopt, {}));
  // The pair is node ID and name; the ID must match for the offline node to be listed.
  auto recent = offlineDesktopPeer(off, std::nullopt, {{"n2", "Bench"}});
  ASSERT_TRUE(recent);
  EXPECT_EQ(recent->name, "Bench");
  EXPECT_EQ(recent->url, "https://b:7443");
  ASSERT_TRUE(recent->lastSeen);
  // The trailing Z means UTC, so the expected seconds hold in any local time zone.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(recent->lastSeen->time_since_epoch()).count(),
            1714558830);
  CachedPeerWOL cached;
  cached.name = "Cached";
  cached.deviceType = "laptop";
  cached.lan = {{"", "AA:00:00:00:00:09", "10.0.0.9", "10.0.0.255", ""}};
  auto fromCache = offlineDesktopPeer(off, cached, {});
  ASSERT_TRUE(fromCache);
  EXPECT_EQ(fromCache->name, "Cached");
  EXPECT_EQ(fromCache->deviceType, "laptop");
  EXPECT_EQ(fromCache->lan, cached.lan);
  // When both sources know the node, the name from the recent list wins over the cached one.
  EXPECT_EQ(offlineDesktopPeer(off, cached, {{"n2", "Bench"}})->name, "Bench");

  auto peer = [](const char* name, bool online) {
    DesktopPeer p;
    p.id = name;
    p.name = name;
    p.online = online;
    return p;
  };
  auto names = [](const std::vector<DesktopPeer>& list) {
    std::vector<std::string> out;
    for (const auto& p : list) out.push_back(p.name);
    return out;
  };
  // Online peers come first. Within each group names ignore case and compare digit runs as
  // numbers, so "mac 9" precedes "Mac 10"; a byte comparison would put both "Mac 10" and "Zulu"
  // ahead of "mac 9".
  EXPECT_EQ(names(sortDesktopPeers({peer("Mac 10", true), peer("Alpha", false), peer("Zulu", true),
                                    peer("mac 9", true), peer("beta", false)})),
            (std::vector<std::string>{"mac 9", "Mac 10", "Zulu", "Alpha", "beta"}));
  // Names that compare equal keep their order.
  auto a = peer("Same", true), b = peer("same", true);
  b.id = "second";
  auto sorted = sortDesktopPeers({a, b});
  EXPECT_EQ(sorted[0].id, "Same");
  EXPECT_EQ(sorted[1].id, "second");
}

// Runs whole discoveries over local TLS. The certificate authority and the two host certificates
// are made once for the suite, while each test gets its own settings file, I/O context and fetch
// counter, so no stored record or count carries over.
class PeerDiscovery : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    ca_ = new test::TestCA(*dir_);
    alphaLeaf_ = ca_->issue("alpha.example.ts.net", "alpha");
    betaLeaf_ = ca_->issue("beta.example.ts.net", "beta");
  }
  static void TearDownTestSuite() {
    // The authority was built on the directory, so it is deleted first, while that directory still
    // exists.
    delete ca_;
    delete dir_;
  }

  test::TempDir home;
  // Initialized from home, so it must stay declared after it.
  std::filesystem::path settings = home / "settings.json";
  asio::io_context ctx;

  // Builds options that accept the suite's certificate authority, redirect connections as told,
  // and answer a node listing with fresh. The list is copied into the callback, but the counter is
  // reached through this, so the options must not outlive the fixture.
  PeerDiscoveryOptions optionsFor(std::vector<std::string> connectTo, std::vector<TSAccess::Node> fresh) {
    PeerDiscoveryOptions o;
    o.client.requests.caFile = ca_->cert();
    // Each entry reads host:port:target:port. Only the connection goes to the local responder; the
    // URL keeps the peer's name, which the certificate was issued for.
    o.client.requests.connectTo = std::move(connectTo);
    o.fetchNodes = [fresh, this]() -> asio::awaitable<std::vector<TSAccess::Node>> {
      ++fetches;
      co_return fresh;
    };
    return o;
  }
  int fetches = 0;

  static test::TempDir* dir_;
  static test::TestCA* ca_;
  static std::pair<std::string, std::string> alphaLeaf_, betaLeaf_;
};

test::TempDir* PeerDiscovery::dir_ = nullptr;
test::TestCA* PeerDiscovery::ca_ = nullptr;
std::pair<std::string, std::string> PeerDiscovery::alphaLeaf_, PeerDiscovery::betaLeaf_;

TEST_F(PeerDiscovery, ProbesSortsMeasuresAndStoresWakeData) {
  test::TlsResponder alpha(alphaLeaf_.first, alphaLeaf_.second);
  test::TlsResponder beta(betaLeaf_.first, betaLeaf_.second);
  const json lan = {{"mac", "aa:bb:cc:dd:ee:01"}, {"ip", "192.168.1.5"}, {"broadcast", "192.168.1.255"},
                    {"subnet", "192.168.1.0/24"}};
  alpha.route("/api/device", test::TlsResponder::reply(200, json{{"service", "marrowkite"},
                                                                 {"name", "Mac 10"},
                                                                 {"deviceType", "laptop"},
                                                                 {"viewing", true},
                                                                 {"lan", json::array({lan})}}
                                                                .dump()));
  // Leaves out device type, viewing and LAN entries, so this peer is listed but must not get a
  // wake record.
  beta.route("/api/device", test::TlsResponder::reply(200, json{{"service", "marrowkite"}, {"name", "Mac 9"}}.dump()));

  // A cached wake record for the sleeping one; "other" data of the settings file stays.
  CachedPeerWOL sleeping;
  sleeping.key = "nD";
  sleeping.name = "Attic";
  sleeping.mac = "AA:00:00:00:00:0D";
  sleeping.lan = {{"", "AA:00:00:00:00:0D", "10.1.0.4", "10.1.0.255", "10.1.0.0/24"}};
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // discovery reads it.
  std::ofstream(settings) << json{{"other", 1}, {"wolPeers", {{"nD", sleeping.dictionary()}}}}.dump();

  TSAccess::Node a = node("nA", "alpha.example.ts.net.", "macOS");
  TSAccess::Node b = node("nB", "beta.example.ts.net.", "linux");
  TSAccess::Node phone = node("nP", "alpha.example.ts.net.", "iOS");  // never probed, even online
  TSAccess::Node d = node("nD", "attic.example.ts.net.", "macOS", false);
  TSAccess::Node e = node("nE", "gone.example.ts.net.", "windows", false);  // never opened, nothing cached
  TSAccess::Node z = node("nZ", "zeta.example.ts.net.", "linux");  // online but unreachable
  // Only this copy has a current address. Node a has none, so a "direct" route in the result can
  // come only from the second listing.
  TSAccess::Node aFresh = a;
  aFresh.curAddr = "198.51.100.7:41641";
  // Takes a port from a responder that is destroyed when the lambda returns. Nothing listens there
  // any more, so the connection fails quickly instead of waiting for the timeout.
  const uint16_t closed = [] {
    test::TlsResponder r(alphaLeaf_.first, alphaLeaf_.second);
    return static_cast<uint16_t>(r.port());
  }();
  // The phone uses alpha's DNS name, so a mistaken probe of it would arrive at alpha and show up
  // in its request count.
  auto options = optionsFor({"alpha.example.ts.net:7443:127.0.0.1:" + std::to_string(alpha.port()),
                             "beta.example.ts.net:7443:127.0.0.1:" + std::to_string(beta.port()),
                             "zeta.example.ts.net:7443:127.0.0.1:" + std::to_string(closed)},
                            {aFresh, b, phone, d, e, z});
  std::vector<std::vector<DesktopPeer>> progress;
  // nZ is passed as recently opened, which keeps it listed as offline after its probe fails. nE is
  // in neither the recent list nor the cache, so it disappears.
  auto peers = test::runAwaitable(
      ctx, findDesktopPeers({{"nZ", "Zeta"}}, std::vector<TSAccess::Node>{a, b, phone, d, e, z}, settings,
                            [&](const std::vector<DesktopPeer>& p) { progress.push_back(p); }, options));

  std::vector<std::string> order;
  for (const auto& p : peers) order.push_back(p.name);
  // The online pair comes first with 9 before 10, then the offline pair by name.
  EXPECT_EQ(order, (std::vector<std::string>{"Mac 9", "Mac 10", "Attic", "Zeta"}));
  // The first node list is passed in as an argument, so it does not add to the count.
  EXPECT_EQ(fetches, 1) << "an online result fetches the node list once more";
  ASSERT_EQ(peers.size(), 4u);
  const DesktopPeer& mac10 = peers[1];
  EXPECT_TRUE(mac10.online);
  ASSERT_TRUE(mac10.latencyMs);
  EXPECT_GE(*mac10.latencyMs, 1);
  // This probe runs in real time, so only bounds can be checked: the minimum of 1 ms and the
  // two-second request timeout.
  EXPECT_LT(*mac10.latencyMs, 2000);
  EXPECT_EQ(mac10.route, "direct") << "refreshed from the fresh node list";
  EXPECT_TRUE(mac10.viewing);
  EXPECT_EQ(mac10.url, "https://alpha.example.ts.net:7443");
  EXPECT_EQ(peers[2].lan, sleeping.lan);
  EXPECT_FALSE(peers[2].online);
  // The node list called this one online, but the failed probe overrides that.
  EXPECT_FALSE(peers[3].online);
  // Progress came once per online peer, with what had come in so far, sorted.
  ASSERT_EQ(progress.size(), 2u);
  // Either responder may answer first, so only the last report has a known content: by then both
  // online peers are in.
  ASSERT_GE(progress.back().size(), 2u);
  EXPECT_TRUE(progress.back()[0].online && progress.back()[1].online);
  EXPECT_EQ(progress.back()[0].name, "Mac 9");

  // The phone shares alpha's address but was never asked: alpha saw exactly one request.
  EXPECT_EQ(alpha.requests().size(), 1u);
  EXPECT_EQ(alpha.requests()[0].path, "/api/device");

  json stored = json::parse(readAll(settings));
  EXPECT_EQ(stored["other"], 1);
  ASSERT_TRUE(stored["wolPeers"].contains("nA"));
  const json& rec = stored["wolPeers"]["nA"];
  EXPECT_EQ(rec["name"], "Mac 10");
  // Stored without the trailing dot that the node's DNS name has.
  EXPECT_EQ(rec["dns"], "alpha.example.ts.net");
  EXPECT_EQ(rec["mac"], "AA:BB:CC:DD:EE:01");
  EXPECT_EQ(rec["deviceType"], "laptop");
  EXPECT_EQ(rec["lan"], json::array({{{"mac", "AA:BB:CC:DD:EE:01"},
                                      {"ip", "192.168.1.5"},
                                      {"broadcast", "192.168.1.255"},
                                      {"subnet", "192.168.1.0/24"}}}));
  // The exact time of the write is not known, so a lower bound in seconds since the epoch has to
  // do; it rejects a missing or zero time.
  EXPECT_GT(rec["updatedAt"].get<double>(), 1.7e9);
  EXPECT_FALSE(stored["wolPeers"].contains("nB")) << "a peer without LAN entries is not cached";
  // Reading the record back through fromDictionary compares every field that survives the round
  // trip with the original, so a rewrite that lost one would show.
  EXPECT_EQ(CachedPeerWOL::fromDictionary("nD", stored["wolPeers"]["nD"]), sleeping) << "older records stay";
}

TEST_F(PeerDiscovery, NothingToProbeLeavesTheSettingsAlone) {
  struct Case {
    const char* what;
    std::vector<TSAccess::Node> nodes;
  } cases[] = {
      {"no nodes", {}},
      {"no desktop systems", {node("n1", "phone.", "iOS"), node("n2", "tv.", "tvOS")}},
  };
  for (const auto& c : cases) {
    // The progress callback is empty here, which discovery must accept.
    auto peers = test::runAwaitable(ctx, findDesktopPeers({}, c.nodes, settings, {}, optionsFor({}, {})));
    EXPECT_TRUE(peers.empty()) << c.what;
    EXPECT_FALSE(std::filesystem::exists(settings)) << c.what;
  }
  // Checked before the last part, because an online peer there may trigger the second listing.
  EXPECT_EQ(fetches, 0);

  // Online peers without LAN entries: the file is neither read nor written.
  test::TlsResponder beta(betaLeaf_.first, betaLeaf_.second);
  beta.route("/api/device", test::TlsResponder::reply(200, json{{"service", "marrowkite"}, {"name", "B"}}.dump()));
  // The DNS name has no trailing dot here and still gives a usable URL. The second listing is
  // empty, yet the peer that answered stays in the result.
  auto peers = test::runAwaitable(
      ctx, findDesktopPeers({}, std::vector<TSAccess::Node>{node("nB", "beta.example.ts.net", "linux")}, settings, {},
                            optionsFor({"beta.example.ts.net:7443:127.0.0.1:" + std::to_string(beta.port())}, {})));
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_TRUE(peers[0].online);
  EXPECT_FALSE(std::filesystem::exists(settings));
}

TEST_F(PeerDiscovery, AFailedNodeListingIsTheError) {
  PeerDiscoveryOptions o;
  // The co_return is never reached, but it makes this lambda a coroutine, so the exception is
  // raised when the listing is awaited and not when the callback is called.
  o.fetchNodes = []() -> asio::awaitable<std::vector<TSAccess::Node>> {
    throw TSAccess::AccessError("Connect to Tailscale.", false);
    co_return std::vector<TSAccess::Node>{};
  };
  // Passing nullopt for the nodes makes discovery fetch the list itself. Without a list there is
  // nothing to show, so the error reaches the caller, whereas an unreachable peer is only shown as
  // offline or left out.
  EXPECT_THROW(test::runAwaitable(ctx, findDesktopPeers({}, std::nullopt, settings, {}, o)), TSAccess::AccessError);
}
