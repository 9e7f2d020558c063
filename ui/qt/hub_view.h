#pragma once
// The hub window's content: the title-bar strip with the two share tabs and the status pill, the scrolling
// body with the share cards (or the permissions banner) and the devices list, and the footer with the update
// control, the display error and two check boxes. render() draws one HubState (through presentHub) and
// forwards every click to the hub model's actions; without a model (tests) clicks do nothing.
#include <QCheckBox>
#include <QScrollArea>
#include <QVBoxLayout>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "ui/hub_presenter.h"
#include "ui/hub_view_model.h"
#include "ui/port_editor_model.h"
#include "ui/qt/hub_theme.h"
#include "ui/qt/qr_code.h"

namespace mk::qt {

class PortEditor;

class TailscaleShareCard : public QWidget {
 public:
  explicit TailscaleShareCard(QWidget* parent = nullptr);
  void update(const TailscaleCardView& v);
  std::function<void()> onCopy, onAICopy, onConsole;
  QRBadge* qrBadge;
  ThemedLabel* deviceNameLabel;
  ThemedLabel* subtitleLabel;
  ModernButton* consoleButton;
  ModernButton* aiCopyButton;
  ModernButton* copyButton;

 private:
  SymbolView* icon_;
};

class DirectShareCard : public QWidget {
 public:
  explicit DirectShareCard(QWidget* parent = nullptr);
  void update(const DirectCardView& v);
  std::function<void(bool)> onToggleEnabled;
  std::function<void(const std::string&)> onSelectAddress;
  std::function<void()> onCopyLink, onRotateToken, onAICopy;
  // Applies a port: the host's refusal, or none.
  PortEditorModel::ApplyPort onSetPort;
  Executor executor;
  QRBadge* qrBadge;
  ThemedLabel* titleLabel;
  ThemedLabel* subtitleLabel;
  ThemedLabel* portLabel;
  QCheckBox* enableSwitch;
  ModernButton* copyButton;
  ModernButton* rotateButton;
  ModernButton* aiCopyButton;
  ThemedLabel* interfaceLabel;
  QWidget* expanded;
  void togglePortEditor();

 private:
  void showInterfaceMenu();
  SymbolView* icon_;
  ActionControl* portPill_;
  ThemedLabel* noInterfaceLabel_;
  ActionControl* picker_;
  SymbolView* chevron_;
  QWidget* aiRow_;
  DirectCardView shown_;
  PortEditor* editor_ = nullptr;

 public:
  PortEditor* portEditor() const { return editor_; }
};

class PermissionRow : public QWidget {
 public:
  PermissionRow(std::function<void(const std::string&)> onGrant, QWidget* parent = nullptr);
  void update(const PermissionRowView& v);
  ModernButton* grantButton;
  ThemedLabel* title;

 private:
  SymbolView* icon_;
  ThemedLabel* description_;
  QWidget* granted_;
  ThemedLabel* grantedLabel_;
  std::string kind_;
};

class PeerRow : public QWidget {
 public:
  explicit PeerRow(QWidget* parent = nullptr);
  void update(const PeerRowView& v);
  std::function<void(const std::string&)> onConnect, onWake, onCopyURL;
  std::function<void()> onRelayHelp;
  ThemedLabel* nameLabel;
  ThemedLabel* statusLabel;
  ThemedLabel* relayLabel;
  ThemedLabel* directLabel;
  ModernButton* connectButton;
  ModernButton* wakeButton;
  CustomDrawView* relayBars;
  CustomDrawView* directBars;
  QWidget* statusLine;
  QWidget* relayLine;
  QWidget* directLine;

 private:
  std::string id_;
  SymbolView* badge_;
  ActionControl* nameButton_;
  StatusDot* dot_;
};

class HubViewController : public ThemedView {
 public:
  // `model` may be null: the view then only draws. `hostDeviceType` picks the Tailscale card's icon.
  explicit HubViewController(std::shared_ptr<HubViewModel> model, std::string hostDeviceType = "laptop",
                             QWidget* parent = nullptr);
  ~HubViewController() override;
  std::function<void(int)> onDesiredHeight;
  // Draws `state`; an unforced render of the snapshot last drawn does nothing.
  void render(const HubState& state, bool force);
  int desiredHeight();
  // The clock that dates offline peers (tests fix it).
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };

  // Exposed for tests.
  const HubView& lastView() const { return view_; }
  TailscaleShareCard* tailscaleCard;
  DirectShareCard* directCard;
  QWidget* banner;
  PermissionRow* screenRow;
  PermissionRow* accessibilityRow;
  std::map<std::string, PeerRow*> peerRowsByID;
  QCheckBox* remoteUnlockCheckbox;
  QCheckBox* launchAtLoginCheckbox;
  ThemedLabel* statusLabel;
  QWidget* footerUpdateView() const { return footerUpdate_; }

 protected:
  bool event(QEvent* e) override;
  void showEvent(QShowEvent* e) override;

 private:
  void build();
  void reportHeightSoon();
  bool heightReportPending_ = false;
  void renderPeers(const HubView& v);
  void renderFooterUpdate(const HubState& state, const FooterUpdateView& v);
  void renderTab(ActionControl* tab, StatusDot* dot, ThemedLabel* label, const TabView& v);
  template <typename F>
  void withModel(F&& f);

  std::shared_ptr<HubViewModel> model_;
  std::string hostDeviceType_;
  HubRenderTracker tracker_;
  HubView view_;
  std::optional<HubState> lastState_;
  int updateObserver_ = -1;

  ThemedView* tabs_;
  ActionControl* tailscaleTab_;
  ActionControl* directTab_;
  StatusDot* tailscaleTabDot_;
  StatusDot* directTabDot_;
  ThemedLabel* tailscaleTabLabel_;
  ThemedLabel* directTabLabel_;
  ThemedView* pill_;
  StatusDot* pillDot_;
  QScrollArea* scroll_;
  QWidget* document_;
  ThemedLabel* shareTitle_;
  QWidget* shareSection_;
  ThemedView* shareCard_;
  ThemedLabel* bannerHeader_;
  ThemedLabel* devicesTitle_;
  Spinner* devicesSpinner_;
  ThemedView* emptyCard_;
  SymbolView* emptyIcon_;
  ThemedLabel* emptyTitle_;
  ThemedLabel* emptySubtitle_;
  ModernButton* emptyAICopy_;
  ThemedView* peersCard_;
  QVBoxLayout* peersStack_;
  std::vector<std::string> renderedPeerIDs_;
  ThemedView* footer_;
  QHBoxLayout* footerUpdateBox_;
  QWidget* footerUpdate_ = nullptr;
  ThemedLabel* displayError_;
};

}  // namespace mk::qt
