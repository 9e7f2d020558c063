/*
 * Keeps the hub window's state and turns host values, peer discovery and user actions into
 * HubState snapshots. Setters compare before storing, and a real change sends a new snapshot
 * through onChange, with grouped changes sent as one. Slow work runs as coroutines on the host's
 * executor; they reach the model through weak references, and what they learn is written back
 * through its methods. Peer discovery and the direct-sharing switch each use an in-flight flag, so
 * a second request does not run beside the first. An epoch counter lets viewing changes reported
 * during a search win over the older answers in its result.
 */
#include "ui/hub_view_model.h"

#include <asio/post.hpp>

#include <algorithm>
#include <exception>
#include <utility>

#include "sys/log.h"
#include "ui/alerts.h"
#include "ui/app_language.h"

namespace mk {

namespace {

const char* boolText(bool v) { return v ? "true" : "false"; }

bool contains(const std::vector<std::string>& list, const std::string& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}



using Weak = std::weak_ptr<HubViewModel>;

// Holds a weak reference while sleeping, so a pending timer does not keep the model alive; if the
// model is gone on waking, the action is skipped.
asio::awaitable<void> timerBody(Weak weak, Clock* clock, Nanos d, std::function<void(HubViewModel&)> then) {
  co_await clock->sleep(d);
  if (auto me = weak.lock()) then(*me);
}

// The callback and the peer are taken by value, so they live in the coroutine frame and stay valid
// if the model goes away while the connection is opening.
asio::awaitable<void> connectBody(Weak weak, std::function<asio::awaitable<void>(DesktopPeer)> open, DesktopPeer peer) {
  if (weak.expired() || !open) co_return;
  co_await open(std::move(peer));
}

// The strong reference stays in this frame for the whole refresh, so the model is not destroyed
// while refreshPeers works on its members.
asio::awaitable<void> refreshPeersBody(Weak weak, bool skip, bool background) {
  auto me = weak.lock();
  if (!me) co_return;
  co_await me->refreshPeers(skip, background);
}

}  // namespace

// This text is also what is stored under "ShareTab"; the constructor recognises "direct", so
// changing it here alone would lose the remembered tab.
const char* shareTabText(ShareTab tab) { return tab == ShareTab::direct ? "direct" : "tailscale"; }

// The model has to be owned by a shared_ptr, because its tasks take weak_from_this(). The host's
// values are loaded before the model is handed out, so callers do not see bare field defaults.
std::shared_ptr<HubViewModel> HubViewModel::create(std::shared_ptr<HubHost> host, HubCallbacks callbacks,
                                                   std::optional<sys::UserDefaults> defaults) {
  auto model = std::make_shared<HubViewModel>(std::move(host), std::move(callbacks),
                                              defaults ? std::move(*defaults) : sys::UserDefaults());
  model->refresh();
  return model;
}

HubViewModel::HubViewModel(std::shared_ptr<HubHost> host, HubCallbacks callbacks, sys::UserDefaults defaults)
    : host_(std::move(host)), callbacks_(std::move(callbacks)), defaults_(std::move(defaults)) {
  // A missing or unknown stored value compares unequal to "direct" and gives the Tailscale tab.
  shareTab_ = defaults_.stringValue("ShareTab") == std::optional<std::string>("direct") ? ShareTab::direct
                                                                                       : ShareTab::tailscale;
}

// Ends the pending reset timers, which hold the clock by plain pointer. Their callbacks need a
// live model, so there is nothing left for them to do.
HubViewModel::~HubViewModel() {
  copyResetTask_.cancel();
  directCopyResetTask_.cancel();
  peerCopyResetTask_.cancel();
  aiCopyResetTask_.cancel();
  for (auto& [id, task] : wakeFeedbackTasks_) task.cancel();
}

// --- change notification

template <typename T>
void HubViewModel::publish(T& field, T value) {
  // An equal value causes no notification, which is why callers can publish everything on each
  // reload without making the view redraw.
  if (field == value) return;
  field = std::move(value);
  notifyChanged();
}

// Inside a batch the change is just marked; the outermost batch sends the snapshot when it ends.
void HubViewModel::notifyChanged() {
  if (batchDepth_ > 0) {
    pendingChange_ = true;
    return;
  }
  if (onChange) onChange(state());
}

// Batches may nest: with depth 2 the inner one ends at 1 and stays silent, and the outer one
// reaches 0 and sends one snapshot for both.
template <typename F>
void HubViewModel::batch(F&& changes) {
  ++batchDepth_;
  try {
    changes();
  } catch (...) {
    // The depth must drop on a throw too, or later changes would be held back for good. Changes
    // made before the throw stay marked and go out when a later outermost batch ends.
    --batchDepth_;
    throw;
  }
  --batchDepth_;
  if (batchDepth_ == 0 && pendingChange_) {
    // Cleared before the callback, so a batch started from within onChange begins with a clean
    // mark.
    pendingChange_ = false;
    if (onChange) onChange(state());
  }
}

// Most values are copies of fields, but the language, the controlling peers, the update state and
// the version are read afresh here. publish does not see those change, so whoever changes them has
// to cause a notification some other way.
HubState HubViewModel::state() const {
  HubState s;
  s.languageCode = AppLanguage::shared().code();
  s.deviceName = deviceName_;
  s.remoteURL = remoteURL_;
  s.networkError = networkError_;
  s.displayError = displayError_;
  s.screenRecording = screenRecording_;
  s.accessibility = accessibility_;
  s.launchAtLogin = launchAtLogin_;
  s.lockScreenAccess = lockScreenAccess_;
  s.connections = connections_;
  s.peers = peers_;
  for (const auto& p : peers_)
    if (host_->isViewedBy(p.id)) s.controllingPeerIDs.insert(p.id);
  s.connectingPeerIDs = connectingPeerIDs_;
  s.wakingPeerIDs = wakingPeerIDs_;
  s.peerWakeFeedback = peerWakeFeedback_;
  s.copiedPeerID = copiedPeerID_;
  s.discovering = discovering_;
  s.discoveryError = discoveryError_;
  s.copied = copied_;
  s.directEnabled = directEnabled_;
  s.directPort = directPort_;
  s.directToken = directToken_;
  s.directInterfaces = directInterfaces_;
  s.selectedDirectAddress = selectedDirectAddress_;
  s.directError = directError_;
  s.directCopied = directCopied_;
  s.shareTab = shareTab_;
  s.aiCopiedTarget = aiCopiedTarget_;
  s.updateState = host_->updateState();
  s.appVersion = host_->appVersion();
  return s;
}

// --- grouped updates

void HubViewModel::beginDiscovery() {
  batch([&] {
    publish(discovering_, true);
    publish(discoveryError_, std::optional<std::string>());
  });
}

// Used when the host has no node list. The network error becomes the discovery error in the same
// snapshot that empties the list, so the empty card appears together with its reason.
void HubViewModel::clearPeersWithoutAccess() {
  batch([&] {
    publish(peers_, std::vector<DesktopPeer>());
    publish(discoveryError_, host_->networkError());
  });
}

// The old error and the new list change in one snapshot, so the view is not drawn with fresh peers
// beside a stale error.
void HubViewModel::applyDiscoveredPeers(std::vector<DesktopPeer> list) {
  batch([&] {
    publish(discoveryError_, std::optional<std::string>());
    publish(peers_, std::move(list));
  });
}

// Leaves directEnabled_ alone on purpose: the user may have flipped the switch again while the
// last change was applied. finishDirectSwitch brings that field in line at the end.
void HubViewModel::reloadDirectState() {
  batch([&] {
    auto config = host_->directConfig();
    publish(directPort_, config.port);
    publish(directToken_, config.token);
    publish(directError_, host_->directError());
  });
}

void HubViewModel::endDiscovery() {
  // Cleared before publishing, so a refresh started from the change callback is not turned away as
  // a duplicate.
  refreshInFlight_ = false;
  publish(discovering_, false);
}

// --- reload

void HubViewModel::refresh() {
  batch([&] {
    publish(deviceName_, host_->deviceName());
    publish(remoteURL_, host_->remoteURL());
    publish(networkError_, host_->networkError());
    publish(displayError_, host_->displayError());
    auto perms = host_->permissions();
    publish(screenRecording_, perms.screen);
    publish(accessibility_, perms.control);
    publish(launchAtLogin_, host_->launchAtLogin());
    publish(lockScreenAccess_, host_->lockScreenAccess());
    // Read before publish overwrites it, to detect the first connection: going from 0 to 2 asks
    // for the stale-update check, going from 1 to 2 does not.
    int before = connections_;
    publish(connections_, static_cast<int>(host_->connections()));
    if (before == 0 && connections_ >= 1) host_->checkIfStale(kStaleUpdateAge);
    auto config = host_->directConfig();
    // While a switch is being applied, the field holds the user's wish and the config may still
    // hold the old value. Publishing it would make the switch jump back.
    if (!directInFlight_) publish(directEnabled_, config.enabled);
    publish(directPort_, config.port);
    publish(directToken_, config.token);
    publish(directError_, host_->directError());
    auto interfaces = host_->directInterfaces();
    std::string selected = selectedDirectAddress_;
    bool kept = std::any_of(interfaces.begin(), interfaces.end(),
                            [&](const DirectNetworkInterface& i) { return i.address == selected; });
    if (!kept) selected = interfaces.empty() ? std::string() : interfaces.front().address;
    publish(directInterfaces_, std::move(interfaces));
    publish(selectedDirectAddress_, std::move(selected));
  });
}

// --- device list

asio::awaitable<void> HubViewModel::refreshPeers(bool skipTailnetSync, bool background) {
  Weak weak = weak_from_this();
  std::shared_ptr<HubHost> host = host_;
  // Without Tailscale access, a background refresh is pointless while direct sharing is on, so it
  // ends before anything visible changes. A refresh the user asks for still goes on and shows the
  // error.
  if (background && !host->hasTailscaleAccess() && directEnabled_) co_return;
  host->checkIfStale(kStaleUpdateAge);
  // A request during a running search is dropped, not queued. Nothing suspends between this test
  // and setting the flag, so two refreshes on the same executor cannot both pass.
  if (refreshInFlight_) co_return;
  refreshInFlight_ = true;
  // A background retry over an empty list that already shows an error keeps that error in place,
  // instead of swapping it for the spinner and back on every attempt.
  if (!(background && discoveryError_ && peers_.empty())) beginDiscovery();
  // Marks the moment the search starts; viewing reports that come later get a higher number and
  // take precedence over its result.
  uint64_t epoch = viewingEpoch_;

  if (!skipTailnetSync && callbacks_.onSyncTailnet) {
    auto sync = callbacks_.onSyncTailnet;
    std::exception_ptr failure;
    try {
      co_await sync();
    } catch (...) {
      failure = std::current_exception();
    }
    // A failed sync does not stop the refresh, which goes on with the nodes the host has.
    // Cancellation is different: it ends the discovery state and is passed on.
    if (failure && isOperationAborted(failure)) {
      if (auto me = weak.lock()) me->endDiscovery();
      std::rethrow_exception(failure);
    }
  }
  auto me = weak.lock();
  if (!me) co_return;

  auto nodes = host->peerNodes();
  if (!nodes) {
    clearPeersWithoutAccess();
    if (callbacks_.onPeersUpdated) callbacks_.onPeersUpdated({});
    endDiscovery();
    co_return;
  }
  PeerProgress progress;
  // Partial lists are wanted when nothing is shown yet. With rows already on screen, a short first
  // part would make known peers vanish until the search ends.
  if (peers_.empty()) {
    Executor ex = host->executor();
    progress = [weak, epoch, ex](const std::vector<DesktopPeer>& partial) {
      // Called on the discovery's own queue: the model is touched on the main thread only.
      asio::post(ex, [weak, epoch, partial] {
        if (auto model = weak.lock()) model->showPartialPeers(partial, epoch);
      });
    };
  }
  auto recent = callbacks_.readRecent ? callbacks_.readRecent() : std::map<std::string, std::string>();
  // Gives up this coroutine's own reference for the long search. From here members must not be
  // touched until the weak reference locks again; the search uses the local host and moved values.
  me.reset();

  std::optional<std::vector<DesktopPeer>> found;
  std::exception_ptr failure;
  try {
    found = co_await host->findDesktopPeers(std::move(recent), std::move(nodes), std::move(progress));
  } catch (...) {
    failure = std::current_exception();
  }
  me = weak.lock();
  if (!me) co_return;
  // A failed search keeps the peers already shown and adds the error text. A cancelled one sets no
  // error, but must still clear the in-flight flag, or later refreshes would be refused.
  if (failure) {
    if (!isOperationAborted(failure)) publish(discoveryError_, std::optional<std::string>(exceptionText(failure)));
    endDiscovery();
    if (isOperationAborted(failure)) std::rethrow_exception(failure);
    co_return;
  }
  auto list = applyViewingUpdates(std::move(*found), epoch);
  applyDiscoveredPeers(list);
  if (callbacks_.onPeersUpdated) callbacks_.onPeersUpdated(list);
  // Comes last: once the flag is down, partial lists still queued on the executor are ignored.
  endDiscovery();
}

void HubViewModel::startRefreshPeers(bool skipTailnetSync, bool background) {
  spawnTask(host_->executor(), refreshPeersBody(weak_from_this(), skipTailnetSync, background), "hub");
}

// Accepts a partial list while a search runs and if it is longer than what is shown: with 3 peers
// on screen, a part of 3 is ignored and one of 4 replaces them. The list therefore grows during a
// search and does not shrink.
void HubViewModel::showPartialPeers(const std::vector<DesktopPeer>& partial, uint64_t epoch) {
  if (!refreshInFlight_ || partial.size() <= peers_.size()) return;
  auto list = applyViewingUpdates(partial, epoch);
  applyDiscoveredPeers(list);
  if (callbacks_.onPeersUpdated) callbacks_.onPeersUpdated(list);
}

// --- viewing bookkeeping

void HubViewModel::setPeerViewing(const std::string& peerID, bool viewing) {
  ++viewingEpoch_;
  // Recorded even if the peer is not listed or already has this value, because a running search
  // may still deliver an older answer for it.
  peerViewingUpdates_[peerID] = {viewing, viewingEpoch_};
  auto it = std::find_if(peers_.begin(), peers_.end(), [&](const DesktopPeer& p) { return p.id == peerID; });
  if (it == peers_.end() || it->viewing == viewing) return;
  // Works on a copy, since publish compares with the field; changing peers_ in place would look
  // like no change and notify nobody.
  auto list = peers_;
  list[static_cast<size_t>(it - peers_.begin())].viewing = viewing;
  publish(peers_, list);
  if (callbacks_.onPeersUpdated) callbacks_.onPeersUpdated(list);
}

// Corrects a found list with viewing reports newer than the search. If the search began at epoch
// 4, a report numbered 5 overrides the found value, while one numbered 3 is ignored because the
// search asked later.
std::vector<DesktopPeer> HubViewModel::applyViewingUpdates(std::vector<DesktopPeer> list, uint64_t epoch) const {
  if (epoch >= viewingEpoch_) return list;
  for (auto& peer : list) {
    auto it = peerViewingUpdates_.find(peer.id);
    if (it != peerViewingUpdates_.end() && it->second.second > epoch && it->second.first != peer.viewing)
      peer.viewing = it->second.first;
  }
  return list;
}

namespace {
asio::awaitable<void> recheckBody(Weak weak, std::shared_ptr<HubHost> host, std::string id, std::string url) {
  auto answer = co_await host->probePeer(std::move(url));
  if (!answer) co_return;
  auto me = weak.lock();
  if (!me) co_return;
  // A peer now being connected is left alone: its viewing state is about to change, and the probe
  // may have been answered before that.
  if (contains(me->connectingPeerIDs(), id)) co_return;
  me->setPeerViewing(id, *answer);
}
}  // namespace

void HubViewModel::recheckViewingPeers() {
  // Each probe is a task of its own, so answers are handled as they arrive.
  for (const auto& p : peers_) {
    // Asks just the peers marked as viewing, so the probes confirm or clear existing marks. An
    // unanswered probe leaves the mark as it is.
    if (!p.online || !p.viewing || !p.url) continue;
    spawnTask(host_->executor(), recheckBody(weak_from_this(), host_, p.id, *p.url), "hub");
  }
}

void HubViewModel::setConnectingPeerIDs(std::vector<std::string> ids) { publish(connectingPeerIDs_, std::move(ids)); }

// --- timers

Task HubViewModel::startTimer(Nanos d, std::function<void(HubViewModel&)> then) {
  return spawnTask(host_->executor(), timerBody(weak_from_this(), &host_->clock(), d, std::move(then)), "hub");
}

Task HubViewModel::startTask(asio::awaitable<void> work) { return spawnTask(host_->executor(), std::move(work), "hub"); }

// --- actions

void HubViewModel::connect(const DesktopPeer& peer) {
  // Guards against a second connection to the same peer. The ids come in through
  // setConnectingPeerIDs; connect does not add them itself.
  if (contains(connectingPeerIDs_, peer.id)) return;
  startTask(connectBody(weak_from_this(), callbacks_.onOpenPeer, peer));
}

void HubViewModel::copyRemoteLink() {
  if (!remoteURL_) return;
  host_->clipboard().setPlainText(*remoteURL_);
  publish(copied_, true);
  // Without this, the timer of an earlier copy would clear the mark too soon after a second click.
  copyResetTask_.cancel();
  copyResetTask_ = startTimer(kLinkCopiedFor, [](HubViewModel& m) { m.publish(m.copied_, false); });
}

// Gives no link unless sharing is on with a token and at least one interface. A selected address
// that is no longer in the list falls back to the first interface.
std::optional<std::string> HubViewModel::directShareLink() const {
  if (!directEnabled_ || directToken_.empty() || directInterfaces_.empty()) return std::nullopt;
  const DirectNetworkInterface* chosen = &directInterfaces_.front();
  for (const auto& i : directInterfaces_)
    if (i.address == selectedDirectAddress_) {
      chosen = &i;
      break;
    }
  return directShareURL(chosen->address, directPort_, directToken_);
}

void HubViewModel::copyDirectLink() {
  auto link = directShareLink();
  if (!link) return;
  host_->clipboard().setPlainText(*link);
  publish(directCopied_, true);
  directCopyResetTask_.cancel();
  directCopyResetTask_ = startTimer(kLinkCopiedFor, [](HubViewModel& m) { m.publish(m.directCopied_, false); });
}

void HubViewModel::copyPeerURL(const DesktopPeer& peer) {
  if (!peer.url) return;
  host_->clipboard().setPlainText(*peer.url);
  publish(copiedPeerID_, std::optional<std::string>(peer.id));
  peerCopyResetTask_.cancel();
  peerCopyResetTask_ =
      startTimer(kPeerCopiedFor, [](HubViewModel& m) { m.publish(m.copiedPeerID_, std::optional<std::string>()); });
}

// Copies a report about the target's current error, and does nothing when there is none. With no
// remote link and sharing off on port 7444, the setup status reads "tailscaleURL=none,
// directEnabled=false, directPort=7444".
void HubViewModel::copyForAI(AICopyTarget target) {
  std::string remote = remoteURL_.value_or("none");
  std::string context, status;
  std::optional<std::string> error;
  switch (target) {
    case AICopyTarget::tailscaleSetup:
      error = networkError_;
      context = "Tailscale host setup";
      status = "tailscaleURL=" + remote + ", directEnabled=" + boolText(directEnabled_) +
               ", directPort=" + std::to_string(directPort_);
      break;
    case AICopyTarget::directNetwork:
      error = directError_;
      context = "Direct Network (port " + std::to_string(directPort_) + ")";
      status = std::string("enabled=") + boolText(directEnabled_) + ", port=" + std::to_string(directPort_) +
               ", interfaces=" + std::to_string(directInterfaces_.size());
      break;
    case AICopyTarget::peerDiscovery:
      error = discoveryError_;
      context = "Tailscale peer discovery";
      status = "tailscaleURL=" + remote + ", directEnabled=" + boolText(directEnabled_);
      break;
  }
  if (!error) return;
  // The qualifier is needed: inside this class the plain name finds the method, not the free
  // function.
  mk::copyForAI(context, *error, status, host_->clipboard());
  publish(aiCopiedTarget_, std::optional<AICopyTarget>(target));
  aiCopyResetTask_.cancel();
  aiCopyResetTask_ = startTimer(kAICopiedFor, [target](HubViewModel& m) {
    // Clears its own mark only; a copy for another card may have replaced it meanwhile.
    if (m.aiCopiedTarget_ == target) m.publish(m.aiCopiedTarget_, std::optional<AICopyTarget>());
  });
}

namespace {
// Applies the user's wishes one after another until none is left. Flips made during an update
// overwrite each other, so after "on" is sent, a quick "off" and "on" cost one further update with
// "on", not two.
asio::awaitable<void> directSwitchBody(Weak weak, std::shared_ptr<HubHost> host) {
  for (;;) {
    auto me = weak.lock();
    if (!me) co_return;
    auto wanted = me->takeDesiredDirectEnabled();
    // No suspension lies between finding no wish and clearing the flag, so a new wish cannot slip
    // in and be left without a task.
    if (!wanted) {
      me->finishDirectSwitch();
      co_return;
    }
    me.reset();
    std::exception_ptr failure;
    try {
      co_await host->updateDirect(*wanted, std::nullopt, false);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure && isOperationAborted(failure)) std::rethrow_exception(failure);
    me = weak.lock();
    if (!me) co_return;
    me->directSwitchApplied(failure ? std::optional<std::string>(exceptionText(failure)) : std::nullopt);
  }
}
}  // namespace

std::optional<bool> HubViewModel::takeDesiredDirectEnabled() {
  auto v = desiredDirectEnabled_;
  desiredDirectEnabled_.reset();
  return v;
}

void HubViewModel::finishDirectSwitch() {
  // Must precede refresh, which skips directEnabled_ while the flag is set. The switch then shows
  // the host's real value, also after a failure.
  directInFlight_ = false;
  refresh();
}

void HubViewModel::directSwitchApplied(const std::optional<std::string>& failure) {
  if (!failure) {
    reloadDirectState();
  } else {
    logLine("Direct Network", *failure);
    publish(directError_, failure);
  }
}

void HubViewModel::setDirectEnabled(bool enabled) {
  // The switch moves at once, before the host has answered. If a task is already running, storing
  // the wish is enough, as its next round picks it up.
  publish(directEnabled_, enabled);
  desiredDirectEnabled_ = enabled;
  if (directInFlight_) return;
  directInFlight_ = true;
  startTask(directSwitchBody(weak_from_this(), host_));
}

namespace {
// Runs one host action (keeping its host alive) while the model exists, logs its failure under `area`, then reloads so the view
// shows the host's real state.
asio::awaitable<void> actionThenRefresh(Weak weak, std::shared_ptr<HubHost> keepHost, const char* area,
                                        asio::awaitable<void> action) {
  // An asio awaitable does not start until it is awaited, so leaving here means the action never
  // runs.
  if (weak.expired()) co_return;
  try {
    co_await std::move(action);
  } catch (const asio::system_error& e) {
    // Cancellation is passed on without logging or reloading. This handler must come before the
    // general one, which would also catch a system_error.
    if (e.code() == asio::error::operation_aborted) throw;
    logLine(area, e.what());
  } catch (const std::exception& e) {
    logLine(area, e.what());
  }
  if (auto me = weak.lock()) me->refresh();
}

asio::awaitable<void> rotate(std::shared_ptr<HubHost> host) { co_await host->updateDirect(std::nullopt, std::nullopt, true); }
}  // namespace

void HubViewModel::rotateDirectToken() {
  startTask(actionThenRefresh(weak_from_this(), host_, "Direct Network", rotate(host_)));
}

asio::awaitable<std::optional<std::string>> HubViewModel::setDirectPort(uint16_t port) {
  // Gives the error text for the port editor, or none on success; cancellation is thrown instead.
  // The reload happens either way, so a refused port is replaced by the one the host really uses.
  Weak weak = weak_from_this();
  std::shared_ptr<HubHost> host = host_;
  std::optional<std::string> error;
  std::exception_ptr failure;
  try {
    co_await host->updateDirect(std::nullopt, port, false);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && isOperationAborted(failure)) std::rethrow_exception(failure);
  if (failure) error = exceptionText(failure);
  if (auto me = weak.lock()) me->refresh();
  co_return error;
}

void HubViewModel::setLaunchAtLogin(bool enabled) {
  startTask(actionThenRefresh(weak_from_this(), host_, "login item", host_->setLaunchAtLogin(enabled)));
}

namespace {
// Registering the daemon's service may need rights the user does not have: the system's own message is
// shown, and the reload puts the box back to the service's real state.
asio::awaitable<void> remoteUnlockBody(Weak weak, std::shared_ptr<HubHost> host, bool enabled) {
  if (weak.expired()) co_return;
  std::exception_ptr failure;
  try {
    co_await host->setLockScreenAccess(enabled);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && isOperationAborted(failure)) std::rethrow_exception(failure);
  auto me = weak.lock();
  if (!me) co_return;
  if (failure) {
    const std::string message = exceptionText(failure);
    logLine("daemon", message);
    const AppLanguage& lang = AppLanguage::shared();
    showFailureAlert("remote-unlock-failed", lang.text("footer.remoteUnlockFailed"), message, "Remote unlock",
                     message, std::string("requested=") + (enabled ? "on" : "off"), host->alerts(),
                     host->clipboard());
  }
  me->refresh();
}
}  // namespace

void HubViewModel::setRemoteUnlock(bool enabled) {
  startTask(remoteUnlockBody(weak_from_this(), host_, enabled));
}

void HubViewModel::setShareTab(ShareTab tab) {
  try {
    // If the choice cannot be stored, this is just logged, and the tab still changes for the
    // running session.
    defaults_.setValue("ShareTab", shareTabText(tab));
  } catch (const std::exception& e) {
    logLine("hub", e.what());
  }
  publish(shareTab_, tab);
}

// The address is not checked here; directShareLink falls back for an unknown one, and the next
// refresh replaces it.
void HubViewModel::setSelectedDirectAddress(const std::string& address) { publish(selectedDirectAddress_, address); }

// --- wake

namespace {
asio::awaitable<void> wakeBody(Weak weak, std::shared_ptr<HubHost> host, std::string id, std::vector<LANInterface> lan,
                               std::vector<DesktopPeer> peers, std::string label) {
  if (weak.expired()) co_return;
  std::optional<WakeResult> result;
  std::exception_ptr failure;
  try {
    result = co_await host->relayWake(std::move(lan), std::move(peers), std::move(label));
  } catch (...) {
    failure = std::current_exception();
  }
  auto me = weak.lock();
  if (!me) co_return;
  if (failure && isOperationAborted(failure)) {
    // Removes the waking mark without any feedback before passing the cancellation on; otherwise
    // wake would refuse this peer from then on.
    me->wakeFinished(id, std::nullopt, std::nullopt);
    std::rethrow_exception(failure);
  }
  me->wakeFinished(id, result, failure ? std::optional<std::string>(exceptionText(failure)) : std::nullopt);
}
}  // namespace

void HubViewModel::wake(const DesktopPeer& peer) {
  // Waking makes sense for an offline peer with known LAN data, and one request per peer runs at a
  // time.
  if (peer.online || peer.lan.empty() || contains(wakingPeerIDs_, peer.id)) return;
  auto waking = wakingPeerIDs_;
  waking.push_back(peer.id);
  publish(wakingPeerIDs_, std::move(waking));
  auto feedback = peerWakeFeedback_;
  feedback.erase(peer.id);
  publish(peerWakeFeedback_, std::move(feedback));
  // The timer of an earlier message would otherwise erase the feedback of this new attempt.
  if (auto it = wakeFeedbackTasks_.find(peer.id); it != wakeFeedbackTasks_.end()) it->second.cancel();
  startTask(wakeBody(weak_from_this(), host_, peer.id, peer.lan, peers_, deviceName_));
}

void HubViewModel::wakeFinished(const std::string& id, const std::optional<WakeResult>& result,
                                const std::optional<std::string>& failure) {
  if (result) {
    auto feedback = peerWakeFeedback_;
    feedback[id] = WakeFeedback{AppLanguage::shared().text("devices.wakeSentVia", {{"host", result->via}}), false,
                                std::nullopt};
    publish(peerWakeFeedback_, std::move(feedback));
    wakeFeedbackTasks_[id].cancel();
    // When the "sent" message expires, a background refresh follows, so a peer that has woken by
    // then can appear online without the user asking.
    wakeFeedbackTasks_[id] = startTimer(kWakeSentFor, [id](HubViewModel& m) {
      auto fb = m.peerWakeFeedback_;
      fb.erase(id);
      m.publish(m.peerWakeFeedback_, std::move(fb));
      m.startRefreshPeers(false, true);
    });
  } else if (failure) {
    const std::string& d = *failure;
    // The cause is recognised by words in the error text, so rewording those messages where they
    // are thrown would turn this case into the general failure.
    bool noRelay = d.find("no online Marrowkite peer") != std::string::npos || d.find("Not on ") != std::string::npos;
    auto feedback = peerWakeFeedback_;
    feedback[id] = WakeFeedback{AppLanguage::shared().text(noRelay ? "devices.wakeNoRelay" : "devices.wakeFailed"),
                                true, d.empty() ? std::nullopt : std::optional<std::string>(d)};
    publish(peerWakeFeedback_, std::move(feedback));
    wakeFeedbackTasks_[id].cancel();
    wakeFeedbackTasks_[id] = startTimer(kWakeFailedFor, [id](HubViewModel& m) {
      auto fb = m.peerWakeFeedback_;
      fb.erase(id);
      m.publish(m.peerWakeFeedback_, std::move(fb));
    });
  }
  // Runs for success, failure and cancellation alike. It comes after the feedback is published, so
  // the row goes from waking to its message with no snapshot in between that shows neither.
  auto waking = wakingPeerIDs_;
  waking.erase(std::remove(waking.begin(), waking.end(), id), waking.end());
  publish(wakingPeerIDs_, std::move(waking));
}

}  // namespace mk
