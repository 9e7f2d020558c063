/*
 * Checks the functions that turn a HubState into the values the hub window shows. A typical test
 * takes the healthy state from ready(), changes a few fields and compares the returned view, so no
 * window, timer or coroutine is involved and the time is passed in. HubRenderTracker is the
 * exception: it remembers what it saw before, so in its test the order of the calls is part of
 * what is checked.
 */
#include <gtest/gtest.h>

#include "fake_hub_host.h"
#include "net/ts_access.h"
#include "ui/hub_presenter.h"

using namespace mk;
using namespace std::chrono_literals;
using test::peer;

namespace {

struct HubPresenterTest : ::testing::Test {
  // Texts such as "Offline" are compared literally, so the language is pinned for each test and
  // released afterwards, as the setting is shared.
  HubPresenterTest() { AppLanguage::shared().overrideCode = "en"; }
  ~HubPresenterTest() override { AppLanguage::shared().overrideCode.reset(); }
  // A fixed moment keeps relative times independent of the real clock.
  std::chrono::system_clock::time_point now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));

  // A healthy hub with a Tailscale link and both permissions, so a problem seen in a test is one
  // the test has put there.
  static HubState ready() {
    HubState s;
    s.languageCode = "en";
    s.deviceName = "Studio";
    s.remoteURL = "https://studio.tail.ts.net:7443";
    s.screenRecording = s.accessibility = true;
    s.appVersion = "1.4.0";
    return s;
  }
};

TEST_F(HubPresenterTest, StatusPillByRoutesPermissionsAndSessions) {
  struct Case {
    bool tailscale, direct, screen, control;
    int sessions;
    std::string text;
    HubColor dot;
  };
  // The rows fix the precedence: no route beats a missing permission, which beats the session
  // count. Three sessions without a route still read "Offline", and so does a missing permission
  // without a route. Either route is enough, as the last row shows with Direct alone.
  std::vector<Case> cases = {
      {false, false, true, true, 3, "Offline", HubColor::systemOrange},
      {true, false, true, false, 0, "Setup needed", HubColor::systemOrange},
      {false, false, true, false, 0, "Offline", HubColor::systemOrange},
      {true, false, true, true, 3, "3 connected", HubColor::systemGreen},
      {false, true, true, true, 0, "Ready", HubColor::systemGreen},
  };
  for (auto& c : cases) {
    HubState s = ready();
    // The state has no flag for the Tailscale route; having a URL is the route.
    if (!c.tailscale) s.remoteURL.reset();
    s.directEnabled = c.direct;
    s.screenRecording = c.screen;
    s.accessibility = c.control;
    s.connections = c.sessions;
    auto pill = presentStatusPill(s);
    EXPECT_EQ(pill.text, c.text);
    EXPECT_EQ(pill.dot, c.dot) << c.text;
  }
}

TEST_F(HubPresenterTest, MissingPermissionsHideTabsAndCards) {
  HubState s = ready();
  // One missing permission is enough to put the banner in place of the tabs and the share card.
  s.accessibility = false;
  auto v = presentHub(s, "desktop", now);
  EXPECT_FALSE(v.tabsShown);
  EXPECT_FALSE(v.shareCardShown);
  EXPECT_TRUE(v.bannerShown);
  EXPECT_TRUE(v.banner.screen.granted);
  // A granted permission keeps its row but loses its button; a checkmark and a quieter title
  // colour mark it as done.
  EXPECT_FALSE(v.banner.screen.grantButton.shown);
  EXPECT_EQ(v.banner.screen.symbol, "checkmark");
  EXPECT_EQ(v.banner.screen.titleColor, HubColor::secondaryLabel);
  EXPECT_EQ(v.banner.accessibility.grantButton.variant, ButtonVariant::primary);

  // Accessibility stays as it was, yet its button drops to secondary: with both missing, screen
  // recording takes the prominent one.
  s.screenRecording = false;
  v = presentHub(s, "desktop", now);
  EXPECT_EQ(v.banner.screen.grantButton.variant, ButtonVariant::primary);
  EXPECT_EQ(v.banner.accessibility.grantButton.variant, ButtonVariant::secondary) << "one prominent button at a time";
  EXPECT_EQ(v.banner.accessibility.kind, "control");
}

