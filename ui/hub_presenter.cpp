/*
 * Turns a snapshot of the hub's state into view structures holding finished texts, colours and
 * flags, so that the drawing code has no decisions left to make. presentHub() builds the whole
 * window and calls the narrower functions for the pill, cards, banner, peer rows and footer; none
 * of them changes the state they are given. Texts are looked up in the shared language while a
 * view is built, so a language change needs a new view. HubRenderTracker is the part with memory:
 * it compares a new state with what it last recorded and tells how much has to be redrawn.
 */
#include "ui/hub_presenter.h"

#include <algorithm>
#include <cmath>

#include "net/ts_access.h"
#include "ui/alerts.h"
#include "ui/app_language.h"
#include "ui/product.h"
#include "ui/status_menu_model.h"

namespace mk {

namespace {

std::string T(std::string_view key, const AppLanguage::Params& params = {}) {
  return AppLanguage::shared().text(key, params);
}

bool contains(const std::vector<std::string>& list, const std::string& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// Text made only of whitespace gives an empty string. The end position is inclusive, hence the +
// 1: for " fra" b is 1 and e is 3, so three characters are kept.
std::string trimmed(std::string_view s) {
  const char* ws = " \t\n\r\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// Falls back to the first interface when the selected address is no longer in the list, and gives
// null only for an empty list. The pointer leads into the state's own vector, so it must not
// outlive that state.
const DirectNetworkInterface* chosenInterface(const HubState& s) {
  if (s.directInterfaces.empty()) return nullptr;
  for (const auto& i : s.directInterfaces)
    if (i.address == s.selectedDirectAddress) return &i;
  return &s.directInterfaces.front();
}

// The scheme is cut off so that an error text can be matched whether or not it spells the address
// with one.
std::string consoleAddressWithoutScheme() {
  std::string_view dns = kTailscaleAdminConsoleDNS;
  auto pos = dns.find("://");
  if (pos != std::string_view::npos) dns.remove_prefix(pos + 3);
  return std::string(dns);
}

}  // namespace

ButtonView copyLinkButton(bool copied) {
  ButtonView b;
  b.shown = true;
  b.variant = copied ? ButtonVariant::success : ButtonVariant::primary;
  b.title = T(copied ? "share.copied" : "share.copyLink");
  b.leadingSymbol = copied ? "checkmark" : "link";
  // Both states' titles and symbols are listed whichever is showing, so the reserve stays the same
  // when the button flips to its copied state and back.
  b.reserveTitles = {T("share.copyLink"), T("share.copied")};
  b.reserveSymbols = {"link", "checkmark"};
  return b;
}

ButtonView aiCopyButton(bool copied) {
  ButtonView b;
  b.shown = true;
  b.variant = copied ? ButtonVariant::success : ButtonVariant::secondary;
  b.title = T(copied ? "ai.copied" : "ai.copy");
  b.leadingSymbol = copied ? "checkmark" : "doc.on.doc";
  return b;
}

StatusPillView presentStatusPill(const HubState& s) {
  // A link alone is not enough: with a network error present the Tailscale path counts as down
  // even if the link is still known.
  bool tailscaleReady = s.remoteURL && !s.networkError;
  bool directReady = s.directEnabled && !s.directError;
  bool granted = s.screenRecording && s.accessibility;
  StatusPillView pill;
  // One working path is enough to be online. Being offline is tested before the permissions, so a
  // host with neither path says offline even when permissions are missing too.
  if (!tailscaleReady && !directReady) {
    pill.text = T("status.offline");
  } else if (!granted) {
    pill.text = T("status.setupNeeded");
  } else {
    // This branch returns early with the green dot; the two others share the orange colours set
    // after it. Zero connections reads as ready, one or more shows the count.
    pill.text = s.connections >= 1 ? T("status.connected", {{"count", std::to_string(s.connections)}})
                                   : T("status.ready");
    pill.dot = HubColor::systemGreen;
    pill.textColor = HubColor::labelSoft;
    return pill;
  }
  pill.dot = HubColor::systemOrange;
  pill.textColor = HubColor::systemOrange;
  return pill;
}

TailscaleCardView presentTailscaleCard(const HubState& s, const std::string& hostDeviceType) {
  TailscaleCardView v;
  v.deviceName = s.deviceName;
  v.deviceSymbol = hostDeviceType == "desktop" ? "desktopcomputer" : "laptopcomputer";
  bool consoleHint = false, unexpected = false;
  if (s.networkError) {
    const std::string& e = *s.networkError;
    // The console hint is recognised by the address inside the error text, so rewording that
    // message without the address would turn the hint and its button off.
    consoleHint = e.find(consoleAddressWithoutScheme()) != std::string::npos;
    // Tailscale refused this user: the card says the one command that mends it.
    const bool operatorNeeded = e == TSAccess::kOperatorNeeded;
    // Unexpected means none of the three known kinds. Only then is the general failure text shown
    // with the button for copying to an AI; a known connect message is shown word for word.
    unexpected = !consoleHint && !operatorNeeded && !isTailscaleConnectMessage(e);
    v.subtitle = consoleHint      ? T("tailscale.httpsRequired")
                 : operatorNeeded ? T("tailscale.operatorNeeded")
                 : unexpected     ? T("ai.tailscaleFailed")
                                  : e;
    v.subtitleColor = HubColor::systemOrange;
  } else {
    v.subtitle = T(s.remoteURL ? "share.scanOrCopy" : "share.connecting");
    v.subtitleColor = HubColor::secondaryLabel;
  }
  if (consoleHint) {
    v.consoleButton.shown = true;
    v.consoleButton.variant = ButtonVariant::secondary;
    v.consoleButton.title = T("tailscale.openConsole");
    v.consoleButton.leadingSymbol = "arrow.up.right";
  }
  if (unexpected) v.aiCopyButton = aiCopyButton(s.aiCopiedTarget == AICopyTarget::tailscaleSetup);
  // The button and the QR code depend on the link alone, so both stay available beside an error
  // while a link is known.
  if (s.remoteURL) v.copyButton = copyLinkButton(s.copied);
  v.qrText = s.remoteURL;
  return v;
}

std::optional<std::string> directCardLink(const HubState& s) {
  // No link is built while the network is off or the token is still empty, as it would not carry
  // what directShareURL() needs.
  if (!s.directEnabled || s.directToken.empty()) return std::nullopt;
  auto* chosen = chosenInterface(s);
  if (!chosen) return std::nullopt;
  return directShareURL(chosen->address, s.directPort, s.directToken);
}

DirectCardView presentDirectCard(const HubState& s) {
  DirectCardView v;
  std::string port = std::to_string(s.directPort);
  v.title = T("direct.title");
  v.port = s.directPort;
  v.portText = ":" + port;
  v.portAccessibilityLabel = T("direct.portTitle") + " :" + port;
  v.portToolTip = T("direct.portTooltip");
  v.portPillShown = s.directEnabled;
  v.badgeTone = s.directEnabled ? BadgeTone::accent : BadgeTone::muted;
  // The error is handled before the early return below, so it is shown with its AI row even when
  // the network is switched off.
  if (s.directError) {
    v.subtitle = T("ai.directFailed");
    v.subtitleColor = HubColor::systemOrange;
    v.aiRowShown = true;
    v.aiCopyButton = aiCopyButton(s.aiCopiedTarget == AICopyTarget::directNetwork);
  } else {
    v.subtitle = T(s.directEnabled ? "direct.active" : "direct.inactive");
    v.subtitleColor = HubColor::secondaryLabel;
  }
  v.switchOn = s.directEnabled;
  v.expanded = s.directEnabled;
  // When off, the picker, copy and rotate buttons and QR text keep their defaults, and an open
  // port editor is told to close.
  if (!s.directEnabled) {
    v.closePortEditor = true;
    return v;
  }
  if (s.directInterfaces.empty()) {
    v.noInterfaceText = T("direct.noInterface");
  } else {
    // Cannot be null here, because the list was just found not to be empty.
    const DirectNetworkInterface* chosen = chosenInterface(s);
    v.pickerShown = true;
    v.selectedInterfaceAddress = chosen->address;
    v.interfaceLabel = chosen->display;
    // With a single interface there is nothing to choose, so the chevron is hidden, though the
    // menu still gets its one entry.
    v.chevronShown = s.directInterfaces.size() != 1;
    for (const auto& i : s.directInterfaces)
      v.interfaceMenu.push_back({i.display, i.address, i.address == chosen->address});
  }
  // The QR code and the copy button's enabled flag come from this one link, so they agree. Without
  // an interface or token the button is still shown, but disabled.
  auto link = directCardLink(s);
  v.copyButton = copyLinkButton(s.directCopied);
  v.copyButton.enabled = link.has_value();
  v.rotateButton.shown = true;
  v.rotateButton.variant = ButtonVariant::plain;
  v.rotateButton.title = T("direct.rotateHelp");
  v.rotateButton.leadingSymbol = "arrow.clockwise";
  v.qrText = link;
  return v;
}

PermissionsBannerView presentPermissionsBanner(const HubState& s) {
  auto row = [](std::string name, std::string description, bool granted, bool primary, std::string symbol,
                std::string kind) {
    PermissionRowView r;
    r.name = std::move(name);
    r.description = std::move(description);
    r.granted = granted;
    // A granted row replaces its own symbol with the checkmark and hides the grant button,
    // whatever the primary flag says.
    r.symbol = granted ? "checkmark" : std::move(symbol);
    r.tone = granted ? BadgeTone::success : BadgeTone::caution;
    r.titleColor = granted ? HubColor::secondaryLabel : HubColor::label;
    r.grantedText = T("perm.granted");
    r.grantButton.shown = !granted;
    r.grantButton.variant = primary ? ButtonVariant::primary : ButtonVariant::secondary;
    r.grantButton.title = T("perm.grant");
    r.kind = std::move(kind);
    return r;
  };
  PermissionsBannerView b;
  b.header = T("perm.title");
  b.screen = row(T("perm.screenName"), T("perm.screenDesc"), s.screenRecording, !s.screenRecording, "record.circle",
                 "screen");
  // The second grant button is primary only once screen access is granted, so at most one button
  // stands out. With both missing, screen is primary and control secondary; after screen is
  // granted, control becomes primary.
  b.accessibility = row(T("perm.accessibilityName"), T("perm.accessibilityDesc"), s.accessibility,
                        !s.accessibility && s.screenRecording, "cursorarrow.click.2", "control");
  return b;
}

PeerRowView presentPeerRow(const DesktopPeer& peer, bool controlling, bool connecting, bool waking,
                           const std::optional<WakeFeedback>& feedback, bool copied,
                           std::chrono::system_clock::time_point now) {
  PeerRowView v;
  v.id = peer.id;
  v.name = peer.name;
  // Being controlled from here takes precedence over the peer's viewing flag, so a row is never
  // both.
  bool connected = peer.online && peer.viewing && !controlling;

  bool relayed = false;
  std::string relayText;
  // rfind() with position 0 tests only the start of the string. After the six characters of
  // "relay:", a route "relay:fra" gives "DERP (fra)", and a bare "relay:" gives "DERP".
  if (peer.route && peer.route->rfind("relay:", 0) == 0) {
    relayed = true;
    std::string relayName = trimmed(std::string_view(*peer.route).substr(6));
    relayText = relayName.empty() ? "DERP" : "DERP (" + relayName + ")";
  }

  std::string latency = peer.latencyMs ? std::to_string(*peer.latencyMs) + " ms" : std::string();
  std::string status;
  // The order of these cases sets what wins: controlling hides the latency, a connected peer shows
  // it after its state, and any other online peer shows it in place of the word online.
  if (controlling) {
    status = T("devices.controlling");
  } else if (peer.online && connected) {
    status = T("devices.connected");
    if (peer.latencyMs) status += " · " + latency;
  } else if (peer.online && peer.latencyMs) {
    status = latency;
  } else if (peer.online && relayed) {
    // Left empty on purpose: the relay line below then shows the relay text alone. With 35 ms
    // measured it reads "35 ms · DERP (fra)".
    status.clear();
  } else if (peer.online) {
    status = T("devices.online");
  } else if (peer.lastSeen) {
    status = T("devices.offline") + " · " + AppLanguage::shared().relativeTime(*peer.lastSeen, now);
  } else {
    status = T("devices.offline");
  }

  // Any type other than "desktop", or none at all, gets the laptop symbol.
  v.badgeSymbol = peer.deviceType == std::optional<std::string>("desktop") ? "desktopcomputer" : "laptopcomputer";
  v.badgeTone = peer.online ? BadgeTone::accent : BadgeTone::muted;
  v.nameClickable = peer.url.has_value();
  v.nameToolTip = peer.url;

  // Lower latency gives more bars: 59 ms gives 3, 60 and 149 give 2, 150 gives 1. Without a
  // measurement the caller's value is used, 3 for a direct route and 2 for a relayed one.
  auto bars = [](std::optional<int> ms, int absent) {
    if (!ms) return absent;
    return *ms < 60 ? 3 : *ms < 150 ? 2 : 1;
  };
  // The copied notice comes first and so replaces every other line, wake feedback included, for as
  // long as the flag is set.
  if (copied) {
    v.line = PeerRowView::Line::status;
    v.statusDot = HubColor::successGreen;
    v.statusTextColor = HubColor::successGreen;
    v.statusText = T("share.copied");
  } else if (peer.online && controlling) {
    v.line = PeerRowView::Line::status;
    v.statusDot = HubColor::systemBlue;
    v.statusTextColor = HubColor::secondaryLabel;
    v.statusText = status;
  } else if (peer.online && !relayed) {
    v.line = PeerRowView::Line::direct;
    v.directBars = bars(peer.latencyMs, 3);
    v.directTextColor = connected ? HubColor::successGreen : HubColor::secondaryLabel;
    v.directText = status;
  } else if (peer.online) {
    v.line = PeerRowView::Line::relay;
    v.relayBars = bars(peer.latencyMs, 2);
    v.relayText = status.empty() ? relayText : status + " · " + relayText;
  } else if (!feedback) {
    v.line = PeerRowView::Line::status;
    // A session can still be marked as controlling while the peer is listed offline; the row then
    // keeps the blue dot and the controlling text.
    v.statusDot = controlling ? HubColor::systemBlue : HubColor::secondaryLabelDim;
    v.statusTextColor = HubColor::secondaryLabel;
    v.statusText = status;
  } else {
    v.line = PeerRowView::Line::status;
    HubColor c = feedback->isError ? HubColor::systemOrange : HubColor::successGreen;
    v.statusDot = c;
    v.statusTextColor = c;
    v.statusText = feedback->message;
    v.statusToolTip = feedback->reason;
  }

  // Both buttons reserve the same three titles, since a row swaps between them as the peer goes
  // on- or offline.
  std::vector<std::string> reserve = {T("devices.connect"), T("devices.show"), T("devices.wake")};
  v.connectButton.reserveTitles = reserve;
  v.wakeButton.reserveTitles = reserve;
  v.connectButton.shown = peer.online;
  if (peer.online) {
    v.connectButton.variant = connected ? ButtonVariant::secondary : ButtonVariant::primary;
    v.connectButton.title = T(connected ? "devices.show" : "devices.connect");
    v.connectButton.loading = connecting;
    v.connectButton.enabled = !connecting;
  }
  // Waking needs at least one LAN target. An offline peer without one gets neither button.
  v.wakeButton.shown = !peer.online && !peer.lan.empty();
  v.wakeButton.variant = ButtonVariant::secondary;
  v.wakeButton.title = T("devices.wake");
  if (v.wakeButton.shown) {
    v.wakeButton.loading = waking;
    v.wakeButton.enabled = !waking;
  }
  return v;
}

FooterUpdateView presentFooterUpdate(const AppUpdater::State& state, const std::string& appVersion) {
  using K = AppUpdater::State::Kind;
  FooterUpdateView f;
  // There is no default case: a kind not listed here would leave the view at its default values,
  // so a new kind needs its own case.
  switch (state.kind) {
    case K::available:
      f.kind = FooterUpdateView::Kind::iconButton;
      f.action = FooterUpdateView::Action::install;
      f.symbol = "arrow.up.circle.fill";
      f.symbolSize = 16;
      f.color = HubColor::accent;
      f.toolTip = T("menu.updateAvailable", {{"version", state.release.version}});
      f.accessibilityLabel = f.toolTip;
      break;
    case K::downloading:
      f.kind = FooterUpdateView::Kind::progressRing;
      f.action = FooterUpdateView::Action::none;
      // Clamped for the ring, so a value such as 1.2 draws as a full circle. The percentage in the
      // tooltip is worked out separately from the unclamped value.
      f.progress = std::clamp(state.progress, 0.0, 1.0);
      f.toolTip = T("update.downloading",
                    {{"version", state.version}, {"pct", std::to_string(downloadPercent(state.progress))}});
      f.accessibilityLabel = f.toolTip;
      break;
    case K::failed:
      f.kind = FooterUpdateView::Kind::iconButton;
      f.action = FooterUpdateView::Action::beginCheck;
      f.symbol = "exclamationmark.circle.fill";
      f.symbolSize = 15;
      f.color = HubColor::systemOrange;
      f.toolTip = state.message;
      // An empty failure message leaves the tooltip empty, but the control still needs a spoken
      // name, so it falls back to the check's title.
      f.accessibilityLabel = state.message.empty() ? T("menu.checkUpdates") : state.message;
      break;
    // Idle and checking share one control that differs only in the checking flag, so the version
    // text stays in place during a check.
    case K::idle:
    case K::checking:
      f.kind = FooterUpdateView::Kind::versionControl;
      f.action = FooterUpdateView::Action::checkForUpdates;
      f.versionText = "v" + appVersion;
      f.checking = state.kind == K::checking;
      f.toolTip = T("menu.checkUpdates");
      f.accessibilityLabel = "v" + appVersion + ", " + T("menu.checkUpdates");
      break;
    case K::verifying:
    case K::installing:
      f.kind = FooterUpdateView::Kind::spinner;
      f.action = FooterUpdateView::Action::none;
      f.toolTip = T(state.kind == K::verifying ? "update.verifying" : "update.installing");
      f.accessibilityLabel = f.toolTip;
      break;
  }
  return f;
}

HubView presentHub(const HubState& s, const std::string& hostDeviceType, std::chrono::system_clock::time_point now) {
  HubView v;
  bool tailscaleReady = s.remoteURL && !s.networkError;
  bool directReady = s.directEnabled && !s.directError;
  bool granted = s.screenRecording && s.accessibility;

  // The last value marks whether that path works, by the same tests as the pill, so a tab can show
  // as ready without being the selected one.
  v.tailscaleTab = {"Tailscale", s.shareTab == ShareTab::tailscale, tailscaleReady};
  v.directTab = {"LAN / VPN", s.shareTab == ShareTab::direct, directReady};
  v.tabsShown = granted;
  v.pill = presentStatusPill(s);
  v.shareTitle = T("share.title");

  v.bannerShown = !granted;
  v.shareCardShown = granted;
  // With both permissions exactly one card is filled and the banner keeps its defaults; otherwise
  // only the banner is filled. Whatever is not shown is not computed.
  if (granted) {
    v.tailscaleCardShown = s.shareTab == ShareTab::tailscale;
    v.directCardShown = !v.tailscaleCardShown;
    if (v.tailscaleCardShown)
      v.tailscaleCard = presentTailscaleCard(s, hostDeviceType);
    else
      v.directCard = presentDirectCard(s);
  } else {
    v.banner = presentPermissionsBanner(s);
  }

  DevicesView& d = v.devices;
  d.title = T("devices.title");
  // A search that runs while peers are already listed shows no spinner, so a refresh does not
  // disturb the list.
  d.spinner = s.discovering && s.peers.empty();
  // Known peers win over a discovery error: the error card appears only when there is nothing to
  // list.
  if (!s.peers.empty()) {
    d.emptyCardShown = false;
    for (const auto& p : s.peers) {
      // Feedback is looked up by peer id; a peer without an entry passes none, and its row shows
      // the ordinary status.
      auto fb = s.peerWakeFeedback.find(p.id);
      d.rows.push_back(presentPeerRow(
          p, s.controllingPeerIDs.count(p.id) > 0, contains(s.connectingPeerIDs, p.id), contains(s.wakingPeerIDs, p.id),
          fb == s.peerWakeFeedback.end() ? std::nullopt : std::optional<WakeFeedback>(fb->second),
          s.copiedPeerID == p.id, now));
    }
  } else if (s.discoveryError) {
    d.emptyCardShown = true;
    d.emptySymbol = "wifi.exclamationmark";
    d.emptyTitle = T("devices.errorTitle");
    // A known connect message is shown as it came. Anything else is replaced by the general text,
    // with the button for copying to an AI.
    if (isTailscaleConnectMessage(*s.discoveryError)) {
      d.emptySubtitle = *s.discoveryError;
    } else {
      d.emptySubtitle = T("ai.tailscaleFailed");
      d.emptyAICopyButton = aiCopyButton(s.aiCopiedTarget == AICopyTarget::peerDiscovery);
    }
  } else {
    d.emptyCardShown = true;
    d.emptySymbol = "laptopcomputer.and.iphone";
    d.emptyTitle = T(s.discovering ? "devices.looking" : "devices.emptyTitle");
    d.emptySubtitle = T("devices.emptySub");
  }

  FooterView& f = v.footer;
  f.update = presentFooterUpdate(s.updateState, s.appVersion);
  f.displayError = s.displayError;
  f.remoteUnlockTitle = T("footer.remoteUnlock");
  f.remoteUnlockToolTip = T("footer.remoteUnlockHelp");
  f.remoteUnlockOn = s.lockScreenAccess;
  f.launchAtLoginTitle = T("footer.launchAtLogin");
  f.launchAtLoginOn = s.launchAtLogin;
  return v;
}

std::string troubleshootingURL(const std::string& languageCode) {
  static const std::map<std::string, std::string> segments = {
      {"zh-Hans", "/zh"}, {"zh-Hant", "/zh-tw"}, {"ja", "/ja"}, {"ko", "/ko"},
      {"de", "/de"},      {"fr", "/fr"},         {"es", "/es"}, {"pt", "/pt"}};
  // The match is exact. A code without an entry, such as "en", adds no segment and leads to the
  // site's default page; "de" puts "/de" before "/docs".
  auto it = segments.find(languageCode);
  return std::string(kProductSiteURL) + (it == segments.end() ? "" : it->second) + "/docs#troubleshooting";
}

// --- render bookkeeping

bool HubRenderTracker::beginRender(const HubState& state, bool force) {
  // The first call returns true, as nothing is recorded yet. A forced render is recorded too, so
  // an unforced call with the same state right after it returns false.
  if (!force && rendered_ && *rendered_ == state) return false;
  rendered_ = state;
  return true;
}

HubRenderTracker::FooterChange HubRenderTracker::footerChange(const HubState& state, bool hasControl) {
  // Keeping the control requires that it exists and that state, language and version are all
  // unchanged, because the texts built into it depend on each of them.
  if (hasControl && lastUpdate_ && *lastUpdate_ == state.updateState && lastLanguage_ == state.languageCode &&
      lastVersion_ == state.appVersion)
    return FooterChange::keep;
  using K = AppUpdater::State::Kind;
  // Must be worked out before lastUpdate_ is overwritten below. Going from 30% to 40% only moves
  // the ring, while going from available to downloading needs a rebuild, as does a control that
  // does not exist yet.
  bool bothDownloading = hasControl && lastUpdate_ && lastUpdate_->kind == K::downloading &&
                         state.updateState.kind == K::downloading;
  lastUpdate_ = state.updateState;
  lastLanguage_ = state.languageCode;
  lastVersion_ = state.appVersion;
  return bothDownloading ? FooterChange::moveProgress : FooterChange::rebuild;
}

bool HubRenderTracker::peerIDsChanged(const HubState& state) {
  std::vector<std::string> ids;
  for (const auto& p : state.peers) ids.push_back(p.id);
  // Compares the ids in order, so a reordered list counts as changed, while a new latency or name
  // for the same peers does not.
  if (ids == renderedPeerIDs_) return false;
  renderedPeerIDs_ = std::move(ids);
  return true;
}

// Returns true only when rows were recorded, so a repeated call has nothing to do. Forgetting the
// ids makes the next non-empty list count as changed, even if it holds the same peers as before.
bool HubRenderTracker::clearPeerRows() {
  if (renderedPeerIDs_.empty()) return false;
  renderedPeerIDs_.clear();
  return true;
}

}  // namespace mk
