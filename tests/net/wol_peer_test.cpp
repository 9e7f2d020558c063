#include <gtest/gtest.h>

#include "net/wol_peer.h"

using namespace mk;
using nlohmann::json;

TEST(WakePeers, Timestamps) {
  struct Case {
    const char* text;
    std::optional<int64_t> secs;
  } cases[] = {
      {"2024-05-01T10:20:30Z", 1714558830},
      {"2024-05-01 10:20:30.123+02:00", 1714558830 - 7200},
      {"2024-05-01t10:20:30.5z", 1714558830},
      {"2024-05-01T10:20:30.Z", 1714558830},
      {"2024-05-01T10:20:30-01:30", 1714558830 + 5400},
      {"2024-02-31T00:00:00Z", 1709337600},  // normalised into March
      {"2024-05-01T10:20:30", std::nullopt},
      {"2024-05-01T10:20:30.123", std::nullopt},
      {"1999-12-31T23:59:59Z", std::nullopt},
      {"2024-13-01T10:20:30Z", std::nullopt},
      {"2024-05-01T24:20:30Z", std::nullopt},
      {"2024-05-01T10:20:30Zx", std::nullopt},
      {"2024-05-01T10:20:30+0200", std::nullopt},
      {"2024-05-01X10:20:30Z", std::nullopt},
      {"2024-0a-01T10:20:30Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parseISO8601Timestamp(std::string_view(c.text));
    ASSERT_EQ(r.has_value(), c.secs.has_value()) << c.text;
    if (r) {
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(r->time_since_epoch()).count(), *c.secs) << c.text;
    }
  }
  EXPECT_FALSE(parseISO8601Timestamp(std::nullopt));
}

TEST(WakePeers, CachedRecordReader) {
  json full = {{"name", "Studio"},
               {"mac", "aa:bb:cc:dd:ee:01"},
               {"deviceType", "desktop"},
               {"lan", json::array({{{"mac", "aa:bb:cc:dd:ee:02"}, {"ip", "192.168.1.5"}, {"broadcast", "192.168.1.255"}},
                                    {{"mac", "bad"}}})},
               {"updatedAt", 12.5}};
  auto p = CachedPeerWOL::fromDictionary("n1", full);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->key, "n1");
  EXPECT_EQ(p->mac, "AA:BB:CC:DD:EE:01");
  ASSERT_EQ(p->lan.size(), 1u);
  EXPECT_EQ(p->lan[0].mac, "AA:BB:CC:DD:EE:02");
  EXPECT_EQ(p->updatedAt, 12.5);
  // Round trip through the stored form.
  EXPECT_EQ(CachedPeerWOL::fromDictionary("n1", p->dictionary()), p);

  // Without "lan", the top-level address fields make the single entry.
  auto top = CachedPeerWOL::fromDictionary(
      "n2", {{"name", "Air"}, {"mac", "aa:bb:cc:dd:ee:03"}, {"ip", "10.0.0.4"}, {"broadcast", "10.0.0.255"}});
  ASSERT_TRUE(top);
  ASSERT_EQ(top->lan.size(), 1u);
  EXPECT_EQ(top->lan[0], (LANInterface{"", "AA:BB:CC:DD:EE:03", "10.0.0.4", "10.0.0.255", ""}));

  EXPECT_FALSE(CachedPeerWOL::fromDictionary("x", {{"name", ""}, {"mac", "aa:bb:cc:dd:ee:03"}}));
  EXPECT_FALSE(CachedPeerWOL::fromDictionary("x", {{"name", "A"}, {"mac", "00:00:00:00:00:00"}}));
  EXPECT_FALSE(CachedPeerWOL::fromDictionary("x", {{"name", "A"}}));
  EXPECT_FALSE(CachedPeerWOL::fromDictionary("x", json::array()));
}

TEST(WakePeers, WakeableDocument) {
  std::vector<LANInterface> local = {{"en0", "02:00:00:00:00:01", "192.168.1.20", "192.168.1.255", "192.168.1.0/24"}};
  CachedPeerWOL peer;
  peer.key = "n1";
  peer.name = "Studio";
  peer.deviceType = "desktop";
  peer.lan = {{"", "AA:00:00:00:00:01", "10.9.0.4", "10.9.0.255", "10.9.0.0/24"},
              {"", "AA:00:00:00:00:02", "192.168.1.77", "192.168.1.255", ""},
              {"", "AA:00:00:00:00:03", "192.168.1.78", "192.168.1.255", "192.168.1.0/24"}};

  TSAccess::Node offline;
  offline.id = "n1";
  offline.lastSeen = "2024-05-01T10:20:30Z";
  TSAccess::Node online = offline;
  online.online = true;
  TSAccess::Node oldNode = offline;
  oldNode.lastSeen = "1999-05-01T10:20:30Z";

  struct Case {
    const char* what;
    std::vector<TSAccess::Node> nodes;
    std::optional<json> want;
  } cases[] = {
      {"no node: first matching entry decides, no lastSeen", {},
       json{{"id", "n1"}, {"name", "Studio"}, {"mac", "AA:00:00:00:00:02"}, {"broadcast", "192.168.1.255"},
            {"subnet", ""}, {"deviceType", "desktop"}}},
      {"offline node adds lastSeen", {offline},
       json{{"id", "n1"}, {"name", "Studio"}, {"mac", "AA:00:00:00:00:02"}, {"broadcast", "192.168.1.255"},
            {"subnet", ""}, {"deviceType", "desktop"}, {"lastSeen", "2024-05-01T10:20:30Z"}}},
      {"a last-seen before 2000 is left out", {oldNode},
       json{{"id", "n1"}, {"name", "Studio"}, {"mac", "AA:00:00:00:00:02"}, {"broadcast", "192.168.1.255"},
            {"subnet", ""}, {"deviceType", "desktop"}}},
      {"online peer", {online}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(wakeablePeerDocument(peer, indexNodesByID(c.nodes), local), c.want) << c.what;

  EXPECT_FALSE(wakeablePeerDocument(peer, {}, {}));
  CachedPeerWOL far = peer;
  far.lan = {{"", "AA:00:00:00:00:01", "10.9.0.4", "10.9.0.255", "10.9.0.0/24"}};
  EXPECT_FALSE(wakeablePeerDocument(far, {}, local));
}