TEST_F(HubPresenterTest, TheTabPicksTheOneCardThatIsFilled) {
  HubState s = ready();
  auto v = presentHub(s, "desktop", now);
  EXPECT_TRUE(v.tailscaleCardShown);
  EXPECT_FALSE(v.directCardShown);
  EXPECT_TRUE(v.tailscaleTab.selected);
  EXPECT_TRUE(v.tailscaleTab.routeReady);
  EXPECT_EQ(v.directTab.title, "LAN / VPN");
  EXPECT_EQ(v.tailscaleCard.deviceSymbol, "desktopcomputer");
  // The code holds the plain link, the same text that the copy button is for.
  EXPECT_EQ(v.tailscaleCard.qrText, s.remoteURL);
  s.shareTab = ShareTab::direct;
  v = presentHub(s, "laptop", now);
  EXPECT_TRUE(v.directCardShown);
  // The card of the other tab comes back default built, not filled and hidden, so its fields mean
  // nothing unless tailscaleCardShown is set.
  EXPECT_EQ(v.tailscaleCard, TailscaleCardView{}) << "the hidden card is not updated";
}

TEST_F(HubPresenterTest, TailscaleCardByError) {
  // The URL stays set through the first four cases, which shows that an error takes precedence
  // over a working link in the subtitle.
  HubState s = ready();
  // An error with a known remedy gets its own short text, and this one a button to the admin
  // console as well.
  s.networkError = "Enable HTTPS at https://login.tailscale.com/admin/dns first.";
  auto c = presentTailscaleCard(s, "laptop");
  EXPECT_EQ(c.subtitle, "Enable HTTPS Certificates in Tailscale Admin");
  EXPECT_TRUE(c.consoleButton.shown);
  EXPECT_EQ(c.consoleButton.leadingSymbol, "arrow.up.right");
  EXPECT_FALSE(c.aiCopyButton.shown);

  // A message already meant for the user is shown as it is, in the warning colour, with neither
  // button.
  s.networkError = "Connect Tailscale to continue.";
  c = presentTailscaleCard(s, "laptop");
  EXPECT_EQ(c.subtitle, "Connect Tailscale to continue.");
  EXPECT_EQ(c.subtitleColor, HubColor::systemOrange);
  EXPECT_FALSE(c.consoleButton.shown);
  EXPECT_FALSE(c.aiCopyButton.shown);

  // Tailscale refused the user: the card says the command that mends it instead of an unexpected issue.
  s.networkError = TSAccess::kOperatorNeeded;
  c = presentTailscaleCard(s, "laptop");
  EXPECT_NE(c.subtitle.find("sudo tailscale set --operator=$USER"), std::string::npos) << c.subtitle;
  EXPECT_FALSE(c.aiCopyButton.shown);

  // An error that isn't recognised gets a general sentence, and the raw text is left to the AI
  // copy button. That button appears only in this case of the test.
  s.networkError = "tailscale exited with status 1.";
  // The copied target is shared by several buttons; this value turns the one on this card to its
  // success look.
  s.aiCopiedTarget = AICopyTarget::tailscaleSetup;
  c = presentTailscaleCard(s, "laptop");
  EXPECT_EQ(c.subtitle, "Tailscale connection hit an unexpected issue.");
  EXPECT_TRUE(c.aiCopyButton.shown);
  EXPECT_EQ(c.aiCopyButton.variant, ButtonVariant::success);

  // Neither error nor link means still connecting, not failed, and there is nothing to copy or
  // encode.
  s.networkError.reset();
  s.remoteURL.reset();
  c = presentTailscaleCard(s, "laptop");
  EXPECT_EQ(c.subtitle, "Connecting to Tailscale…");
  EXPECT_FALSE(c.copyButton.shown);
  EXPECT_EQ(c.qrText, std::nullopt);
}

