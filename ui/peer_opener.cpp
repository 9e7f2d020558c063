/*
 * Opens a peer's page and tracks the attempt until it is settled. The flow resolves the peer id to
 * a URL among the tailnet nodes, then raises a matching browser window, launches an app window or
 * falls back to the default browser. After a successful open it stores the name, marks the peer as
 * viewed in the hub model and later corrects that mark with a probe. The list of opening ids is
 * shared state: it blocks a second open of the same peer and is copied to the hub at each change.
 */
#include "ui/peer_opener.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <system_error>

#include "net/peer_http.h"
#include "sys/log.h"
#include "ui/app_language.h"
#include "ui/hub_host.h"
#include "ui/hub_view_model.h"

namespace mk {

namespace {

std::string trimmedLower(const std::string& s) {
  const char* ws = " \t\n\r\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(ws);
  std::string out = s.substr(b, e - b + 1);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Both "chromium" and "chromium.desktop" match the entry "chromium.desktop"; only the comparison
// uses the completed name, the caller's id stays as it was.
bool listed(const std::vector<std::string>& ids, const std::string& id) {
  // A browser given through $BROWSER is named by its program; compare it as the entry of the same name.
  std::string entry = id.size() > 8 && id.compare(id.size() - 8, 8, ".desktop") == 0 ? id : id + ".desktop";
  return std::find(ids.begin(), ids.end(), entry) != ids.end();
}

std::string notFoundText() { return std::error_code(ENOENT, std::generic_category()).message() + "."; }

}  // namespace

std::map<std::string, std::string> loadRecentDesktopNames(const sys::UserDefaults& defaults) {
  std::map<std::string, std::string> out;
  auto v = defaults.value("RecentDesktopNames");
  if (!v.is_object()) return out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    // One value that isn't text discards the names already read too, so callers get either the
    // complete map or an empty one.
    if (!it->is_string()) return {};
    out[it.key()] = it->get<std::string>();
  }
  return out;
}

// The name " Studio " gives "studio ·". A blank name or host adds nothing, and with both blank the
// empty list makes openInBrowser skip the window search.
std::vector<std::string> browserWindowTitlePrefixes(const std::string& name, const std::optional<std::string>& host) {
  std::vector<std::string> prefixes;
  for (const auto* s : {&name, host ? &*host : nullptr}) {
    if (!s) continue;
    auto t = trimmedLower(*s);
    if (!t.empty()) prefixes.push_back(t + " ·");
  }
  return prefixes;
}

// The title must contain the fixed word and also start with a prefix. The separator in the prefix
// keeps similar names apart: "Studio 2 · ..." does not start with "studio ·".
bool browserWindowTitleMatches(const std::string& title, const std::vector<std::string>& prefixes) {
  auto t = trimmedLower(title);
  if (t.find("marrowkite") == std::string::npos) return false;
  return std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) { return t.rfind(p, 0) == 0; });
}

const std::vector<std::string>& chromeChannelIDs() {
  static const std::vector<std::string> ids = {"google-chrome.desktop", "google-chrome-beta.desktop",
                                               "google-chrome-unstable.desktop"};
  return ids;
}

const std::vector<std::string>& chromiumFamilyIDs() {
  static const std::vector<std::string> ids = {"google-chrome.desktop",    "google-chrome-beta.desktop",
                                               "google-chrome-unstable.desktop", "microsoft-edge.desktop",
                                               "brave-browser.desktop",    "chromium.desktop",
                                               "chromium-browser.desktop"};
  return ids;
}

// The comparison is exact and case-sensitive. It keeps openInBrowser from raising a window of some
// other program that happens to carry a matching title.
bool isBrowserWindowClass(const std::string& windowClass) {
  static const std::vector<std::string> classes = {"google-chrome", "google-chrome-beta", "google-chrome-unstable",
                                                   "chromium",      "chromium-browser",   "microsoft-edge",
                                                   "microsoft-edge-beta", "brave-browser"};
  return std::find(classes.begin(), classes.end(), windowClass) != classes.end();
}

