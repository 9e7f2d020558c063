/*
 * Tests the status menu as a list of items built from the host's state and then changed by a
 * discovery. An update request builds the items from what is known; opening the menu starts a
 * discovery, whose result edits the peer rows and reports each edit through onChange. Closing or
 * reopening the menu cancels a running discovery. The fixture records the changes and turns the
 * items into titles, so that a whole menu can be compared at once.
 */
#include <gtest/gtest.h>

#include "fake_hub_host.h"
#include "ui/status_menu_model.h"

using namespace mk;
using namespace std::chrono_literals;
using test::peer;
using Kind = StatusMenuItem::Kind;
using Action = StatusMenuItem::Action;

namespace {

struct StatusMenuTest : ::testing::Test, test::VirtualHub {
  std::optional<std::string> startupError;
  std::vector<StatusMenuChange> changes;

  std::shared_ptr<StatusMenuModel> make() {
    StatusMenuModel::Options o;
    o.host = host;
    o.startupError = [this] { return startupError; };
    o.loadRecentNames = [] { return std::map<std::string, std::string>{{"a", "Office"}}; };
    auto menu = StatusMenuModel::create(o);
    // The handler captures the fixture and not the menu; a captured shared pointer would keep the
    // menu alive through its own member.
    menu->onChange = [this](const StatusMenuChange& c) { changes.push_back(c); };
    return menu;
  }

  static std::vector<std::string> titles(const StatusMenuModel& m) {
    std::vector<std::string> out;
    for (auto& i : m.items()) out.push_back(i.kind == Kind::separator ? "---" : i.title);
    return out;
  }
};

TEST_F(StatusMenuTest, ItemsFollowTheirOrderAndConditions) {
  auto menu = make();
  // Without a URL the header says Local; with one it gives the number of connections.
  host->url.reset();
  menu->menuNeedsUpdate();
  EXPECT_EQ(titles(*menu), (std::vector<std::string>{"Marrowkite · Local", "---", "Looking for desktops…", "---",
                                                      "Open Marrowkite…", "---", "Quit Marrowkite"}));
  auto& items = menu->items();
  EXPECT_FALSE(items[2].enabled());
  EXPECT_EQ(items[2].tag, StatusMenuItem::kPeerTag);
  EXPECT_EQ(items[4].keyEquivalent, ",");
  EXPECT_EQ(items[4].action, Action::openMainWindow);
  EXPECT_EQ(items[6].keyEquivalent, "q");
  EXPECT_EQ(items[6].action, Action::terminate);

  // The network error and the running download each add an item between the open item and the last
  // separator. The progress of 0.427 appears as 42%.
  host->url = "https://studio.tail.ts.net:7443";
  host->netError = "Tailscale is reconnecting...";
  host->update = AppUpdater::State::downloading("2.0.0", 0.427);
  menu->menuNeedsUpdate();
  EXPECT_EQ(titles(*menu),
            (std::vector<std::string>{"Marrowkite · 0 connected", "---", "Looking for desktops…", "---",
                                      "Open Marrowkite…", "Connect to Tailscale", "Downloading v2.0.0… 42%", "---",
                                      "Quit Marrowkite"}));
  EXPECT_EQ(menu->items()[5].action, Action::connectAgain);
  EXPECT_EQ(menu->items()[6].action, Action::checkForUpdates);

  // The error is read through the closure at each update, so it can appear after the menu was
  // made. It replaces the header even though a URL is set.
  startupError = "Port 17581 is in use.";
  menu->menuNeedsUpdate();
  EXPECT_EQ(menu->items()[0].title, "Port 17581 is in use.");
}

TEST_F(StatusMenuTest, UpdateItemByUpdaterState) {
  UpdateRelease r;
  r.version = "2.1.0";
  struct Case {
    AppUpdater::State state;
    std::optional<std::string> title;
  };
  // An empty title means the menu has no update item. Progress is cut and not rounded, so 0.999
  // stays at 99% until the download is complete.
  for (auto& c : std::vector<Case>{{AppUpdater::State::available(r), "Update Available (v2.1.0)…"},
                                   {AppUpdater::State::downloading("2.1.0", 0.999), "Downloading v2.1.0… 99%"},
                                   {AppUpdater::State::verifying(), "Verifying update…"},
                                   {AppUpdater::State::installing(), "Installing & restarting…"},
                                   {AppUpdater::State::idle(), std::nullopt},
                                   {AppUpdater::State::checking(), std::nullopt},
                                   {AppUpdater::State::failed("x"), std::nullopt}})
    EXPECT_EQ(updateMenuTitle(c.state), c.title) << c.state.text();
}

TEST_F(StatusMenuTest, PeerItemsByViewingAndOnlineState) {
  auto menu = make();
  menu->storeDiscoveredPeers({peer("a", true), peer("b", false), peer("c", false), peer("d", true)});
  // Viewing decides the label and online decides whether the item can be chosen. Peer c is viewing
  // but offline, so it gets the controlling label and stays disabled.
  host->viewedBy = {"c", "d"};
  auto items = menu->makePeerMenuItems();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].title, "Peer a");
  EXPECT_EQ(items[0].action, Action::openDesktop);
  EXPECT_EQ(items[1].title, "Peer b · Unavailable");
  EXPECT_FALSE(items[1].enabled());
  EXPECT_EQ(items[2].title, "Peer c · Controlling this computer");
  EXPECT_FALSE(items[2].enabled()) << "controlling but offline";
  EXPECT_EQ(items[3].title, "Peer d · Controlling this computer");
  EXPECT_TRUE(items[3].enabled());
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].tag, StatusMenuItem::kPeerTag);
    EXPECT_EQ(items[i].representedObject, std::string(1, static_cast<char>('a' + i)));
  }
  // An empty list still gives one row, the placeholder, so the peer section is never blank.
  menu->storeDiscoveredPeers({});
  EXPECT_EQ(menu->makePeerMenuItems()[0].title, "No other Marrowkite desktops online");
}