TEST_F(HubPresenterTest, DirectCardLinkInterfacesAndPort) {
  HubState s = ready();
  s.directEnabled = true;
  s.directPort = 7444;
  s.directInterfaces = {{"eth0", "10.0.0.2", "Ethernet · 10.0.0.2"}, {"wlan0", "10.0.1.2", "Wi-Fi · 10.0.1.2"}};
  // On neither interface, as after a network change, so the card must choose for itself.
  s.selectedDirectAddress = "10.9.9.9";
  auto c = presentDirectCard(s);
  EXPECT_EQ(c.portText, ":7444");
  EXPECT_EQ(c.portAccessibilityLabel, AppLanguage::shared().text("direct.portTitle") + " :7444");
  EXPECT_EQ(c.interfaceLabel, "Ethernet · 10.0.0.2") << "an address no longer offered falls back to the first";
  EXPECT_TRUE(c.chevronShown);
  // The switch is on and there is an address, but the link carries the token, so without one both
  // the button and the code stay off.
  EXPECT_FALSE(c.copyButton.enabled) << "no token, no link";
  EXPECT_EQ(c.qrText, std::nullopt);

  s.directToken = "abc";
  s.selectedDirectAddress = "10.0.1.2";
  c = presentDirectCard(s);
  EXPECT_EQ(c.qrText, "http://10.0.1.2:7444/?token=abc");
  EXPECT_TRUE(c.copyButton.enabled);
  // Stops the test here if the size is wrong, since the next lines index into the menu.
  ASSERT_EQ(c.interfaceMenu.size(), 2u);
  EXPECT_TRUE(c.interfaceMenu[1].checked);
  EXPECT_FALSE(c.interfaceMenu[0].checked);

  // Leaves eth0 alone while the selection still names the other address. With one interface there
  // is nothing to choose, so the chevron goes.
  s.directInterfaces.resize(1);
  c = presentDirectCard(s);
  EXPECT_FALSE(c.chevronShown);
  // Switch and token are still set, but without an address no link can be built.
  s.directInterfaces.clear();
  c = presentDirectCard(s);
  EXPECT_EQ(c.noInterfaceText, "No active IPv4 interface");
  EXPECT_FALSE(c.pickerShown);
  EXPECT_EQ(c.qrText, std::nullopt);

  // Switching off folds the card and also tells the view to close a port editor that may still be
  // open.
  s.directEnabled = false;
  c = presentDirectCard(s);
  EXPECT_FALSE(c.expanded);
  EXPECT_FALSE(c.portPillShown);
  EXPECT_TRUE(c.closePortEditor);
  EXPECT_EQ(c.badgeTone, BadgeTone::muted);

  // The switch is still off here: an error is shown regardless, as a failed start is just when the
  // user needs it.
  s.directError = "Port in use.";
  c = presentDirectCard(s);
  EXPECT_TRUE(c.aiRowShown);
  EXPECT_EQ(c.subtitle, "Direct network couldn’t start on this port.");
}

// Both states reserve the same titles, so the button needs the same room before and after copying.
TEST_F(HubPresenterTest, CopyLinkButtonKeepsBothTitlesReserved) {
  auto off = copyLinkButton(false), on = copyLinkButton(true);
  EXPECT_EQ(off.reserveTitles, on.reserveTitles);
  EXPECT_EQ(off.title, "Copy Link");
  EXPECT_EQ(on.title, "Copied");
  EXPECT_EQ(on.variant, ButtonVariant::success);
  EXPECT_EQ(on.leadingSymbol, "checkmark");
}