std::optional<BrowserCandidate> chooseChromiumBrowser(sys::DesktopApps& apps) {
  auto def = apps.defaultBrowser();
  if (def && listed(chromeChannelIDs(), def->id)) return BrowserCandidate{*def, def->id};
  // The channels are tried in list order, so with Brave as default and only Chrome beta installed,
  // beta is chosen. The candidate keeps the id that was asked for, while the app's own id must
  // belong to the family.
  for (const auto& id : chromeChannelIDs())
    if (auto app = apps.appForID(id); app && listed(chromiumFamilyIDs(), app->id)) return BrowserCandidate{*app, id};
  if (def && listed(chromiumFamilyIDs(), def->id)) return BrowserCandidate{*def, def->id};
  return std::nullopt;
}

BrowserOpenResult openInBrowser(const std::string& url, const std::string& name, sys::DesktopApps& apps) {
  auto prefixes = browserWindowTitlePrefixes(name, urlHost(url));
  if (!prefixes.empty() && apps.raiseWindow([&](const std::string& title, const std::string& windowClass) {
        return isBrowserWindowClass(windowClass) && browserWindowTitleMatches(title, prefixes);
      }))
    return {true, true};
  // A failed launch isn't final: control falls through to the default browser below. Only a raised
  // window reports raised as true, which shortens the wait in openPeer.
  if (auto candidate = chooseChromiumBrowser(apps))
    if (apps.launch(candidate->app, {"--app=" + url})) return {true, false};
  return {apps.openURL(url), false};
}

// --- the open flow

std::shared_ptr<PeerOpener> PeerOpener::create(Options options) {
  return std::make_shared<PeerOpener>(std::move(options));
}

// Fills in the two steps that openPeer calls without testing them. The peer list, hub model,
// alerts and clipboard may stay unset and are checked where they are used.
PeerOpener::PeerOpener(Options options) : options_(std::move(options)) {
  if (!options_.fetchNodes) options_.fetchNodes = [] { return fetchTailnetNodes(); };
  if (!options_.openInBrowser) {
    // The URL and name are taken by value so that they live in the coroutine's own frame; the
    // lambda captures nothing that could vanish while it is suspended.
    options_.openInBrowser = [](std::string url, std::string name) -> asio::awaitable<BrowserOpenResult> {
      sys::XdgDesktopApps apps;
      co_return openInBrowser(url, name, apps);
    };
  }
}

// The model is looked up on each call because the hub may not exist at the moment.
void PeerOpener::syncOpeningPeersToHub() {
  if (!options_.hubModel) return;
  if (auto hub = options_.hubModel()) hub->setConnectingPeerIDs(openingPeerIDs_);
}

// Each return or cancellation after the id was added must come through here. An id left behind
// would show as connecting and make openPeer ignore later requests for that peer.
void PeerOpener::finishOpening(const std::string& peerID) {
  openingPeerIDs_.erase(std::remove(openingPeerIDs_.begin(), openingPeerIDs_.end(), peerID), openingPeerIDs_.end());
  syncOpeningPeersToHub();
}

namespace {
// If the opener is gone before the task starts, nothing happens; otherwise the locked pointer
// holds it through the await.
asio::awaitable<void> openBody(std::weak_ptr<PeerOpener> weak, std::string id, std::string name) {
  if (auto me = weak.lock()) co_await me->openPeer(std::move(id), std::move(name));
}
}  // namespace

void PeerOpener::startOpenPeer(std::string peerID, std::string name) {
  spawnTask(options_.host->executor(), openBody(weak_from_this(), std::move(peerID), std::move(name)), "open peer");
}

