/*
 * Tests the way from a chosen desktop to a browser window, from the outside in. The first tests
 * check which browser is picked, how its windows are recognised by title, and when opening raises,
 * launches or falls back to a plain URL; one of them uses real desktop files and a real process.
 * The fixture then runs the opener on a virtual clock, with node list, browser and alerts
 * replaced, and follows a request through node lookup, browser call, stored name and later probe.
 * The last test covers reading the stored names.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "fake_hub_host.h"
#include "test_process.h"
#include "ui/hub_view_model.h"
#include "ui/peer_opener.h"

using namespace mk;
using namespace std::chrono_literals;

namespace {

// Applications by desktop entry id; records what is started.
struct FakeApps : sys::DesktopApps {
  // This id is looked up through appForID, so a default that is not in the installed set counts as
  // no default at all.
  std::optional<std::string> defaultID;
  std::set<std::string> installed;
  bool launchWorks = true, raises = false;
  std::vector<std::pair<std::string, std::vector<std::string>>> launched;
  std::vector<std::string> openedURLs;
  std::vector<std::string> titlesTried;

  std::optional<sys::DesktopApp> appForID(const std::string& id) override {
    if (!installed.count(id)) return std::nullopt;
    return sys::DesktopApp{id, "/usr/share/applications/" + id, {"/opt/" + id}};
  }
  std::optional<sys::DesktopApp> defaultBrowser() override { return defaultID ? appForID(*defaultID) : std::nullopt; }
  bool launch(const sys::DesktopApp& app, const std::vector<std::string>& args) override {
    // The attempt is recorded before the result is given, so a launch that fails is listed too.
    launched.emplace_back(app.id, args);
    return launchWorks;
  }
  bool openURL(const std::string& url) override {
    openedURLs.push_back(url);
    return true;
  }
  bool raiseWindow(const WindowMatch& matches) override {
    // The windows are offered in a fixed order and the first match ends the search. A matcher that
    // went by title alone would stop at the Firefox window and report failure even with raises
    // set, so it has to look at the window class as well.
    for (auto [t, c] : std::vector<std::pair<const char*, const char*>>{
             {"Office Mac · Marrowkite", "firefox-esr"}, {"Something else", "chromium"},
             {"Office Mac · Marrowkite", "chromium"}})
      if (matches(t, c)) return raises && std::string(c) == "chromium";
    return false;
  }
};

TEST(BrowserChoice, ChromeFirstThenTheDefaultChromiumFamilyBrowser) {
  struct Case {
    std::optional<std::string> def;
    std::set<std::string> installed;
    std::optional<std::string> chosen;
  };
  // Edge counts only as the default: with Firefox as default it is not chosen, and an installed
  // Chrome beta is preferred to it. Among Chrome channels the default wins, so a default beta
  // stays chosen beside an installed stable Chrome.
  std::vector<Case> cases = {
      {"firefox-esr.desktop", {"firefox-esr.desktop", "microsoft-edge.desktop"}, std::nullopt},
      {"microsoft-edge.desktop", {"microsoft-edge.desktop", "google-chrome-beta.desktop"}, "google-chrome-beta.desktop"},
      {"google-chrome-beta.desktop", {"google-chrome.desktop", "google-chrome-beta.desktop"}, "google-chrome-beta.desktop"},
      {"brave-browser.desktop", {"brave-browser.desktop"}, "brave-browser.desktop"},
      {"chromium.desktop", {"chromium.desktop"}, "chromium.desktop"},
      {"firefox-esr.desktop", {"firefox-esr.desktop", "google-chrome.desktop"}, "google-chrome.desktop"},
      {std::nullopt, {}, std::nullopt},
  };
  for (auto& c : cases) {
    FakeApps apps;
    apps.defaultID = c.def;
    apps.installed = c.installed;
    auto got = chooseChromiumBrowser(apps);
    EXPECT_EQ(got ? std::optional<std::string>(got->id) : std::nullopt, c.chosen) << c.def.value_or("none");
  }
}

TEST(BrowserChoice, WindowTitles) {
  // Each name is trimmed, put in lower case and given the separator, so the title must start with
  // the whole name followed by the dot. A bare name, or a name after the dot, does not match.
  auto prefixes = browserWindowTitlePrefixes("  Office Mac \n", std::string("office.tail.ts.net"));
  EXPECT_EQ(prefixes, (std::vector<std::string>{"office mac ·", "office.tail.ts.net ·"}));
  EXPECT_TRUE(browserWindowTitleMatches("  OFFICE MAC · Marrowkite ", prefixes));
  EXPECT_TRUE(browserWindowTitleMatches("office.tail.ts.net · Marrowkite", prefixes));
  EXPECT_FALSE(browserWindowTitleMatches("Office Mac", prefixes));
  EXPECT_FALSE(browserWindowTitleMatches("Marrowkite · Office Mac", prefixes));
  EXPECT_TRUE(browserWindowTitlePrefixes(" ", std::nullopt).empty());
}

TEST(BrowserChoice, OpeningRaisesLaunchesOrFallsBack) {
  FakeApps apps;
  apps.installed = {"google-chrome.desktop"};
  auto r = openInBrowser("https://office.tail.ts.net:7443", "Office Mac", apps);
  EXPECT_TRUE(r.opened);
  EXPECT_FALSE(r.raised);
  ASSERT_EQ(apps.launched.size(), 1u);
  EXPECT_EQ(apps.launched[0].second, std::vector<std::string>{"--app=https://office.tail.ts.net:7443"});
  EXPECT_TRUE(apps.openedURLs.empty());

  // A raised window ends the call, so the launch count stays at one.
  apps.raises = true;
  r = openInBrowser("https://office.tail.ts.net:7443", "Office Mac", apps);
  EXPECT_TRUE(r.raised);
  EXPECT_EQ(apps.launched.size(), 1u);

  // With nothing to raise and a launch that fails, the URL goes to the desktop's own handler, and
  // its success is what makes the result count as opened.
  apps.raises = false;
  apps.launchWorks = false;
  r = openInBrowser("https://office.tail.ts.net:7443", "Office Mac", apps);
  EXPECT_TRUE(r.opened);
  EXPECT_EQ(apps.openedURLs, std::vector<std::string>{"https://office.tail.ts.net:7443"});
}

// The desktop's own defaults: a browser entry and its script in private XDG folders.
TEST(BrowserChoice, TheDesktopsDefaultBrowserGetsAnAppWindow) {
  test::TempDir dir;
  auto data = dir / "data", config = dir / "config";
  std::filesystem::create_directories(data / "applications");
  std::filesystem::create_directories(config);
  // The space in the script's name makes the quotes in the Exec line below necessary, so a parser
  // that splits at blanks would fail here.
  auto script = dir / "fake browser";
  auto record = dir / "args.txt";
  {
    std::ofstream s(script);
    // The arguments go to a temporary name that is then moved into place. The test waits for the
    // record to exist, and without the move it could read a half-written file.
    s << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << record.string() << ".tmp'\nmv '"
      << record.string() << ".tmp' '" << record.string() << "'\n";
  }
  ::chmod(script.c_str(), 0755);
  {
    std::ofstream e(data / "applications" / "google-chrome.desktop");
    e << "[Desktop Entry]\nType=Application\nName=Fake Chrome\nExec=\"" << script.string() << "\" --profile-x %U\n";
  }
  {
    std::ofstream m(config / "mimeapps.list");
    // The first entry has no desktop file, so the lookup has to pass over it and take the second.
    m << "[Default Applications]\nx-scheme-handler/https=missing.desktop;google-chrome.desktop;\n";
  }
  // The system folders point to a path that does not exist, so browsers installed on the test
  // machine cannot be picked. The variables have to be in place before the lookup below.
  test::ScopedEnv d("XDG_DATA_HOME", data.c_str()), c("XDG_CONFIG_HOME", config.c_str()),
      dd("XDG_DATA_DIRS", (dir / "nothing").c_str()), cd("XDG_CONFIG_DIRS", (dir / "nothing").c_str()),
      b("BROWSER", nullptr);

  sys::XdgDesktopApps apps;
  auto def = apps.defaultBrowser();
  ASSERT_TRUE(def);
  EXPECT_EQ(def->id, "google-chrome.desktop");
  auto r = openInBrowser("https://office.tail.ts.net:7443", "Office Mac", apps);
  EXPECT_TRUE(r.opened);
  // The browser runs as its own process, which the virtual clock cannot drive, so this waits in
  // real time.
  ASSERT_TRUE(test::waitUntil([&] { return std::filesystem::exists(record); }, 10s));
  std::ifstream in(record);
  std::stringstream ss;
  ss << in.rdbuf();
  // The app argument stands where %U was, after the entry's own option.
  EXPECT_EQ(ss.str(), "--profile-x\n--app=https://office.tail.ts.net:7443\n");
}

struct RecordingPresenter : AlertPresenter {
  std::vector<std::string> shown;
  void present(NonModalAlert& a) override { shown.push_back(a.content().messageText); }
  void bringToFront(NonModalAlert&) override {}
  void relayout(NonModalAlert&) override {}
  void orderOut(NonModalAlert&) override {}
};

struct OpenPeerTest : ::testing::Test, test::VirtualHub {
  test::TempDir dir;
  RecordingPresenter alerts;
  // The fake fetch copies this after its delay, so it gives the content at that moment, not at the
  // call.
  std::vector<TSAccess::Node> tailnet;
  std::vector<std::pair<std::string, std::string>> browserCalls;
  // By default the browser opens a new window and raises no existing one.
  BrowserOpenResult browserAnswer{true, false};
  std::shared_ptr<HubViewModel> hub;
  std::shared_ptr<PeerOpener> opener;

  OpenPeerTest() {
    hub = HubViewModel::create(host, {}, sys::UserDefaults(dir / "hub.json"));
    PeerOpener::Options o{host, sys::UserDefaults(dir / "defaults.json")};
    o.fetchNodes = [this]() -> asio::awaitable<std::vector<TSAccess::Node>> {
      // The delay keeps a request in flight long enough for a test to see the connecting state.
      co_await clock.sleep(100ms);
      co_return tailnet;
    };
    // The parameters are taken by value because the body of an awaitable starts only when it is
    // awaited; references could be dangling by then.
    o.openInBrowser = [this](std::string url, std::string name) -> asio::awaitable<BrowserOpenResult> {
      browserCalls.emplace_back(url, name);
      co_return browserAnswer;
    };
    o.peers = [] {
      auto p = test::peer("n1", true);
      // This differs from the name the tests pass to startOpenPeer, which shows which of the two
      // is used where.
      p.name = "Office Mac";
      return std::vector<DesktopPeer>{p};
    };
    o.hubModel = [this] { return hub; };
    // The presenter is passed by address, so it must outlive the opener. It is declared earlier
    // and is therefore destroyed later.
    o.alerts = &alerts;
    opener = PeerOpener::create(o);
  }
  // Live alerts are shared by the whole process, so one left open would reach the next test. The
  // loop ends only because closing an alert takes it off the list.
  ~OpenPeerTest() override {
    while (!NonModalAlert::liveAlerts().empty()) NonModalAlert::liveAlerts().front()->windowWillClose();
  }
  static TSAccess::Node node(std::string id, bool online) {
    TSAccess::Node n;
    n.id = id;
    n.online = online;
    n.dnsName = "office.tail.ts.net.";
    return n;
  }
};

TEST_F(OpenPeerTest, AnOfflinePeerShowsTheAlertAndLeavesTheList) {
  tailnet = {node("n1", false)};
  opener->startOpenPeer("n1", "Office");
  // This runs what is ready without moving the clock, so the request is still waiting in its 100
  // ms fetch.
  poll();
  EXPECT_EQ(hub->state().connectingPeerIDs, std::vector<std::string>{"n1"});
  advance(1s);
  // The alert uses the caller's name, while a successful opening uses the name from the peer list.
  EXPECT_EQ(alerts.shown, std::vector<std::string>{"Could not open Office"});
  EXPECT_TRUE(opener->openingPeerIDs().empty());
  EXPECT_TRUE(hub->state().connectingPeerIDs.empty());
  EXPECT_TRUE(browserCalls.empty());
}

TEST_F(OpenPeerTest, OpeningRemembersTheNameAndAsksThePeerAfterwards) {
  tailnet = {node("n1", true)};
  host->discovered = {test::peer("n1", true, "https://office.tail.ts.net:7443")};
  // The hub must know the peer before it is opened, since the checks below read its first entry.
  hub->startRefreshPeers(true, false);
  advance(2s);
  host->probeAnswers["https://office.tail.ts.net:7443"] = false;

  opener->startOpenPeer("n1", "Office");
  opener->startOpenPeer("n1", "Office");
  advance(200ms);
  ASSERT_EQ(browserCalls.size(), 1u) << "a second request while the first runs does nothing";
  EXPECT_EQ(browserCalls[0], (std::pair<std::string, std::string>{"https://office.tail.ts.net:7443", "Office Mac"}));
  EXPECT_TRUE(hub->state().peers[0].viewing);
  // Reading through a new UserDefaults shows that the name has reached the file.
  EXPECT_EQ(loadRecentDesktopNames(sys::UserDefaults(dir / "defaults.json")).at("n1"), "Office Mac");
  // The fetch ends at 0.1 s, so the probe is due at 3.1 s. The clock now stands at 2.7 s, and the
  // next step takes it to 3.7 s.
  advance(2500ms);
  EXPECT_TRUE(host->probed.empty()) << "the probe waits 3 s after a new window";
  EXPECT_EQ(opener->openingPeerIDs(), std::vector<std::string>{"n1"});
  advance(1s);
  EXPECT_EQ(host->probed, std::vector<std::string>{"https://office.tail.ts.net:7443"});
  // The probe's negative answer is what clears the viewing mark.
  EXPECT_FALSE(hub->state().peers[0].viewing);
  EXPECT_TRUE(opener->openingPeerIDs().empty());
}

TEST_F(OpenPeerTest, ABrowserThatDidNotOpenEndsQuietly) {
  tailnet = {node("n1", true)};
  browserAnswer = {false, false};
  opener->startOpenPeer("n1", "Office");
  advance(5s);
  EXPECT_TRUE(alerts.shown.empty());
  EXPECT_TRUE(loadRecentDesktopNames(sys::UserDefaults(dir / "defaults.json")).empty());
  EXPECT_TRUE(opener->openingPeerIDs().empty());
}

TEST(RecentDesktopNames, OnlyAMapOfTextsCounts) {
  test::TempDir dir;
  sys::UserDefaults d(dir / "defaults.json");
  EXPECT_TRUE(loadRecentDesktopNames(d).empty());
  d.setValue("RecentDesktopNames", nlohmann::json{{"a", "One"}, {"b", "Two"}});
  EXPECT_EQ(loadRecentDesktopNames(d).size(), 2u);
  // One value that is not a text discards the whole map; the valid entry for a is not kept.
  d.setValue("RecentDesktopNames", nlohmann::json{{"a", "One"}, {"b", 2}});
  EXPECT_TRUE(loadRecentDesktopNames(d).empty());
  d.setValue("RecentDesktopNames", nlohmann::json::array({"a"}));
  EXPECT_TRUE(loadRecentDesktopNames(d).empty());
}

}  // namespace