TEST_F(HubPresenterTest, PeerRowLines) {
  // A negative latency stands for not measured and leaves latencyMs empty, which differs from a
  // measured 0 ms.
  auto online = [](int latency, std::string route) {
    auto p = peer("p", true, "https://p.ts.net:7443");
    if (latency >= 0) p.latencyMs = latency;
    p.route = route;
    return p;
  };
  auto viewed = online(12, "direct");
  viewed.viewing = true;
  auto r = presentPeerRow(viewed, false, false, false, std::nullopt, false, now);
  EXPECT_EQ(r.line, PeerRowView::Line::direct);
  EXPECT_EQ(r.directText, AppLanguage::shared().text("devices.connected") + " · 12 ms");
  EXPECT_EQ(r.directTextColor, HubColor::successGreen);
  EXPECT_EQ(r.directBars, 3);
  // A peer already being viewed offers to show its window instead of connecting, and with a less
  // prominent button.
  EXPECT_EQ(r.connectButton.title, AppLanguage::shared().text("devices.show"));
  EXPECT_EQ(r.connectButton.variant, ButtonVariant::secondary);

  r = presentPeerRow(online(220, "relay:fra"), false, false, false, std::nullopt, false, now);
  EXPECT_EQ(r.line, PeerRowView::Line::relay);
  EXPECT_EQ(r.relayText, "220 ms · DERP (fra)");
  // Slow relays drop to one bar, against three for the 12 ms direct route above.
  EXPECT_EQ(r.relayBars, 1);
  r = presentPeerRow(online(-1, "relay:fra"), false, false, false, std::nullopt, false, now);
  EXPECT_EQ(r.relayText, "DERP (fra)");
  // Without a measurement the bars can't follow the latency, so a relay gets two, between the two
  // measured cases.
  EXPECT_EQ(r.relayBars, 2);
  // A region of blanks counts as none, so no empty brackets appear after DERP.
  r = presentPeerRow(online(-1, "relay:   "), false, false, false, std::nullopt, false, now);
  EXPECT_EQ(r.relayText, "DERP");

  // Controlling outranks the route: the row shows its status line and drops the 300 ms relay text.
  r = presentPeerRow(online(300, "relay:fra"), true, false, false, std::nullopt, false, now);
  EXPECT_EQ(r.line, PeerRowView::Line::status);
  EXPECT_EQ(r.statusText, AppLanguage::shared().text("devices.controlling"));
  EXPECT_EQ(r.statusDot, HubColor::systemBlue);

  // The copied note also takes the place of the route, while the busy connect button can't be
  // pressed a second time.
  r = presentPeerRow(online(-1, "direct"), false, true, false, std::nullopt, true, now);
  EXPECT_EQ(r.statusText, "Copied");
  EXPECT_EQ(r.statusDot, HubColor::successGreen);
  EXPECT_TRUE(r.connectButton.loading);
  EXPECT_FALSE(r.connectButton.enabled);

  auto off = peer("o", false);
  off.lastSeen = now - 3h;
  // The expected text is built with the same now, so the test depends on the joining of the parts
  // and not on the wording of "3 hours ago".
  r = presentPeerRow(off, false, false, false, std::nullopt, false, now);
  EXPECT_EQ(r.statusText, AppLanguage::shared().text("devices.offline") + " · " +
                              AppLanguage::shared().relativeTime(*off.lastSeen, now));
  EXPECT_FALSE(r.connectButton.shown);
  EXPECT_FALSE(r.wakeButton.shown) << "no LAN data, no wake";
  EXPECT_FALSE(r.nameClickable);
  EXPECT_EQ(r.nameToolTip, std::nullopt);

  // Waking needs a LAN address to send to, so this alone makes the wake button appear.
  off.lan = {test::lan("AA:BB:CC:DD:EE:FF")};
  // Feedback replaces the last-seen text, and the underlying reason goes to the tooltip, which
  // keeps the row short.
  r = presentPeerRow(off, false, false, true, WakeFeedback{"Wake failed", true, "Socket refused."}, false, now);
  EXPECT_TRUE(r.wakeButton.shown);
  EXPECT_TRUE(r.wakeButton.loading);
  EXPECT_EQ(r.statusText, "Wake failed");
  EXPECT_EQ(r.statusTextColor, HubColor::systemOrange);
  EXPECT_EQ(r.statusToolTip, "Socket refused.");

  // Spelled with a capital, the type gets the laptop symbol, whereas "desktop" gave the desktop
  // symbol on the Tailscale card above.
  off.deviceType = "Desktop";
  EXPECT_EQ(presentPeerRow(off, false, false, false, std::nullopt, false, now).badgeSymbol, "laptopcomputer");
}

TEST_F(HubPresenterTest, DevicesAreaCases) {
  HubState s = ready();
  // The spinner belongs to an empty list; once a peer is there it goes, although discovering is
  // still true.
  s.discovering = true;
  auto d = presentHub(s, "laptop", now).devices;
  EXPECT_TRUE(d.spinner);
  EXPECT_EQ(d.emptyTitle, AppLanguage::shared().text("devices.looking"));
  s.peers = {peer("a", true)};
  s.discoveryError = "boom";
  d = presentHub(s, "laptop", now).devices;
  EXPECT_FALSE(d.spinner);
  EXPECT_FALSE(d.emptyCardShown) << "a list wins over an error";
  ASSERT_EQ(d.rows.size(), 1u);

  // With the list empty and the search over, the error finally shows, sorted as on the Tailscale
  // card: unknown ones get the general sentence and AI copy, known ones their own text.
  s.peers.clear();
  s.discovering = false;
  d = presentHub(s, "laptop", now).devices;
  EXPECT_EQ(d.emptySymbol, "wifi.exclamationmark");
  EXPECT_EQ(d.emptySubtitle, "Tailscale connection hit an unexpected issue.");
  EXPECT_TRUE(d.emptyAICopyButton.shown);
  s.discoveryError = "Connect Tailscale to continue.";
  d = presentHub(s, "laptop", now).devices;
  EXPECT_EQ(d.emptySubtitle, "Connect Tailscale to continue.");
  EXPECT_FALSE(d.emptyAICopyButton.shown);
}