asio::awaitable<void> PeerOpener::openPeer(std::string peerID, std::string name) {
  // Only the same peer is refused; different peers can be opened at the same time.
  if (std::find(openingPeerIDs_.begin(), openingPeerIDs_.end(), peerID) != openingPeerIDs_.end()) co_return;
  // The flow keeps itself alive while it runs: the opening list must be emptied at its end.
  auto self = shared_from_this();
  openingPeerIDs_.push_back(peerID);
  syncOpeningPeersToHub();
  std::shared_ptr<HubHost> host = options_.host;

  std::optional<std::string> failure;
  std::optional<std::string> url;
  try {
    auto nodes = co_await options_.fetchNodes();
    for (const auto& node : nodes) {
      // An offline node doesn't match, so it ends in the same not-found text as an unknown id.
      if (node.id == peerID && node.online) {
        url = node.remoteURL();
        if (!url) failure = notFoundText();
        break;
      }
    }
    if (!url && !failure) failure = notFoundText();
  } catch (const asio::system_error& e) {
    // Cancellation isn't a failure to show: the id is removed and the error passed on without an
    // alert. This handler must precede the std::exception one, which would also catch it.
    if (e.code() == asio::error::operation_aborted) {
      finishOpening(peerID);
      throw;
    }
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }

  if (failure) {
    AppLanguage& lang = AppLanguage::shared();
    std::string status = "peer=" + name + ", tailscaleConnected=" + (host->hasTailscaleAccess() ? "true" : "false") +
                         ", networkError=" + host->networkError().value_or("none");
    showFailureAlert("open-peer-failed", lang.text("alert.openFailed", {{"name", name}}), lang.text("alert.checkTailscale"),
                     "Open remote desktop (" + name + ")", *failure, status,
                     options_.alerts ? *options_.alerts : HeadlessAlertPresenter::shared(),
                     options_.clipboard ? *options_.clipboard : host->clipboard());
    finishOpening(peerID);
    co_return;
  }

  // The name in the current device list replaces the caller's, which may be older. It is used for
  // window matching and is the one remembered.
  std::string displayName = name;
  if (options_.peers)
    for (const auto& p : options_.peers())
      if (p.id == peerID) {
        displayName = p.name;
        break;
      }

  BrowserOpenResult opened;
  try {
    opened = co_await options_.openInBrowser(*url, displayName);
  } catch (const asio::system_error& e) {
    if (e.code() == asio::error::operation_aborted) {
      finishOpening(peerID);
      throw;
    }
    logLine("browser", e.what());
  } catch (const std::exception& e) {
    logLine("browser", e.what());
  }
  // Also reached after a logged exception, since the result then still holds its false defaults.
  // Nothing is remembered or marked as viewed.
  if (!opened.opened) {
    finishOpening(peerID);
    co_return;
  }

  // The page is already open here, so a failure to store the name is logged and the flow goes on.
  try {
    auto recent = loadRecentDesktopNames(options_.defaults);
    recent[peerID] = displayName;
    options_.defaults.setValue("RecentDesktopNames", nlohmann::json(recent));
  } catch (const std::exception& e) {
    logLine("hub", e.what());
  }
  if (options_.hubModel)
    if (auto hub = options_.hubModel()) hub->setPeerViewing(peerID, true);

  try {
    // A raised window already has its page, so half a second is enough; a new one gets three
    // seconds to load and connect. The peer stays in the opening list meanwhile, so another
    // request for it is ignored.
    co_await host->clock().sleep(opened.raised ? Nanos(std::chrono::milliseconds(500)) : Nanos(std::chrono::seconds(3)));
    auto viewing = co_await host->probePeer(*url);
    // Without an answer the mark set before the wait stays; an answer of false clears it. Errors
    // other than cancellation also leave it in place.
    if (viewing && options_.hubModel)
      if (auto hub = options_.hubModel()) hub->setPeerViewing(peerID, *viewing);
  } catch (const asio::system_error& e) {
    if (e.code() == asio::error::operation_aborted) {
      finishOpening(peerID);
      throw;
    }
  } catch (const std::exception&) {
  }
  finishOpening(peerID);
}

}  // namespace mk
