#pragma once
// What the hub window shows for one HubState, as plain values: texts already looked up in the interface
// language, which parts are shown, colours and symbols by name, and the action each control triggers. The Qt
// views draw exactly this; nothing here needs a window.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "ui/hub_view_model.h"

namespace mk {

// Named colours of the hub; the view resolves them for light or dark.
enum class HubColor {
  label,
  secondaryLabel,
  secondaryLabelDim,  // secondary label at 0.45 (an offline peer's dot)
  labelSoft,          // label at 0.75 (the ready pill's text)
  systemOrange,
  systemGreen,
  systemBlue,
  systemRed,
  successGreen,  // HubTheme.successGreen
  accent,
};

// Icon badge tones (fill colour and alpha by tone).
enum class BadgeTone { accent, muted, caution, alert, success };

enum class ButtonVariant { primary, success, secondary, plain };

struct ButtonView {
  bool shown = false;
  ButtonVariant variant = ButtonVariant::primary;
  std::string title;
  std::optional<std::string> leadingSymbol;
  bool enabled = true;
  bool loading = false;
  // Titles whose widest one the button reserves, so it keeps its width when its title changes.
  std::vector<std::string> reserveTitles;
  std::vector<std::string> reserveSymbols;
  bool operator==(const ButtonView&) const = default;
};

struct TabView {
  std::string title;  // "Tailscale" / "LAN / VPN", never translated
  bool selected = false;
  bool routeReady = false;  // green dot, else secondary label at 0.35
  bool operator==(const TabView&) const = default;
};

struct StatusPillView {
  std::string text;
  HubColor dot = HubColor::systemOrange;   // also the pill's fill at 0.11
  HubColor textColor = HubColor::systemOrange;
  bool operator==(const StatusPillView&) const = default;
};

struct TailscaleCardView {
  std::string deviceName;
  std::string deviceSymbol;  // "desktopcomputer" or "laptopcomputer"
  std::string subtitle;
  HubColor subtitleColor = HubColor::secondaryLabel;
  ButtonView consoleButton;  // opens kTailscaleAdminConsoleDNS
  ButtonView aiCopyButton;   // copyForAI(tailscaleSetup)
  ButtonView copyButton;     // copyRemoteLink
  std::optional<std::string> qrText;
  bool operator==(const TailscaleCardView&) const = default;
};

struct InterfaceMenuItem {
  std::string title;    // the display text
  std::string address;  // what choosing it selects
  bool checked = false;
  bool operator==(const InterfaceMenuItem&) const = default;
};

struct DirectCardView {
  std::string title;
  std::string portText;  // ":" + port
  std::string portAccessibilityLabel;
  std::string portToolTip;
  uint16_t port = 7444;  // the port editor opens with it
  bool portPillShown = false;
  BadgeTone badgeTone = BadgeTone::muted;  // of the "network" symbol
  std::string subtitle;
  HubColor subtitleColor = HubColor::secondaryLabel;
  bool aiRowShown = false;
  ButtonView aiCopyButton;  // copyForAI(directNetwork)
  bool switchOn = false;
  bool expanded = false;  // the part below the header; the rest is only meaningful while expanded
  // Disabled: an open port editor closes.
  bool closePortEditor = false;
  std::optional<std::string> noInterfaceText;
  bool pickerShown = false;
  std::string interfaceLabel;  // also the picker's accessibility label
  bool chevronShown = false;
  std::vector<InterfaceMenuItem> interfaceMenu;
  std::optional<std::string> selectedInterfaceAddress;
  ButtonView copyButton;    // copyDirectLink
  ButtonView rotateButton;  // rotateDirectToken; its title is its tool tip and accessibility label
  std::optional<std::string> qrText;
  bool operator==(const DirectCardView&) const = default;
};

struct PermissionRowView {
  std::string name;
  std::string description;
  std::string symbol;  // "checkmark" when granted, else the row's own symbol
  BadgeTone tone = BadgeTone::caution;
  HubColor titleColor = HubColor::label;
  bool granted = false;
  std::string grantedText;
  ButtonView grantButton;  // hidden when granted
  std::string kind;        // "screen" or "control", what the grant asks for
  bool operator==(const PermissionRowView&) const = default;
};

struct PermissionsBannerView {
  std::string header;
  PermissionRowView screen;
  PermissionRowView accessibility;
  bool operator==(const PermissionsBannerView&) const = default;
};

struct PeerRowView {
  std::string id;
  std::string name;
  std::string badgeSymbol;  // "desktopcomputer" / "laptopcomputer"
  BadgeTone badgeTone = BadgeTone::muted;
  bool nameClickable = false;  // copies the peer's link
  std::optional<std::string> nameToolTip;
  enum class Line { status, relay, direct };
  Line line = Line::status;
  // Status line.
  std::string statusText;
  HubColor statusDot = HubColor::secondaryLabelDim;
  HubColor statusTextColor = HubColor::secondaryLabel;
  std::optional<std::string> statusToolTip;
  // Relay line (orange bars); its text is also its accessibility label. A click opens troubleshootingURL.
  std::string relayText;
  int relayBars = 0;
  // Direct line (green bars).
  std::string directText;
  HubColor directTextColor = HubColor::secondaryLabel;
  int directBars = 0;
  ButtonView connectButton;  // connect
  ButtonView wakeButton;     // wake
  bool operator==(const PeerRowView&) const = default;
};

struct DevicesView {
  std::string title;
  bool spinner = false;
  bool emptyCardShown = true;  // else the rows are shown
  std::string emptySymbol;
  std::string emptyTitle;
  std::string emptySubtitle;
  ButtonView emptyAICopyButton;  // copyForAI(peerDiscovery)
  std::vector<PeerRowView> rows;
  bool operator==(const DevicesView&) const = default;
};

struct FooterUpdateView {
  enum class Kind { iconButton, progressRing, versionControl, spinner };
  enum class Action { none, install, beginCheck, checkForUpdates };
  Kind kind = Kind::versionControl;
  Action action = Action::checkForUpdates;
  std::string symbol;
  double symbolSize = 0;
  HubColor color = HubColor::secondaryLabel;
  std::string toolTip;
  std::string accessibilityLabel;
  double progress = 0;       // progressRing
  std::string versionText;   // versionControl: "v" + version
  bool checking = false;     // versionControl: a small spinner after the version
  bool operator==(const FooterUpdateView&) const = default;
};

struct FooterView {
  FooterUpdateView update;
  std::optional<std::string> displayError;  // hidden when none
  std::string remoteUnlockTitle;
  std::string remoteUnlockToolTip;
  bool remoteUnlockOn = false;
  std::string launchAtLoginTitle;
  bool launchAtLoginOn = false;
  bool operator==(const FooterView&) const = default;
};

struct HubView {
  TabView tailscaleTab;
  TabView directTab;
  bool tabsShown = false;
  StatusPillView pill;
  std::string shareTitle;
  bool bannerShown = false;
  PermissionsBannerView banner;
  bool shareCardShown = false;
  bool tailscaleCardShown = false;
  bool directCardShown = false;
  TailscaleCardView tailscaleCard;  // filled only while shown
  DirectCardView directCard;        // filled only while shown
  DevicesView devices;
  FooterView footer;
  bool operator==(const HubView&) const = default;
};

// The whole hub for one snapshot. `hostDeviceType` picks the Tailscale card's icon; `now` dates offline peers.
HubView presentHub(const HubState& state, const std::string& hostDeviceType,
                   std::chrono::system_clock::time_point now);

TailscaleCardView presentTailscaleCard(const HubState& state, const std::string& hostDeviceType);
DirectCardView presentDirectCard(const HubState& state);
PermissionsBannerView presentPermissionsBanner(const HubState& state);
PeerRowView presentPeerRow(const DesktopPeer& peer, bool controlling, bool connecting, bool waking,
                           const std::optional<WakeFeedback>& feedback, bool copied,
                           std::chrono::system_clock::time_point now);
FooterUpdateView presentFooterUpdate(const AppUpdater::State& state, const std::string& appVersion);
StatusPillView presentStatusPill(const HubState& state);

// The link the Direct card shows: none unless enabled with a token and an interface.
std::optional<std::string> directCardLink(const HubState& state);

// The copy-link and Copy-for-AI buttons of both cards.
ButtonView copyLinkButton(bool copied);
ButtonView aiCopyButton(bool copied);

// The product site's troubleshooting page in the interface language.
std::string troubleshootingURL(const std::string& languageCode);

// What a render has to touch, remembered between renders (the hub view controller's bookkeeping).
class HubRenderTracker {
 public:
  // False for an unforced render of the snapshot last rendered; otherwise remembers it.
  bool beginRender(const HubState& state, bool force);
  enum class FooterChange { keep, moveProgress, rebuild };
  // Whether the footer's update control is kept, only moves its ring, or is built anew; remembers the
  // inputs unless kept. `hasControl`: a control is shown now.
  FooterChange footerChange(const HubState& state, bool hasControl);
  // Whether the ordered peer ids differ from those rendered; remembers them.
  bool peerIDsChanged(const HubState& state);
  // The rows were cleared (the empty card is shown); gives whether there were any.
  bool clearPeerRows();

 private:
  std::optional<HubState> rendered_;
  std::optional<AppUpdater::State> lastUpdate_;
  std::optional<std::string> lastLanguage_;
  std::optional<std::string> lastVersion_;
  std::vector<std::string> renderedPeerIDs_;
};

}  // namespace mk