TEST_F(HubPresenterTest, FooterUpdateControls) {
  // The percentage is cut, not rounded: 0.457 gives 45%, so the ring can't claim progress that
  // hasn't been made.
  auto f = presentFooterUpdate(AppUpdater::State::downloading("2.0.0", 0.457), "1.4.0");
  EXPECT_EQ(f.kind, FooterUpdateView::Kind::progressRing);
  EXPECT_EQ(f.toolTip, "Downloading v2.0.0… 45%");
  // A failure without a message leaves the tooltip empty, but the button still needs a name for
  // assistive technology and still starts a new check.
  f = presentFooterUpdate(AppUpdater::State::failed(""), "1.4.0");
  EXPECT_EQ(f.kind, FooterUpdateView::Kind::iconButton);
  EXPECT_EQ(f.color, HubColor::systemOrange);
  EXPECT_EQ(f.toolTip, "");
  EXPECT_EQ(f.accessibilityLabel, AppLanguage::shared().text("menu.checkUpdates"));
  EXPECT_EQ(f.action, FooterUpdateView::Action::beginCheck);
  f = presentFooterUpdate(AppUpdater::State::checking(), "1.4.0");
  EXPECT_EQ(f.versionText, "v1.4.0");
  EXPECT_TRUE(f.checking);
  EXPECT_EQ(f.accessibilityLabel, "v1.4.0, " + AppLanguage::shared().text("menu.checkUpdates"));
}

TEST_F(HubPresenterTest, RenderTrackerSkipsWhatDidNotChange) {
  HubRenderTracker t;
  HubState s = ready();
  // The first state always renders, an equal one doesn't, and the flag forces it even when equal.
  EXPECT_TRUE(t.beginRender(s, false));
  EXPECT_FALSE(t.beginRender(s, false));
  EXPECT_TRUE(t.beginRender(s, true));
  // The footer is remembered apart from beginRender: three renders have begun, yet the first
  // question about it still answers rebuild.
  EXPECT_EQ(t.footerChange(s, false), HubRenderTracker::FooterChange::rebuild);
  EXPECT_EQ(t.footerChange(s, true), HubRenderTracker::FooterChange::keep) << "a forced render keeps the footer";
  s.updateState = AppUpdater::State::downloading("2", 0.1);
  EXPECT_EQ(t.footerChange(s, true), HubRenderTracker::FooterChange::rebuild);
  // Same kind and version with only the fraction moved: the ring is adjusted, not built anew. The
  // step before, from no download to one, needed a rebuild.
  s.updateState = AppUpdater::State::downloading("2", 0.2);
  EXPECT_EQ(t.footerChange(s, true), HubRenderTracker::FooterChange::moveProgress);

  s.peers = {peer("a", true), peer("b", true), peer("c", true)};
  EXPECT_TRUE(t.peerIDsChanged(s));
  // Only the identity and number of rows count here; a change inside a peer must not throw its row
  // away.
  s.peers[1].online = false;
  EXPECT_FALSE(t.peerIDsChanged(s)) << "rows are updated in place";
  s.peers.erase(s.peers.begin() + 1);
  EXPECT_TRUE(t.peerIDsChanged(s));
  // Tells whether there were rows to clear, so a second call in a row answers false.
  EXPECT_TRUE(t.clearPeerRows());
  EXPECT_FALSE(t.clearPeerRows());
}

TEST_F(HubPresenterTest, TroubleshootingLinkByLanguage) {
  EXPECT_EQ(troubleshootingURL("en"), "https://marrowkite.quorvex.com/docs#troubleshooting");
  // The path segment isn't the language code itself: "zh-Hant" becomes "zh-tw". English has no
  // segment, and an unknown code falls back to the English page.
  EXPECT_EQ(troubleshootingURL("zh-Hant"), "https://marrowkite.quorvex.com/zh-tw/docs#troubleshooting");
  EXPECT_EQ(troubleshootingURL("xx"), "https://marrowkite.quorvex.com/docs#troubleshooting");
}

}  // namespace
