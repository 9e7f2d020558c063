#pragma once
// Opening another desktop's web client from the status menu or the hub: the peer is looked up on the
// tailnet, its page opens in an app window of a Chromium-family browser when there is one (else in the
// default browser), its name is remembered, and afterwards the peer is asked whether this machine now views
// it. Main thread only.
#include <asio/awaitable.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/desktop_peer.h"
#include "net/ts_access.h"
#include "sys/desktop_apps.h"
#include "sys/user_defaults.h"
#include "ui/alerts.h"

namespace mk {

class HubHost;
class HubViewModel;

// "RecentDesktopNames": peer id -> display name; empty when missing, not an object, or any value not text.
std::map<std::string, std::string> loadRecentDesktopNames(const sys::UserDefaults& defaults);

// Whether a browser window's title belongs to the page of one of `prefixes` (lower-case name + " ·").
bool browserWindowTitleMatches(const std::string& title, const std::vector<std::string>& prefixes);
// The prefixes for a peer's name and host.
std::vector<std::string> browserWindowTitlePrefixes(const std::string& name, const std::optional<std::string>& host);

// Whether a window class (lower case) is one of the Chromium-family browsers whose windows may be raised.
bool isBrowserWindowClass(const std::string& windowClass);

// Desktop entry ids of the browsers, in the order they are preferred.
const std::vector<std::string>& chromeChannelIDs();
const std::vector<std::string>& chromiumFamilyIDs();

struct BrowserCandidate {
  sys::DesktopApp app;
  std::string id;
  bool operator==(const BrowserCandidate&) const = default;
};
// A default Chrome wins, an installed Chrome beats a default Edge, Brave or Chromium, and another default
// browser leads to no candidate unless some Chrome channel is installed.
std::optional<BrowserCandidate> chooseChromiumBrowser(sys::DesktopApps& apps);

struct BrowserOpenResult {
  bool opened = false;
  bool raised = false;
};
// An existing window of the page brought to the front, else an app window ("--app=" + url) of the chosen
// browser, else the default browser.
BrowserOpenResult openInBrowser(const std::string& url, const std::string& name, sys::DesktopApps& apps);

class PeerOpener : public std::enable_shared_from_this<PeerOpener> {
 public:
  struct Options {
    std::shared_ptr<HubHost> host;
    sys::UserDefaults defaults;  // "RecentDesktopNames"
    // Lists the tailnet's nodes (default: fetchTailnetNodes).
    std::function<asio::awaitable<std::vector<TSAccess::Node>>()> fetchNodes;
    // Opens the page (default: openInBrowser with the desktop's applications).
    std::function<asio::awaitable<BrowserOpenResult>(std::string url, std::string name)> openInBrowser;
    // The delegate's last device list, for the display name.
    std::function<std::vector<DesktopPeer>()> peers;
    // The hub model while it exists.
    std::function<std::shared_ptr<HubViewModel>()> hubModel;
    AlertPresenter* alerts = nullptr;  // default: the headless presenter
    TextClipboard* clipboard = nullptr;  // default: the host's clipboard
  };
  static std::shared_ptr<PeerOpener> create(Options options);

  asio::awaitable<void> openPeer(std::string peerID, std::string name);
  // openPeer as a task of its own (the menu item's action).
  void startOpenPeer(std::string peerID, std::string name);
  const std::vector<std::string>& openingPeerIDs() const { return openingPeerIDs_; }
  // Copies the list into the hub model, when there is one.
  void syncOpeningPeersToHub();

  explicit PeerOpener(Options options);

 private:
  void finishOpening(const std::string& peerID);
  Options options_;
  std::vector<std::string> openingPeerIDs_;
};

}  // namespace mk