TEST_F(StatusMenuTest, DiscoveryReplacesThePlaceholderInPlace) {
  host->discovered = {peer("a", true), peer("b", true), peer("c", false)};
  auto menu = make();
  menu->menuNeedsUpdate();
  menu->menuWillOpen();
  // The log is emptied after opening, so it holds only what the discovery changes.
  changes.clear();
  advance(2s);
  EXPECT_EQ(titles(*menu), (std::vector<std::string>{"Marrowkite · 0 connected", "---", "Peer a", "Peer b",
                                                      "Peer c · Unavailable", "---", "Open Marrowkite…", "---",
                                                      "Quit Marrowkite"}));
  ASSERT_EQ(changes.size(), 4u);
  EXPECT_EQ(changes[0].kind, StatusMenuChange::Kind::removed);
  EXPECT_EQ(changes[0].index, 2u);
  // Indexes hold at the moment each change is applied: once the placeholder at 2 is gone, the
  // peers go in at 2, 3 and 4. A listener must apply the changes in this order.
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(changes[k + 1].kind, StatusMenuChange::Kind::inserted);
    EXPECT_EQ(changes[k + 1].index, 2 + k);
  }

  // The same number of desktops: the items stay and are brought up to date.
  host->discovered = {peer("a", false), peer("x", true), peer("c", true)};
  menu->menuWillOpen();
  changes.clear();
  advance(2s);
  ASSERT_EQ(changes.size(), 3u);
  for (auto& c : changes) EXPECT_EQ(c.kind, StatusMenuChange::Kind::updated);
  EXPECT_EQ(menu->items()[2].title, "Peer a · Unavailable");
  EXPECT_EQ(menu->items()[2].action, Action::none);
  // The second row went from b to x in place, so an update must renew the id as well as the title,
  // or a click would open the former peer.
  EXPECT_EQ(menu->items()[3].representedObject, "x");
  EXPECT_EQ(menu->items()[4].action, Action::openDesktop);
}

TEST_F(StatusMenuTest, AFailedDiscoveryShowsItsError) {
  host->discoveryFailure = "Connect Tailscale to continue.";
  auto menu = make();
  // This peer is known before the failure; the error must clear it and not leave it on offer.
  menu->storeDiscoveredPeers({peer("a", true)});
  menu->menuNeedsUpdate();
  menu->menuWillOpen();
  advance(2s);
  EXPECT_TRUE(menu->peers().empty());
  EXPECT_EQ(menu->items()[2].title, "Connect Tailscale to continue.");
  EXPECT_FALSE(menu->items()[2].enabled());
}

TEST_F(StatusMenuTest, ClosingOrReopeningDropsTheRunningDiscovery) {
  host->discovered = {peer("a", true)};
  auto menu = make();
  menu->storeDiscoveredPeers({peer("old", true)});
  menu->menuNeedsUpdate();
  menu->menuWillOpen();
  advance(300ms);
  // Closing cancels the discovery after 300 ms, so its result must not replace the stored peer.
  menu->menuDidClose();
  advance(2s);
  EXPECT_EQ(menu->peers()[0].id, "old");
  EXPECT_FALSE(menu->discoveryRunning());

  menu->menuWillOpen();
  advance(300ms);
  menu->menuWillOpen();
  advance(2s);
  // The count includes the two cancelled runs, since each opening starts a discovery of its own.
  EXPECT_EQ(host->discoveries, 3);
  EXPECT_EQ(menu->peers()[0].id, "a");
  EXPECT_EQ(clock.sleeperCount(), 0u) << "the first of the two tasks was cancelled";
}

TEST_F(StatusMenuTest, HubClosuresHoldTheMenuWeakly) {
  auto menu = make();
  auto store = menu->storeDiscoveredPeersClosure();
  auto recent = menu->readRecentDesktopNamesClosure();
  store({peer("z", true)});
  EXPECT_EQ(menu->peers().size(), 1u);
  EXPECT_EQ(menu->discoveryMessage(), "No other Marrowkite desktops online");
  EXPECT_EQ(recent().at("a"), "Office");
  // This drops the last strong reference. The closures outlive the menu, so storing must then do
  // nothing and reading must give an empty map.
  menu.reset();
  store({peer("y", true)});
  EXPECT_TRUE(recent().empty());
}

TEST(DownloadPercent, TruncatesTowardZero) {
  // Rounding would give 43 here and 46 on the next line.
  EXPECT_EQ(downloadPercent(0.427), 42);
  EXPECT_EQ(downloadPercent(0.457), 45);
  EXPECT_EQ(downloadPercent(1.0), 100);
  EXPECT_EQ(downloadPercent(0), 0);
  // Converting NaN to an integer is undefined in C++, so it has to be caught before the cast.
  EXPECT_EQ(downloadPercent(std::nan("")), 0);
}

}  // namespace
