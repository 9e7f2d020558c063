/*
 * Checks the JSON documents built for status, device and control-state requests against a
 * controller whose settings file, sessions and LAN list are filled in by hand. A request is
 * reduced to an origin of two flags and an optional client address, and the tests compare what one
 * host tells different origins. The peer cache is written before the controller is made; later
 * steps change the shared fake media, LAN list or Tailscale access and then ask for a new
 * document.
 */
#include "hostctl_fixture.h"
#include "host/status_documents.h"

using namespace mk;
using namespace mk::test;
using nlohmann::json;

namespace {
struct StatusTest : ControllerFixture {
  void SetUp() override {
    writeFile(settingsPath(), R"({"wolPeers": {
      "n2": {"name": "zulu", "mac": "aa:00:00:00:00:02", "lan": [{"mac": "aa:00:00:00:00:02", "ip": "192.168.1.50", "broadcast": "192.168.1.255", "subnet": "192.168.1.0/24"}]},
      "n1": {"name": "Alpha", "mac": "aa:00:00:00:00:01", "ip": "192.168.1.40", "broadcast": "192.168.1.255"},
      "n3": {"name": "Far", "mac": "aa:00:00:00:00:03", "ip": "10.9.9.9", "broadcast": "10.9.9.255"},
      "bad": 5}})");
    makeHost();
  }
  json status(RequestOrigin o) { return run(statusDocument(*host, o)); }
};
}  // namespace

TEST_F(StatusTest, MembersAndTypesByOrigin) {
  struct Case {
    const char* what;
    RequestOrigin origin;
    // The last row separates wakeable from secrets: a client that is neither local nor Direct gets
    // the peer list but not the Direct token.
    bool sameDevice, localSettings, wakeable, secrets;
  } cases[] = {
      {"local", {true, false, std::nullopt}, true, true, true, true},
      {"direct", {false, true, "192.168.1.9"}, false, false, false, false},
      {"tailnet without access", {false, false, "100.64.0.9"}, false, false, true, false},
  };
  // Direct is switched on before the loop so that all three origins are answered from one state,
  // and a present or absent token depends on the origin alone.
  run(host->updateDirect(true, 9000, false));
  for (const auto& c : cases) {
    json s = status(c.origin);
    EXPECT_TRUE(s["name"].is_string()) << c.what;
    EXPECT_EQ(s["platform"], "linux");
    EXPECT_TRUE(s["url"].is_null()) << "no Tailscale access";
    EXPECT_EQ(s["sameDevice"], c.sameDevice) << c.what;
    EXPECT_TRUE(s["networkError"].is_null());
    EXPECT_TRUE(s["displayError"].is_null());
    EXPECT_EQ(s["screenRecording"], true) << "the probe's screen answer";
    EXPECT_EQ(s["accessibility"], false) << "the probe's control answer";
    EXPECT_EQ(s["launchAtLogin"], false);
    EXPECT_EQ(s["connections"], 0);
    EXPECT_EQ(s["sessions"], json::array());
    EXPECT_TRUE(s["displays"].is_array());
    EXPECT_TRUE(s["codecs"].is_array());
    EXPECT_EQ(s["localSettings"], c.localSettings) << c.what;
    EXPECT_EQ(s["update"]["state"], "idle");
    EXPECT_EQ(s["direct"].contains("token"), c.secrets) << c.what;
    EXPECT_EQ(s["lan"], (json{{{"mac", "02:00:00:00:00:01"}, {"ip", "192.168.1.20"}, {"broadcast", "192.168.1.255"},
                               {"subnet", "192.168.1.0/24"}}}));
    EXPECT_EQ(s.contains("wakeablePeers"), c.wakeable) << c.what;
    // This asks contains, because operator[] on a non-const json would add the missing member as
    // null.
    EXPECT_FALSE(s.contains("lastSessionError"));
  }
}

TEST_F(StatusTest, WakeablePeersSortedByNameAndOnlyOnSharedLan) {
  json s = status({true, false, std::nullopt});
  // Two of the four cached entries remain. The size is asserted so that a shorter list ends the
  // test before it is indexed.
  ASSERT_EQ(s["wakeablePeers"].size(), 2u);
  EXPECT_EQ(s["wakeablePeers"][0]["name"], "Alpha");
  EXPECT_EQ(s["wakeablePeers"][1]["name"], "zulu");

  TSAccess access;
  access.url = "https://mac.tail.ts.net:7443";
  access.addresses = {"100.64.0.1"};
  TSAccess::Node n2;
  // The node is given no name, so its id is what ties it to the cached peer n2.
  n2.id = "n2";
  n2.online = true;
  access.peerNodes = {n2};
  host->accessObtained(access);
  s = status({false, false, "100.64.0.1"});
  EXPECT_EQ(s["url"], "https://mac.tail.ts.net:7443");
  EXPECT_EQ(s["sameDevice"], true) << "the client is one of this host's own Tailscale addresses";
  ASSERT_EQ(s["wakeablePeers"].size(), 1u) << "an online peer is awake";
  EXPECT_EQ(s["wakeablePeers"][0]["id"], "n1");

  localLAN.clear();
  EXPECT_FALSE(status({true, false, std::nullopt}).contains("wakeablePeers")) << "no LAN, nothing to wake";
}

TEST_F(StatusTest, SessionsAndLastError) {
  media->sessions = {{"a", false, {}}};
  media->lastError = "No usable video encoder.";
  json s = status({true, false, std::nullopt});
  EXPECT_EQ(s["connections"], 1);
  EXPECT_EQ(s["sessions"].size(), 1u);
  EXPECT_EQ(s["lastSessionError"], "No usable video encoder.");
}

TEST_F(StatusTest, DeviceAndControlState) {
  media->sessions = {{"a", false, {"100.64.0.7"}}, {"b", false, {"100.64.0.7"}}, {"c", true, {"100.64.0.7"}},
                     {"d", false, {"100.64.0.8"}}};
  json d = deviceDocument(*host, {false, false, "100.64.0.7"});
  EXPECT_EQ(d["service"], "marrowkite");
  EXPECT_EQ(d["deviceType"], "desktop");
  EXPECT_EQ(d["viewing"], true);
  EXPECT_TRUE(d["lan"].is_array());
  EXPECT_FALSE(deviceDocument(*host, {false, true, "100.64.0.7"}).contains("lan"));

  EXPECT_EQ(controlStateDocument(*host, {true, false, std::nullopt}), (json{{"viewing", false}}));
  EXPECT_EQ(switchDirectionDocument(*host, {true, false, std::nullopt}), (json{{"viewing", false}}));
  EXPECT_EQ(media->sessions.size(), 4u) << "a local request closes nothing";
  EXPECT_EQ(switchDirectionDocument(*host, {false, false, "100.64.0.7"}), (json{{"viewing", false}}));
  EXPECT_EQ(media->sent, (std::vector<std::string>{"a:direction-switched", "b:direction-switched"}));
  ASSERT_EQ(media->sessions.size(), 2u);
  // c still has this address, yet the answer is false because flagged sessions do not count.
  EXPECT_EQ(controlStateDocument(*host, {false, false, "100.64.0.7"}), (json{{"viewing", false}}));
}
