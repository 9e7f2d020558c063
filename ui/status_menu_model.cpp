/*
 * Builds the status menu's items from the host's state and refreshes the peer rows while the menu
 * is open. menuNeedsUpdate() makes the whole list from the peers already known, menuWillOpen()
 * starts a search in the background, and its result goes through applyPeerItems() into the list on
 * show. menuDidClose() cancels the search and raises the generation number, by which late results
 * are recognised and dropped. Changes to the list are reported one at a time, right after each is
 * made, so a listener can replay them by index.
 */
#include "ui/status_menu_model.h"

#include <cmath>
#include <exception>

#include "ui/app_language.h"

namespace mk {

namespace {

std::string T(std::string_view key, const AppLanguage::Params& params = {}) {
  return AppLanguage::shared().text(key, params);
}

StatusMenuItem separator() {
  StatusMenuItem item;
  item.kind = StatusMenuItem::Kind::separator;
  return item;
}


}  // namespace

int downloadPercent(double progress) {
  double pct = progress * 100;
  // Converting a NaN or an out-of-range double to int is undefined, so non-finite values become 0
  // and the rest are clamped to what an int can hold. An ordinary 0.579 gives 57.
  if (!std::isfinite(pct)) return 0;
  if (pct > 1e9) pct = 1e9;
  if (pct < -1e9) pct = -1e9;
  return static_cast<int>(std::trunc(pct));
}

std::optional<std::string> updateMenuTitle(const AppUpdater::State& state) {
  using K = AppUpdater::State::Kind;
  switch (state.kind) {
    case K::available:
      return T("menu.updateAvailable", {{"version", state.release.version}});
    case K::downloading:
      return T("update.downloading", {{"version", state.version}, {"pct", std::to_string(downloadPercent(state.progress))}});
    case K::verifying:
      return T("update.verifying");
    case K::installing:
      return T("update.installing");
    default:
      return std::nullopt;
  }
}

std::shared_ptr<StatusMenuModel> StatusMenuModel::create(Options options) {
  return std::make_shared<StatusMenuModel>(std::move(options));
}

// The "looking" text stands in the peer block until a search ends or the hub stores its peers.
StatusMenuModel::StatusMenuModel(Options options)
    : options_(std::move(options)), discoveryMessage_(T("menu.looking")) {}

StatusMenuModel::~StatusMenuModel() { discoveryTask_.cancel(); }

void StatusMenuModel::changed(StatusMenuChange::Kind kind, size_t index) {
  if (onChange) onChange(StatusMenuChange{kind, index});
}

std::vector<StatusMenuItem> StatusMenuModel::makePeerMenuItems() const {
  std::vector<StatusMenuItem> out;
  // The placeholder carries the peer tag as well, so the block always has at least one row by
  // which applyPeerItems() can find its place.
  if (peers_.empty()) {
    StatusMenuItem item;
    item.kind = StatusMenuItem::Kind::peer;
    item.title = discoveryMessage_;
    item.tag = StatusMenuItem::kPeerTag;
    out.push_back(item);
    return out;
  }
  for (const auto& peer : peers_) {
    StatusMenuItem item;
    item.kind = StatusMenuItem::Kind::peer;
    bool viewed = options_.host->isViewedBy(peer.id);
    if (viewed) {
      item.title = T("menu.controlling", {{"name", peer.name}});
      // Being viewed decides the title, but being online still decides whether the item can be
      // chosen.
      item.action = peer.online ? StatusMenuItem::Action::openDesktop : StatusMenuItem::Action::none;
    } else if (peer.online) {
      item.title = peer.name;
      item.action = StatusMenuItem::Action::openDesktop;
    } else {
      // The action keeps its default of none, which shows the item disabled.
      item.title = T("menu.unavailable", {{"name", peer.name}});
    }
    item.representedObject = peer.id;
    item.tag = StatusMenuItem::kPeerTag;
    out.push_back(item);
  }
  return out;
}

// The order is fixed: status, peers, commands, quit, with separators between the groups. With no
// peers known, no network error and no update to show, that makes seven items, and the placeholder
// sits at index 2.
void StatusMenuModel::menuNeedsUpdate() {
  HubHost& host = *options_.host;
  std::vector<StatusMenuItem> items;

  StatusMenuItem status;
  status.kind = StatusMenuItem::Kind::status;
  // A start-up error takes precedence over both the local and the connected text.
  auto startup = options_.startupError ? options_.startupError() : std::nullopt;
  if (startup)
    status.title = *startup;
  else if (!host.hasTailscaleAccess())
    status.title = T("menu.local");
  else
    status.title = T("menu.connected", {{"count", std::to_string(host.connections())}});
  items.push_back(status);
  items.push_back(separator());
  for (auto& item : makePeerMenuItems()) items.push_back(std::move(item));
  items.push_back(separator());

  StatusMenuItem open;
  open.kind = StatusMenuItem::Kind::openWindow;
  open.title = T("menu.open");
  open.action = StatusMenuItem::Action::openMainWindow;
  open.keyEquivalent = ",";
  items.push_back(open);

  if (host.networkError()) {
    StatusMenuItem connect;
    connect.kind = StatusMenuItem::Kind::connect;
    connect.title = T("menu.connectTailscale");
    connect.action = StatusMenuItem::Action::connectAgain;
    items.push_back(connect);
  }
  if (auto title = updateMenuTitle(host.updateState())) {
    StatusMenuItem update;
    update.kind = StatusMenuItem::Kind::update;
    update.title = *title;
    update.action = StatusMenuItem::Action::checkForUpdates;
    items.push_back(update);
  }
  items.push_back(separator());

  StatusMenuItem quit;
  quit.kind = StatusMenuItem::Kind::quit;
  quit.title = T("menu.quit");
  quit.action = StatusMenuItem::Action::terminate;
  quit.keyEquivalent = "q";
  items.push_back(quit);

  // The list is built aside and moved in whole, so the listener sees a complete one when the
  // change is reported.
  items_ = std::move(items);
  changed(StatusMenuChange::Kind::rebuilt);
}

namespace {
// Runs one search and passes either the peers or an error text to the callback. The host is held
// strongly for the length of the search and the model weakly, so a running search does not keep
// the model alive.
asio::awaitable<void> discoveryBody(std::weak_ptr<StatusMenuModel> weak, std::shared_ptr<HubHost> host,
                                    std::map<std::string, std::string> recent, uint64_t generation,
                                    std::function<void(std::weak_ptr<StatusMenuModel>, uint64_t,
                                                       std::optional<std::vector<DesktopPeer>>, std::string)>
                                        done) {
  std::optional<std::vector<DesktopPeer>> found;
  std::string error;
  try {
    auto op = host->findDesktopPeers(std::move(recent), std::nullopt, {});
    found = co_await std::move(op);
  } catch (...) {
    auto e = std::current_exception();
    // Cancellation is passed on rather than reported; otherwise it would appear in the menu as an
    // error text.
    if (isOperationAborted(e)) throw;
    error = exceptionText(e);
  }
  done(weak, generation, std::move(found), std::move(error));
}
}  // namespace

void StatusMenuModel::menuWillOpen() {
  discoveryTask_.cancel();
  // Each opening gets its own number. If the menu is opened twice, a result carrying 1 arrives
  // when the model is at 2 and is ignored, even if the cancellation came too late to stop it.
  uint64_t generation = ++discoveryGeneration_;
  auto recent = readRecentDesktopNames();
  auto done = [](std::weak_ptr<StatusMenuModel> weak, uint64_t gen, std::optional<std::vector<DesktopPeer>> found,
                 std::string error) {
    auto me = weak.lock();
    // A task cancelled meanwhile (the menu closed or opened again) changes nothing.
    if (!me || gen != me->discoveryGeneration_) return;
    if (found) {
      me->peers_ = std::move(*found);
      // Takes effect when the search succeeded but found nobody: peers_ is then empty and the
      // placeholder shows this message.
      me->discoveryMessage_ = T("menu.noPeers");
    } else {
      // A failed search also drops the peers known before, so that the error text becomes visible
      // in their place.
      me->peers_.clear();
      me->discoveryMessage_ = error;
    }
    me->applyPeerItems(me->makePeerMenuItems());
  };
  discoveryTask_ = spawnTask(options_.host->executor(),
                             discoveryBody(weak_from_this(), options_.host, std::move(recent), generation, done),
                             "status menu");
}

void StatusMenuModel::menuDidClose() {
  if (discoveryTask_.valid()) {
    discoveryTask_.cancel();
    // An empty task makes discoveryRunning() false at once, without waiting for the cancelled one
    // to finish.
    discoveryTask_ = Task();
  }
  ++discoveryGeneration_;
}

void StatusMenuModel::applyPeerItems(std::vector<StatusMenuItem> fresh) {
  std::vector<size_t> indices;
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i].tag == StatusMenuItem::kPeerTag) indices.push_back(i);
  // Before the first rebuild there is no peer block to patch; the next menuNeedsUpdate() will use
  // the new peers.
  if (indices.empty()) return;
  // With an equal number of rows the items are rewritten where they stand, so nothing in the open
  // menu moves.
  if (indices.size() == fresh.size()) {
    for (size_t k = 0; k < indices.size(); ++k) {
      StatusMenuItem& old = items_[indices[k]];
      const StatusMenuItem& now = fresh[k];
      old.title = now.title;
      old.action = now.action;
      old.representedObject = now.representedObject;
      old.kind = now.kind;
      changed(StatusMenuChange::Kind::updated, indices[k]);
    }
    return;
  }
  size_t first = indices.front();
  // Removing from the back keeps the remaining indices valid. With old rows at 2 and 3 and three
  // fresh ones, the reports are removed 3, removed 2, then inserted 2, 3 and 4.
  for (auto it = indices.rbegin(); it != indices.rend(); ++it) {
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(*it));
    changed(StatusMenuChange::Kind::removed, *it);
  }
  for (size_t k = 0; k < fresh.size(); ++k) {
    items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(first + k), fresh[k]);
    changed(StatusMenuChange::Kind::inserted, first + k);
  }
}

// Changes only the stored peers, not items(), so the listener is not called; the new peers appear
// at the next rebuild or finished search.
void StatusMenuModel::storeDiscoveredPeers(const std::vector<DesktopPeer>& peers) {
  peers_ = peers;
  discoveryMessage_ = T("menu.noPeers");
}

std::map<std::string, std::string> StatusMenuModel::readRecentDesktopNames() const {
  return options_.loadRecentNames ? options_.loadRecentNames() : std::map<std::string, std::string>();
}

// Once the model is gone, the closure does nothing, so its holder need not drop it first.
std::function<void(const std::vector<DesktopPeer>&)> StatusMenuModel::storeDiscoveredPeersClosure() {
  std::weak_ptr<StatusMenuModel> weak = weak_from_this();
  return [weak](const std::vector<DesktopPeer>& peers) {
    if (auto me = weak.lock()) me->storeDiscoveredPeers(peers);
  };
}

std::function<std::map<std::string, std::string>()> StatusMenuModel::readRecentDesktopNamesClosure() {
  std::weak_ptr<StatusMenuModel> weak = weak_from_this();
  return [weak]() {
    if (auto me = weak.lock()) return me->readRecentDesktopNames();
    return std::map<std::string, std::string>();
  };
}

}  // namespace mk
