/*
 * Puts the hub host made by makeHubHost over a controller from the fixture and checks that state
 * and changes pass through it. Changes made on the controller must show through the same hub
 * object, with no rebuild. The last test needs no controller: it feeds canned replies to
 * probePeerViewing through a replaced transport.
 */
#include <gtest/gtest.h>

#include "../hostctl/hostctl_fixture.h"
#include "ui/hub_host.h"

using namespace mk;

namespace {

struct HubHostAdapterTest : test::ControllerFixture {
  // Log and state at once: the last entry is what the daemon is taken to be, and an empty log
  // reads as off.
  std::vector<bool> daemonChanges;
  // Its callbacks write to daemonChanges through this, so it is declared after that vector and
  // destroyed before it.
  std::unique_ptr<HubHost> hub;
  HubHostAdapterTest() {
    makeHost();
    HubHostOptions o;
    o.updater = &updater;
    o.daemonEnabled = [this] { return !daemonChanges.empty() && daemonChanges.back(); };
    o.setDaemonEnabled = [this](bool on) { daemonChanges.push_back(on); };
    hub = makeHubHost(host, o);
  }
};

TEST_F(HubHostAdapterTest, ReadsTheControllersState) {
  EXPECT_FALSE(hub->hasTailscaleAccess());
  EXPECT_EQ(hub->remoteURL(), std::nullopt);
  EXPECT_EQ(hub->peerNodes(), std::nullopt);
  auto perms = hub->permissions();
  EXPECT_TRUE(perms.screen);
  EXPECT_FALSE(perms.control);
  EXPECT_EQ(hub->directInterfaces(), directInterfaceList);
  EXPECT_EQ(hub->directConfig(), host->directConfig());
  EXPECT_FALSE(hub->deviceName().empty());

  TSAccess access;
  access.url = "https://studio.tail.ts.net:7443";
  TSAccess::Node viewer;
  viewer.id = "n1";
  viewer.addresses = {"100.64.0.5"};
  access.peerNodes = {viewer};
  host->accessObtained(access);
  media->sessions.push_back({"s1", false, {"100.64.0.5"}});
  EXPECT_EQ(hub->remoteURL(), access.url);
  EXPECT_EQ(hub->connections(), 1u);
  EXPECT_TRUE(hub->isViewedBy("n1"));
  EXPECT_FALSE(hub->isViewedBy("n2"));
  host->accessLost("Connect Tailscale to continue.");
  EXPECT_EQ(hub->networkError(), "Connect Tailscale to continue.");
  // Losing access must end the match by itself; the test doesn't remove the session.
  EXPECT_FALSE(hub->isViewedBy("n1"));
}

TEST_F(HubHostAdapterTest, LoginItemAndLockScreenAccessChange) {
  EXPECT_FALSE(hub->launchAtLogin());
  test::runAwaitable(ctx, hub->setLaunchAtLogin(true));
  EXPECT_TRUE(hub->launchAtLogin());
  // The switch has to leave an autostart file on disk, here below the test's own directory, and
  // not just a flag in memory.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "config" / "autostart" / "marrowkite.desktop"));
  test::runAwaitable(ctx, hub->setLaunchAtLogin(false));
  EXPECT_FALSE(hub->launchAtLogin());

  test::runAwaitable(ctx, hub->setLockScreenAccess(true));
  EXPECT_TRUE(hub->lockScreenAccess());
  // Comparing the whole log also proves that the daemon was asked just once.
  EXPECT_EQ(daemonChanges, std::vector<bool>{true});
}

TEST_F(HubHostAdapterTest, DirectChangesReachTheController) {
  auto config = test::runAwaitable(ctx, hub->updateDirect(true, uint16_t(8123), false));
  EXPECT_TRUE(config.enabled);
  EXPECT_EQ(hub->directConfig().port, 8123);
  // The refusal must leave the awaitable as an exception. 8123 was accepted above; 7443 isn't
  // allowed.
  EXPECT_THROW(test::runAwaitable(ctx, hub->updateDirect(std::nullopt, uint16_t(7443), false)), std::exception);
}

TEST(ProbePeerViewing, OnlyAHostOfThisProgramCounts) {
  struct Case {
    std::optional<PeerReply> reply;
    std::optional<bool> viewing;
  };
  // nullopt means that no host of this program answered, false that one did but isn't viewing. The
  // service name and status 200 decide the first, and only a JSON true gives true: the string
  // "yes" or a missing field gives false.
  std::vector<Case> cases = {
      {PeerReply{200, R"({"service":"marrowkite","viewing":true})"}, true},
      {PeerReply{200, R"({"service":"marrowkite","viewing":"yes"})"}, false},
      {PeerReply{200, R"({"service":"marrowkite"})"}, false},
      {PeerReply{200, R"({"service":"other","viewing":true})"}, std::nullopt},
      {PeerReply{200, R"([1])"}, std::nullopt},
      {PeerReply{404, R"({"service":"marrowkite","viewing":true})"}, std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (auto& c : cases) {
    asio::io_context ctx;
    std::string asked;
    PeerClient client;
    // The coroutine refers to asked and c, which is fine because runAwaitable returns only with
    // the finished result, inside the same round.
    client.transport = [&](PeerRequest r, PeerRequestOptions) -> asio::awaitable<std::optional<PeerReply>> {
      asked = r.url;
      co_return c.reply;
    };
    auto got = test::runAwaitable(ctx, probePeerViewing("https://office.tail.ts.net:7443", client));
    EXPECT_EQ(asked, "https://office.tail.ts.net:7443/api/device");
    EXPECT_EQ(got, c.viewing) << (c.reply ? c.reply->body : "no reply");
  }
}

}  // namespace
