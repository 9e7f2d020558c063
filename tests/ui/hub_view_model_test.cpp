/*
 * Drives a real HubViewModel over the fake host in virtual time. A test sets host fields, calls
 * the model, moves time with advance() and compares state(), the snapshots sent to onChange and
 * the calls the host recorded. Fields set before make() are the model's starting point; later ones
 * are picked up by refresh() or by the reload that ends an operation. Delays are checked just
 * before and just after their end, so the amounts passed to advance() add up across a test.
 */
#include <gtest/gtest.h>

#include "fake_hub_host.h"
#include "ui/hub_view_model.h"

using namespace mk;
using namespace std::chrono_literals;
using test::peer;

namespace {

struct HubModelTest : ::testing::Test, test::VirtualHub {
  test::TempDir dir;
  // One entry for each call of onChange, so its size says how often the model notified.
  std::vector<HubState> snapshots;
  // Lists given to onPeersUpdated, a separate channel from the snapshots.
  std::vector<std::vector<DesktopPeer>> peerUpdates;
  int syncs = 0;
  std::vector<std::string> openedPeers;

  // onChange is set after create(), so whatever happens during construction isn't in snapshots.
  // Models made in one test share a defaults file: what one writes, the next one reads.
  std::shared_ptr<HubViewModel> make() {
    HubCallbacks cb;
    cb.onSyncTailnet = [this]() -> asio::awaitable<void> {
      ++syncs;
      co_return;
    };
    cb.onOpenPeer = [this](DesktopPeer p) -> asio::awaitable<void> {
      openedPeers.push_back(p.id);
      co_return;
    };
    cb.onPeersUpdated = [this](const std::vector<DesktopPeer>& list) { peerUpdates.push_back(list); };
    cb.readRecent = [] { return std::map<std::string, std::string>(); };
    auto model = HubViewModel::create(host, cb, sys::UserDefaults(dir / "defaults.json"));
    model->onChange = [this](const HubState& s) { snapshots.push_back(s); };
    return model;
  }
};

TEST_F(HubModelTest, AReloadDeliversOneSnapshotOrNone) {
  auto model = make();
  model->refresh();
  EXPECT_TRUE(snapshots.empty()) << "nothing changed";

  // Five fields change before a single refresh, which must yield one snapshot holding them all and
  // not one for each field.
  host->name = "Other";
  host->url.reset();
  host->netError = "Connect Tailscale to continue.";
  host->perms = {false, true};
  host->sessions = 2;
  model->refresh();
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_EQ(snapshots[0].deviceName, "Other");
  EXPECT_EQ(snapshots[0].connections, 2);
  EXPECT_FALSE(snapshots[0].screenRecording);
  EXPECT_EQ(snapshots[0], model->state());
}

TEST_F(HubModelTest, ChangesWithoutAListenerAreDropped) {
  auto model = make();
  model->onChange = nullptr;
  host->name = "Other";
  // This refresh takes the new name into the state without telling anyone, so the next one finds
  // no difference. A listener attached late has to read state() itself.
  model->refresh();
  model->onChange = [this](const HubState& s) { snapshots.push_back(s); };
  model->refresh();
  EXPECT_TRUE(snapshots.empty());
}

TEST_F(HubModelTest, ViewerCountRisingFromZeroChecksForUpdatesOnce) {
  auto model = make();
  // Read after make(), so a check done during construction doesn't count.
  int before = host->staleChecks;
  host->sessions = 2;
  // The first refresh sees the count go from 0 to 2 and checks; the second sees 2 and 2 and
  // doesn't.
  model->refresh();
  model->refresh();
  EXPECT_EQ(host->staleChecks, before + 1);
}

TEST_F(HubModelTest, SelectedInterfaceFollowsTheList) {
  host->interfaces = {{"eth0", "10.0.0.2", "Ethernet · 10.0.0.2"}, {"wlan0", "10.0.1.2", "Wi-Fi · 10.0.1.2"}};
  auto model = make();
  // With nothing chosen yet, the first interface is taken.
  EXPECT_EQ(model->state().selectedDirectAddress, "10.0.0.2");
  model->setSelectedDirectAddress("10.0.1.2");
  model->refresh();
  EXPECT_EQ(model->state().selectedDirectAddress, "10.0.1.2");
  // Removes the chosen interface, so the selection must return to the first instead of keeping an
  // address that is gone.
  host->interfaces.erase(host->interfaces.begin() + 1);
  model->refresh();
  EXPECT_EQ(model->state().selectedDirectAddress, "10.0.0.2");
  host->interfaces.clear();
  model->refresh();
  EXPECT_EQ(model->state().selectedDirectAddress, "");
}

TEST_F(HubModelTest, ShareTabComesFromTheDefaultsAndIsWrittenBack) {
  // Opened on the same file that make() uses, so the test can plant a value and see what the model
  // wrote.
  sys::UserDefaults defaults(dir / "defaults.json");
  // Only the exact text "direct" selects that tab; "Direct" falls back to Tailscale.
  for (auto [stored, expected] : std::vector<std::pair<std::string, ShareTab>>{
           {"direct", ShareTab::direct}, {"Direct", ShareTab::tailscale}, {"tailscale", ShareTab::tailscale}}) {
    defaults.setValue("ShareTab", stored);
    // A new model in each round, because the stored tab is read when the model is created.
    EXPECT_EQ(make()->state().shareTab, expected) << stored;
  }
  auto model = make();
  model->setShareTab(ShareTab::direct);
  EXPECT_EQ(defaults.stringValue("ShareTab"), "direct");
  // Drops the snapshot of the real change, so anything found afterwards comes from the repeated
  // call.
  snapshots.clear();
  model->setShareTab(ShareTab::direct);
  EXPECT_TRUE(snapshots.empty()) << "an unchanged tab notifies nothing";
}

TEST_F(HubModelTest, CopiedFlagsClearAfterTheirTimeFromTheLastCopy) {
  auto model = make();
  model->copyRemoteLink();
  EXPECT_EQ(host->board.text(), "https://studio.tail.ts.net:7443");
  EXPECT_TRUE(model->state().copied);
  advance(1s);
  model->copyRemoteLink();
  // Now 2.5 s after the first copy but 1.5 s after the second: a timer left over from the first
  // would have cleared the flag at 1.6 s.
  advance(1500ms);
  EXPECT_TRUE(model->state().copied) << "the second copy restarts the full 1.6 s";
  advance(200ms);
  EXPECT_FALSE(model->state().copied);

  auto a = peer("a", true, "https://a.ts.net:7443");
  auto b = peer("b", true, "https://b.ts.net:7443");
  model->copyPeerURL(a);
  advance(1s);
  model->copyPeerURL(b);
  EXPECT_EQ(host->board.text(), "https://b.ts.net:7443");
  // The timer for a would have ended 1.6 s after its copy, which is 0.6 s after b was copied. It
  // must not clear the flag that now belongs to b, which lasts until its own 1.6 s are over.
  advance(1s);
  EXPECT_EQ(model->state().copiedPeerID, "b");
  advance(600ms);
  EXPECT_EQ(model->state().copiedPeerID, std::nullopt);

  model->copyPeerURL(peer("c", true));
  EXPECT_EQ(model->state().copiedPeerID, std::nullopt) << "a peer without URL copies nothing";
}

TEST_F(HubModelTest, CopyForAIKeepsTheLaterTargetForItsFullTime) {
  host->netError = "tailscale exited with status 1.";
  auto model = make();
  // Each target needs its own error: the Tailscale error set above doesn't make a Direct report
  // available.
  model->copyForAI(AICopyTarget::directNetwork);
  EXPECT_EQ(model->state().aiCopiedTarget, std::nullopt) << "no Direct error: nothing happens";
  EXPECT_EQ(host->board.text(), "");

  model->copyForAI(AICopyTarget::tailscaleSetup);
  EXPECT_NE(host->board.text().find("Tailscale host setup"), std::string::npos);
  EXPECT_NE(host->board.text().find("tailscaleURL=https://studio.tail.ts.net:7443, directEnabled=false, directPort=7444"),
            std::string::npos);
  advance(1s);
  host->discoveryFailure = "listing failed";
  model->startRefreshPeers(true, false);
  // Long enough for the one-second discovery to fail; the next copy needs that error in the state.
  advance(2s);
  ASSERT_EQ(model->state().discoveryError, "listing failed");
  model->copyForAI(AICopyTarget::peerDiscovery);
  // The later target is still there 1.9 s after its copy and gone after 2.1 s, so its time is
  // counted from that copy.
  advance(1900ms);
  EXPECT_EQ(model->state().aiCopiedTarget, AICopyTarget::peerDiscovery);
  advance(200ms);
  EXPECT_EQ(model->state().aiCopiedTarget, std::nullopt);
}

TEST_F(HubModelTest, DirectLinkNeedsTheSwitchATokenAndAnInterface) {
  host->interfaces = {{"eth0", "10.0.0.2", "Ethernet · 10.0.0.2"}};
  // A token but the switch off; the next round has the switch on but no token. Both must leave the
  // clipboard empty.
  host->direct = {false, 8123, "secret"};
  auto model = make();
  model->copyDirectLink();
  EXPECT_EQ(host->board.text(), "");
  host->direct = {true, 8123, ""};
  // The link is built from the model's state, so a change in the host needs a refresh before it
  // can be copied.
  model->refresh();
  model->copyDirectLink();
  EXPECT_EQ(host->board.text(), "");
  host->direct = {true, 8123, "secret"};
  model->refresh();
  model->copyDirectLink();
  EXPECT_EQ(host->board.text(), "http://10.0.0.2:8123/?token=secret");
  EXPECT_TRUE(model->state().directCopied);
  advance(1700ms);
  EXPECT_FALSE(model->state().directCopied);
}

TEST_F(HubModelTest, RapidSwitchingAppliesTheFirstThenOnlyTheLastState) {
  auto model = make();
  std::vector<bool> shown;
  model->onChange = [&](const HubState& s) { shown.push_back(s.directEnabled); };
  model->setDirectEnabled(true);
  // Lets the first change reach the host, where it sleeps for 300 ms, so that the next two calls
  // arrive while it is running.
  poll();
  model->setDirectEnabled(false);
  model->setDirectEnabled(true);
  // Drops the snapshots up to here, among them the "off" that the user chose; from now on each one
  // must show "on".
  shown.clear();
  advance(100ms);
  // The host still says off at this point, 100 ms into the first change, so a plain reload would
  // flip the switch.
  model->refresh();  // the 2-second reload while the change runs keeps the user's choice
  EXPECT_TRUE(model->state().directEnabled);
  advance(1s);
  // Three requests, two calls: the "off" in between was overtaken before it could be sent, and the
  // last wish runs when the first call is done.
  ASSERT_EQ(host->directCalls.size(), 2u);
  EXPECT_EQ(std::get<0>(host->directCalls[0]), true);
  EXPECT_EQ(std::get<0>(host->directCalls[1]), true);
  EXPECT_FALSE(model->directInFlight());
  for (bool on : shown) EXPECT_TRUE(on) << "the switch flickered back";
  EXPECT_TRUE(model->state().directEnabled);
}

TEST_F(HubModelTest, SwitchFailureShowsTheErrorAndTheHostsState) {
  auto model = make();
  host->onUpdateDirect = [](auto, auto, bool) { throw PlatformError("Port 7444 is in use.", 409); };
  bool errorShown = false;
  // Collected with |= because the error is visible only until the closing reload, long before
  // advance() returns.
  model->onChange = [&](const HubState& s) { errorShown |= s.directError == "Port 7444 is in use."; };
  model->setDirectEnabled(true);
  advance(1s);
  EXPECT_TRUE(errorShown);
  // The fake host throws without filling dirError, so the reload finds no error to show.
  EXPECT_EQ(model->state().directError, std::nullopt) << "the closing reload shows what the host recorded";
  EXPECT_FALSE(model->state().directEnabled);
}

TEST_F(HubModelTest, PortChangeReturnsTheRefusalAndRefreshes) {
  auto model = make();
  // The outer optional tells whether the coroutine has finished, the inner one carries the
  // refusal; a finished change without refusal is therefore an engaged optional holding nullopt.
  std::optional<std::optional<std::string>> answer;
  asio::co_spawn(ctx, model->setDirectPort(7443), [&](std::exception_ptr, std::optional<std::string> r) { answer = r; });
  // Nobody calls refresh() here, so the new name can only come from the reload that the change
  // does itself, even though it is refused.
  host->name = "Renamed";
  advance(1s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, std::string(kDirectPortRefusal));
  EXPECT_EQ(model->state().deviceName, "Renamed");

  answer.reset();
  asio::co_spawn(ctx, model->setDirectPort(8080), [&](std::exception_ptr, std::optional<std::string> r) { answer = r; });
  advance(1s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, std::nullopt);
  EXPECT_EQ(model->state().directPort, 8080);
}

TEST_F(HubModelTest, WakeFeedbackAndItsTimers) {
  auto model = make();
  auto sleeper = peer("s", false);
  sleeper.lan = {test::lan("AA:BB:CC:DD:EE:FF")};
  // Neither of these two may reach the host: the first peer is already online, the second has no
  // LAN data.
  model->wake(peer("online", true));
  auto noLan = peer("n", false);
  model->wake(noLan);
  EXPECT_TRUE(host->wakes.empty());

  model->wake(sleeper);
  model->wake(sleeper);
  // Set at once, before time moves, and without a duplicate for the second call.
  EXPECT_EQ(model->state().wakingPeerIDs, std::vector<std::string>{"s"});
  advance(200ms);
  ASSERT_EQ(host->wakes.size(), 1u) << "a second wake while one runs is ignored";
  EXPECT_EQ(host->wakes[0].second, "Studio");
  auto fb = model->state().peerWakeFeedback.at("s");
  EXPECT_EQ(fb, (WakeFeedback{"Wake packet sent via Studio", false, std::nullopt}));
  EXPECT_TRUE(model->state().wakingPeerIDs.empty());
  int discoveriesBefore = host->discoveries;
  // The packet was sent at 100 ms. At 3.9 s the message is 3.8 s old and still shown; 200 ms later
  // it has reached 4 s and is gone.
  advance(3700ms);
  EXPECT_EQ(model->state().peerWakeFeedback.count("s"), 1u);
  advance(200ms);
  EXPECT_EQ(model->state().peerWakeFeedback.count("s"), 0u);
  EXPECT_EQ(host->discoveries, discoveriesBefore + 1) << "a woken Mac may show up online";

  // Two different refusals mean the same to the user and share one short message; other failures
  // read "Wake failed". The original text survives in reason.
  for (auto [failure, text] : std::vector<std::pair<std::string, std::string>>{
           {"Not on 192.168.7.0/24.", "No LAN relay"}, {"no online Marrowkite peer on that LAN", "No LAN relay"},
           {"Socket refused.", "Wake failed"}}) {
    host->wakeFailure = failure;
    model->wake(sleeper);
    advance(200ms);
    auto f = model->state().peerWakeFeedback.at("s");
    EXPECT_EQ(f.message, text);
    EXPECT_TRUE(f.isError);
    EXPECT_EQ(f.reason, failure);
    // The failure came at 100 ms, so the message is now 4.8 s old and still there; at 5.1 s it is
    // gone. Errors stay about a second longer than a success, and each round ends with no feedback
    // left.
    advance(4700ms);
    EXPECT_EQ(model->state().peerWakeFeedback.count("s"), 1u) << failure;
    advance(300ms);
    EXPECT_EQ(model->state().peerWakeFeedback.count("s"), 0u) << failure;
  }
}

TEST_F(HubModelTest, DeviceRefreshRunsOnceAtATime) {
  host->discovered = {peer("a", true), peer("b", false)};
  auto model = make();
  model->startRefreshPeers(false, false);
  poll();
  EXPECT_TRUE(model->state().discovering);
  auto before = model->state();
  // A refresh asked for while one is running is dropped, not queued: even after 2 s there has been
  // one discovery and one sync.
  model->startRefreshPeers(false, false);
  poll();
  EXPECT_EQ(host->discoveries, 1);
  advance(2s);
  EXPECT_FALSE(model->state().discovering);
  EXPECT_EQ(model->state().peers.size(), 2u);
  EXPECT_EQ(syncs, 1);
  ASSERT_EQ(peerUpdates.size(), 1u);
  EXPECT_EQ(peerUpdates[0], host->discovered);
}

TEST_F(HubModelTest, BackgroundRefreshOfADirectOnlyHostDoesNothing) {
  host->url.reset();
  host->direct.enabled = true;
  auto model = make();
  // Taken after make(), as in the viewer test, to leave out checks made during construction.
  int stale = host->staleChecks;
  snapshots.clear();
  // Without Tailscale access and with Direct on, a background refresh has to stop before the
  // update check and the sync, and must not wake the listener.
  model->startRefreshPeers(false, true);
  advance(2s);
  EXPECT_EQ(host->staleChecks, stale);
  EXPECT_EQ(syncs, 0);
  EXPECT_TRUE(snapshots.empty());
}

TEST_F(HubModelTest, WithoutAccessTheListEmptiesAndShowsTheNetworkError) {
  host->discovered = {peer("a", true)};
  auto model = make();
  model->startRefreshPeers(true, false);
  advance(2s);
  // Makes sure that there is a list to lose; otherwise the emptiness checked below would prove
  // nothing.
  ASSERT_EQ(model->state().peers.size(), 1u);
  host->url.reset();
  host->netError = "Connect Tailscale to continue.";
  model->startRefreshPeers(true, false);
  advance(2s);
  EXPECT_TRUE(model->state().peers.empty());
  EXPECT_EQ(model->state().discoveryError, "Connect Tailscale to continue.");
  // Those who follow the peer list must hear of the empty one too, or they would go on offering
  // desktops that can't be reached.
  EXPECT_TRUE(peerUpdates.back().empty());
}

TEST_F(HubModelTest, BackgroundRetryAfterAFailureKeepsTheErrorWithoutSpinner) {
  host->discoveryFailure = "tailscale status failed.";
  auto model = make();
  model->startRefreshPeers(false, false);
  advance(2s);
  ASSERT_EQ(model->state().discoveryError, "tailscale status failed.");
  std::vector<HubState> during;
  // Replaces the listener so that only snapshots of the background retry are collected.
  model->onChange = [&](const HubState& s) { during.push_back(s); };
  model->startRefreshPeers(false, true);
  advance(2s);
  for (auto& s : during) {
    EXPECT_FALSE(s.discovering);
    EXPECT_EQ(s.discoveryError, "tailscale status failed.");
  }
  // The loop above also passes without any snapshot, so this count is what proves that the retry
  // ran.
  EXPECT_EQ(host->discoveries, 2);
}

TEST_F(HubModelTest, PartialResultsFillAnEmptyHubAndNeverShrinkIt) {
  host->partials = {{peer("a", true)}, {peer("a", true), peer("b", true)}, {peer("a", true)}};
  host->discovered = {peer("a", true), peer("b", true), peer("c", false)};
  // Three partial lists and the result share 4 s, so something arrives at 1, 2, 3 and 4 s. The
  // first wait of 1.1 s places each check 100 ms after an arrival.
  host->discoveryDelay = 4s;
  auto model = make();
  model->startRefreshPeers(true, false);
  advance(1100ms);
  EXPECT_EQ(model->state().peers.size(), 1u);
  advance(1s);
  EXPECT_EQ(model->state().peers.size(), 2u);
  advance(1s);
  // The third partial list has one peer where two are shown. Taking it would make a row vanish and
  // come back a second later.
  EXPECT_EQ(model->state().peers.size(), 2u) << "a shorter partial list is ignored";
  advance(1s);
  EXPECT_EQ(model->state().peers.size(), 3u);
}

TEST_F(HubModelTest, AViewingChangeDuringARefreshWins) {
  auto a = peer("a", true, "https://a.ts.net:7443");
  host->discovered = {a};
  auto model = make();
  model->startRefreshPeers(true, false);
  advance(2s);
  ASSERT_FALSE(model->state().peers[0].viewing);

  model->startRefreshPeers(true, false);  // its probes started before the open flow marks the peer
  // The refresh takes 1 s, so the flag is set while it is under way, and its result still carries
  // viewing as false.
  advance(100ms);
  model->setPeerViewing("a", true);
  EXPECT_TRUE(model->state().peers[0].viewing);
  EXPECT_TRUE(peerUpdates.back()[0].viewing);
  advance(2s);
  EXPECT_TRUE(model->state().peers[0].viewing) << "the older device list does not undo the open flow's flag";

  model->startRefreshPeers(true, false);  // a refresh that starts afterwards is believed
  advance(2s);
  // The host's answer hasn't changed; what differs is that this refresh started after the flag was
  // set, so its false is the newer knowledge.
  EXPECT_FALSE(model->state().peers[0].viewing);
}

TEST_F(HubModelTest, RecheckProbesViewedPeersExceptThoseBeingOpened) {
  auto a = peer("a", true, "https://a.ts.net:7443");
  auto b = peer("b", true, "https://b.ts.net:7443");
  auto c = peer("c", false, "https://c.ts.net:7443");
  a.viewing = b.viewing = c.viewing = true;
  host->discovered = {a, b, c};
  auto model = make();
  model->startRefreshPeers(true, false);
  advance(2s);
  // Both online peers answer "not viewing", so any difference between them must come from the
  // connecting set.
  host->probeAnswers = {{*a.url, false}, {*b.url, false}};
  model->setConnectingPeerIDs({"b"});
  model->recheckViewingPeers();
  advance(1s);
  // b is asked all the same, only its answer isn't applied. c is offline and not asked, which is
  // why its flag stays.
  EXPECT_EQ(host->probed, (std::vector<std::string>{*a.url, *b.url}));
  auto peers = model->state().peers;
  EXPECT_FALSE(peers[0].viewing);
  EXPECT_TRUE(peers[1].viewing) << "a desktop being opened is left to the open flow";
  EXPECT_TRUE(peers[2].viewing);
}

TEST_F(HubModelTest, ConnectHandsThePeerToTheOpenFlowUnlessItIsOpening) {
  auto model = make();
  // a is already being opened, so connecting to it again must not start a second open flow.
  model->setConnectingPeerIDs({"a"});
  model->connect(peer("a", true));
  model->connect(peer("b", true));
  advance(100ms);
  EXPECT_EQ(openedPeers, std::vector<std::string>{"b"});
}

TEST_F(HubModelTest, ReleasingTheModelStopsItsTimers) {
  auto model = make();
  // Starts the 1.6 s timer that is still running when the model goes.
  model->copyRemoteLink();
  std::weak_ptr<HubViewModel> weak = model;
  model.reset();
  // Proves that neither the running timer nor the callbacks hold a strong reference to the model.
  EXPECT_TRUE(weak.expired());
  advance(3s);  // the cancelled timer must not touch the freed model (ASan)
  // A sleep left with the clock would mean that a timer outlived its model.
  EXPECT_EQ(clock.sleeperCount(), 0u);
}

TEST_F(HubModelTest, LoginItemAndLockScreenEndWithAReload) {
  auto model = make();
  model->setLaunchAtLogin(true);
  advance(100ms);
  EXPECT_TRUE(model->state().launchAtLogin);

  // The fake host refuses by default, so the success case has to clear the refusal first.
  host->daemonRefusal = std::nullopt;
  model->setRemoteUnlock(true);
  advance(100ms);
  EXPECT_TRUE(model->state().lockScreenAccess);
  EXPECT_TRUE(host->alertWindows.shown.empty());
}

TEST_F(HubModelTest, ARefusedRemoteUnlockShowsTheSystemsMessageAndTheBoxAsItWas) {
  struct Case {
    bool before;
    // The requested state is the opposite of the present one in both rows, so a box that merely
    // kept the user's click would be noticed.
    bool asked;
  } cases[] = {{false, true}, {true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked ? "switching on" : "switching off");
    // The host is shared by both rounds, so the alert of the first must not be counted in the
    // second.
    host->alertWindows.shown.clear();
    // Set before make(), so the model starts out from this state.
    host->daemonEnabled = c.before;
    host->daemonRefusal = "Could not write /etc/systemd/system/marrowkite-input.service: Permission denied";
    auto model = make();
    model->setRemoteUnlock(c.asked);
    advance(100ms);
    EXPECT_EQ(model->state().lockScreenAccess, c.before) << "the box shows the service's real state";
    // Stops here if there is no alert, because the next line takes the first one.
    ASSERT_EQ(host->alertWindows.shown.size(), 1u);
    const AlertContent& alert = host->alertWindows.shown[0];
    EXPECT_EQ(alert.style, AlertContent::Style::warning);
    EXPECT_EQ(alert.messageText, "Remote unlock could not be changed");
    EXPECT_EQ(alert.informativeText, *host->daemonRefusal);
    // It ends like any failure alert, so the next refusal is shown again.
    while (!NonModalAlert::liveAlerts().empty()) NonModalAlert::liveAlerts().front()->buttonClicked(0);
  }
}

}  // namespace
