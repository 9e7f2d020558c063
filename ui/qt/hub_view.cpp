/*
 * Builds the hub's window out of Qt widgets and keeps it in step with the model. The controller's
 * build() creates the widget tree once, and render() then turns a HubState into a plain view
 * through presentHub and passes its parts to the cards, the permission rows, the peer rows and the
 * footer. Clicks travel the other way: a control calls its callback, the callback reaches
 * HubViewModel through withModel, and the result comes back as a new state through onChange. The
 * tracker decides whether a state needs drawing and how much of the footer changes. build() has to
 * run before the first render, which writes to the widgets without checking them.
 */
#include "ui/qt/hub_view.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>

#include "ui/app_language.h"
#include "ui/product.h"
#include "ui/qt/port_editor.h"

namespace mk::qt {

namespace {

using Tint = std::function<QColor(bool)>;

// Keeps the colour's name and leaves light or dark open until the returned function is called, so
// one tint serves both appearances. The two helpers below do the same for a badge's symbol and its
// background.
Tint tint(HubColor c) {
  return [c](bool dark) { return HubTheme::color(c, dark); };
}
Tint toneTint(BadgeTone t) {
  return [t](bool dark) { return HubTheme::toneColor(t, dark); };
}
Tint toneFill(BadgeTone t) {
  return [t](bool dark) { return HubTheme::badgeFill(t, dark); };
}

// Constructing the layout with `owner` installs it there, and a widget takes only one layout, so
// call this once per widget. The default margins are zero, which replaces the margins the Qt style
// would add.
QHBoxLayout* hbox(QWidget* owner, int spacing, QMargins margins = {}) {
  auto* l = new QHBoxLayout(owner);
  l->setSpacing(spacing);
  l->setContentsMargins(margins);
  return l;
}
QVBoxLayout* vbox(QWidget* owner, int spacing, QMargins margins = {}) {
  auto* l = new QVBoxLayout(owner);
  l->setSpacing(spacing);
  l->setContentsMargins(margins);
  return l;
}

// A 1-point line: label colour at 0.16 (light) or 0.18 (dark) times `strength`, inset from the leading edge.
QWidget* divider(double strength, int leadingInset, QWidget* parent = nullptr) {
  // The holder spans the full width and fixes the height at 1, while the visible line inside it
  // can start further right.
  auto* holder = new QWidget(parent);
  holder->setFixedHeight(1);
  auto* line = new ThemedView(ThemedView::Style::fill, holder);
  // `strength` is captured by value because the fill is called long after this function has
  // returned. A strength of 0.45 gives an alpha of 0.072 in light and 0.081 in dark.
  line->setFill([strength](bool dark) {
    return dark ? QColor::fromRgbF(1, 1, 1, static_cast<float>(0.18 * strength))
                : QColor::fromRgbF(0, 0, 0, static_cast<float>(0.16 * strength));
  });
  hbox(holder, 0, QMargins(leadingInset, 0, 0, 0))->addWidget(line);
  return holder;
}

// Takes up spare width where the layout offers it and never shrinks below `minimum`.
QWidget* spacer(QWidget* parent, int minimum = 0) {
  auto* s = new QWidget(parent);
  s->setMinimumWidth(minimum);
  s->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  return s;
}

// A missing tip sets an empty string, which removes the old tooltip. Rows are reused between
// renders, so leaving it alone would show a tip that no longer applies.
void setTip(QWidget* w, const std::optional<std::string>& tip) {
  w->setToolTip(tip ? QString::fromStdString(*tip) : QString());
}

// The parameters live in the coroutine frame, so nothing it needs dies with the caller's lambda.
asio::awaitable<std::optional<std::string>> applyPort(PortEditorModel::ApplyPort apply, uint16_t port) {
  // Without a function to call, the coroutine finishes at once with an empty result.
  if (!apply) co_return std::nullopt;
  co_return co_await apply(port);
}

asio::awaitable<std::optional<std::string>> setModelPort(std::weak_ptr<HubViewModel> weak, uint16_t port) {
  // The lock is taken when the coroutine runs, not when the port was entered. From then on `m`
  // sits in the coroutine frame and keeps the model alive until setDirectPort has finished; if the
  // model is already gone, the result is empty.
  auto m = weak.lock();
  if (!m) co_return std::nullopt;
  co_return co_await m->setDirectPort(port);
}

}  // namespace

// --- Tailscale card

TailscaleShareCard::TailscaleShareCard(QWidget* parent) : QWidget(parent) {
  // The controls start as children of the card and move under the inner containers when the
  // layouts below take them in.
  deviceNameLabel = new ThemedLabel(15, QFont::DemiBold, HubColor::label, this);
  subtitleLabel = new ThemedLabel(12.5, QFont::Normal, HubColor::secondaryLabel, this);
  subtitleLabel->setWordWrap(true);
  consoleButton = new ModernButton(ButtonVariant::secondary, true, 0, this);
  aiCopyButton = new ModernButton(ButtonVariant::secondary, true, 0, this);
  copyButton = new ModernButton(ButtonVariant::primary, false, 0, this);
  // The outer callback is looked up at click time, so the owner may set it after construction, as
  // HubViewController::build does. An unset callback makes the click do nothing.
  consoleButton->onClick = [this] { if (onConsole) onConsole(); };
  aiCopyButton->onClick = [this] { if (onAICopy) onAICopy(); };
  copyButton->onClick = [this] { if (onCopy) onCopy(); };
  aiCopyButton->hide();
  icon_ = new SymbolView(40, 18, this);
  icon_->set("laptopcomputer", toneTint(BadgeTone::accent), toneFill(BadgeTone::accent), 11);
  qrBadge = new QRBadge(this);

  auto* names = new QWidget(this);
  auto* nl = vbox(names, 2);
  nl->addWidget(deviceNameLabel);
  nl->addWidget(subtitleLabel);
  auto* top = new QWidget(this);
  auto* tl = hbox(top, 12);
  tl->addWidget(icon_, 0, Qt::AlignVCenter);
  tl->addWidget(names, 1);
  auto* column = new QWidget(this);
  auto* cl = vbox(column, 12);
  cl->addWidget(top);
  // The left alignment keeps each button at its own width; without it the layout would stretch the
  // buttons across the column.
  cl->addWidget(consoleButton, 0, Qt::AlignLeft);
  cl->addWidget(aiCopyButton, 0, Qt::AlignLeft);
  cl->addWidget(copyButton, 0, Qt::AlignLeft);
  // Takes the spare height when the QR badge is taller than the column, so the controls stay
  // together at the top.
  cl->addStretch(1);
  auto* row = hbox(this, 14);
  row->addWidget(column, 1);
  row->addWidget(spacer(this, 8), 0);
  row->addWidget(qrBadge, 0, Qt::AlignTop);
}

// Pushes every value in without comparing it with the old one; the controller's render has already
// decided that drawing is needed. The buttons also take their visibility from the view, through
// apply().
void TailscaleShareCard::update(const TailscaleCardView& v) {
  deviceNameLabel->setText(v.deviceName);
  // Only the symbol follows the device. The accent tone and the radius of 11 repeat the
  // constructor's values because set() takes them all together.
  icon_->set(v.deviceSymbol, toneTint(BadgeTone::accent), toneFill(BadgeTone::accent), 11);
  subtitleLabel->setText(v.subtitle);
  subtitleLabel->setColor(v.subtitleColor);
  consoleButton->apply(v.consoleButton);
  aiCopyButton->apply(v.aiCopyButton);
  copyButton->apply(v.copyButton);
  qrBadge->update(v.qrText);
}

// --- Direct card

DirectShareCard::DirectShareCard(QWidget* parent) : QWidget(parent) {
  icon_ = new SymbolView(40, 18, this);
  titleLabel = new ThemedLabel(15, QFont::DemiBold, HubColor::label, this);
  subtitleLabel = new ThemedLabel(12.5, QFont::Normal, HubColor::secondaryLabel, this);
  subtitleLabel->setWordWrap(true);
  noInterfaceLabel_ = new ThemedLabel(12, QFont::Normal, HubColor::secondaryLabel, this);
  portPill_ = new ActionControl(this);
  portLabel = new ThemedLabel(11, QFont::Medium, HubColor::secondaryLabel, portPill_);
  // Replaces the font the constructor has just set, since ThemedLabel's constructor has no
  // monospaced option.
  portLabel->setFont(hubFont(11, QFont::Medium, true));
  hbox(portPill_, 0, QMargins(7, 2, 7, 2))->addWidget(portLabel);
  portPill_->onPaint = [this](QPainter& p, bool dark, bool hover) {
    p.setPen(Qt::NoPen);
    // Hovering raises the alpha factor from 0.06 / 0.85, about 0.071, to 0.11 / 0.85, about 0.129.
    p.setBrush(HubTheme::label(dark, (hover ? 0.11 : 0.06) / 0.85));
    // A corner radius of half the height gives the pill fully round ends at any height.
    p.drawRoundedRect(QRectF(portPill_->rect()), portPill_->height() / 2.0, portPill_->height() / 2.0);
  };
  portPill_->onClick = [this] { togglePortEditor(); };
  enableSwitch = new QCheckBox(this);
  // Listens to clicked, which Qt emits for user action but not for setChecked. With toggled, the
  // setChecked in update() would be sent back to the model as if the user had flipped the switch.
  connect(enableSwitch, &QCheckBox::clicked, this, [this](bool on) {
    if (onToggleEnabled) onToggleEnabled(on);
  });

  picker_ = new ActionControl(this);
  picker_->setFixedHeight(34);
  picker_->setMaximumWidth(230);
  interfaceLabel = new ThemedLabel(12.5, QFont::Medium, HubColor::label, picker_);
  chevron_ = new SymbolView(12, 10, picker_);
  chevron_->set("chevron.up.down", tint(HubColor::secondaryLabel));
  auto* pl = hbox(picker_, 6, QMargins(10, 0, 10, 0));
  pl->addWidget(interfaceLabel, 1);
  pl->addWidget(chevron_);
  picker_->onPaint = [this](QPainter& p, bool dark, bool hover) {
    // Dark mode lays translucent white over the card, stronger on hover. Light mode uses the
    // opaque control background, and the next line swaps it for a light grey on hover.
    QColor bg = dark ? QColor::fromRgbF(1, 1, 1, hover ? 0.11f : 0.07f) : HubTheme::controlBackground(false);
    if (!dark && hover) bg = QColor::fromRgbF(0.95f, 0.95f, 0.95f);
    QColor border = dark ? QColor::fromRgbF(1, 1, 1, hover ? 0.22f : 0.14f)
                         : QColor::fromRgbF(0, 0, 0, hover ? 0.18f : 0.11f);
    p.setPen(QPen(border, 1));
    p.setBrush(bg);
    // The half-pixel inset centres the 1-wide border on the outermost pixels. At a height of 34
    // the path runs from 0.5 to 33.5, so the stroke covers 0 to 34 and is not cut off at the
    // widget's edge.
    p.drawRoundedRect(QRectF(picker_->rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
  };
  picker_->onClick = [this] { showInterfaceMenu(); };

  copyButton = new ModernButton(ButtonVariant::primary, false, 0, this);
  copyButton->onClick = [this] { if (onCopyLink) onCopyLink(); };
  rotateButton = new ModernButton(ButtonVariant::plain, false, 0, this);
  // This button shows only a symbol. Its title from the view goes into the tooltip and the
  // accessible name in update(), and apply() is not called on it.
  rotateButton->setContent("", std::string("arrow.clockwise"));
  rotateButton->onClick = [this] { if (onRotateToken) onRotateToken(); };
  aiCopyButton = new ModernButton(ButtonVariant::secondary, true, 0, this);
  aiCopyButton->onClick = [this] { if (onAICopy) onAICopy(); };
  qrBadge = new QRBadge(this);

  auto* header = new QWidget(this);
  auto* hl = hbox(header, 6);
  hl->addWidget(titleLabel);
  hl->addWidget(portPill_);
  hl->addStretch(1);
  auto* titles = new QWidget(this);
  auto* tl = vbox(titles, 2);
  tl->addWidget(header);
  tl->addWidget(subtitleLabel);
  auto* top = new QWidget(this);
  auto* topl = hbox(top, 12);
  topl->addWidget(icon_, 0, Qt::AlignVCenter);
  topl->addWidget(titles, 1);
  topl->addWidget(enableSwitch, 0, Qt::AlignVCenter);
  // The button has a row widget of its own so that hiding the row also removes its share of the
  // spacing in the root layout.
  aiRow_ = new QWidget(this);
  auto* al = hbox(aiRow_, 8);
  al->addWidget(aiCopyButton);
  al->addStretch(1);
  aiRow_->hide();
  auto* buttons = new QWidget(this);
  auto* bl = hbox(buttons, 8);
  bl->addWidget(copyButton);
  bl->addWidget(rotateButton);
  bl->addStretch(1);
  auto* left = new QWidget(this);
  auto* ll = vbox(left, 12);
  ll->addWidget(noInterfaceLabel_);
  ll->addWidget(picker_);
  ll->addWidget(buttons);
  ll->addStretch(1);
  auto* middle = new QWidget(this);
  auto* ml = hbox(middle, 14);
  ml->addWidget(left, 1);
  ml->addWidget(qrBadge, 0, Qt::AlignTop);
  // Everything below the header hangs under this one widget, so update() collapses the card with a
  // single setVisible.
  expanded = new QWidget(this);
  auto* el = vbox(expanded, 16);
  el->addWidget(divider(0.45, 0, expanded));
  el->addWidget(middle);
  auto* root = vbox(this, 12);
  root->addWidget(top);
  root->addWidget(aiRow_);
  root->addWidget(expanded);
}

void DirectShareCard::update(const DirectCardView& v) {
  // The whole view is kept because the interface menu and the port editor are opened later, by a
  // click, and read their entries and the port from it.
  shown_ = v;
  titleLabel->setText(v.title);
  portLabel->setText(v.portText);
  portPill_->setAccessibleName(QString::fromStdString(v.portAccessibilityLabel));
  portPill_->setToolTip(QString::fromStdString(v.portToolTip));
  portPill_->setVisible(v.portPillShown);
  icon_->set("network", toneTint(v.badgeTone), toneFill(v.badgeTone), 11);
  subtitleLabel->setText(v.subtitle);
  subtitleLabel->setColor(v.subtitleColor);
  aiRow_->setVisible(v.aiRowShown);
  if (v.aiRowShown) aiCopyButton->apply(v.aiCopyButton);
  // Setting the box from code does not emit clicked, so this cannot loop back into
  // onToggleEnabled.
  enableSwitch->setChecked(v.switchOn);
  expanded->setVisible(v.expanded);
  // Has to come before the early return below, because a card that has just collapsed must still
  // be able to close its editor.
  if (v.closePortEditor && editor_) editor_->close();
  // While the card is collapsed, the widgets inside it keep their old contents. The next expanded
  // update fills them before they matter again.
  if (!v.expanded) return;
  noInterfaceLabel_->setVisible(v.noInterfaceText.has_value());
  if (v.noInterfaceText) noInterfaceLabel_->setText(*v.noInterfaceText);
  picker_->setVisible(v.pickerShown);
  interfaceLabel->setText(v.interfaceLabel);
  // The picker is a custom-painted control with no text of its own, so assistive tools need the
  // chosen interface as its name.
  picker_->setAccessibleName(QString::fromStdString(v.interfaceLabel));
  chevron_->setVisible(v.chevronShown);
  copyButton->apply(v.copyButton);
  rotateButton->setToolTip(QString::fromStdString(v.rotateButton.title));
  rotateButton->setAccessibleName(QString::fromStdString(v.rotateButton.title));
  qrBadge->update(v.qrText);
}

void DirectShareCard::showInterfaceMenu() {
  // With no entries a click does nothing, rather than opening an empty menu.
  if (shown_.interfaceMenu.empty()) return;
  QMenu menu;
  for (const auto& item : shown_.interfaceMenu) {
    QAction* a = menu.addAction(QString::fromStdString(item.title));
    a->setCheckable(true);
    a->setChecked(item.checked);
    // The address is copied because exec() below runs a nested event loop. A render during that
    // time can replace shown_, and a reference into its menu entries would then dangle.
    const std::string address = item.address;
    QObject::connect(a, &QAction::triggered, this, [this, address] {
      if (onSelectAddress) onSelectAddress(address);
    });
  }
  // Blocks until the menu closes, which is why the menu can live on the stack. It opens 4 below
  // the picker's lower left corner, at y = 38 for the picker's height of 34.
  menu.exec(picker_->mapToGlobal(QPoint(0, picker_->height() + 4)));
}

void DirectShareCard::togglePortEditor() {
  // A second click on the pill closes an open editor instead of opening another.
  if (editor_ && editor_->isVisible()) {
    editor_->close();
    return;
  }
  // Disposes of an editor that was closed earlier, so there is at most one at a time. Deleting a
  // null pointer does nothing, which covers the first opening.
  delete editor_;
  // The setter is copied into the editor's callback, so an apply that is under way does not depend
  // on this card. applyPort takes its arguments by value for the same reason.
  auto apply = onSetPort;
  editor_ = new PortEditor(shown_.port, [apply](uint16_t port) { return applyPort(apply, port); },
                           executor ? executor : MainActor::executor(), this);
  editor_->move(portPill_->mapToGlobal(QPoint(0, portPill_->height() + 4)));
  editor_->show();
}

// --- permission rows

PermissionRow::PermissionRow(std::function<void(const std::string&)> onGrant, QWidget* parent) : QWidget(parent) {
  icon_ = new SymbolView(28, 12.5, this);
  title = new ThemedLabel(13, QFont::DemiBold, HubColor::label, this);
  description_ = new ThemedLabel(11.5, QFont::Normal, HubColor::secondaryLabel, this);
  // Holds the check mark and its text together, so that update() shows or hides both with one
  // call.
  granted_ = new QWidget(this);
  auto* gl = hbox(granted_, 4, QMargins(6, 0, 6, 0));
  auto* check = new SymbolView(14, 12, granted_);
  check->set("checkmark.circle.fill", tint(HubColor::systemGreen));
  grantedLabel_ = new ThemedLabel(12, QFont::Medium, HubColor::systemGreen, granted_);
  gl->addWidget(check);
  gl->addWidget(grantedLabel_);
  grantButton = new ModernButton(ButtonVariant::primary, true, 0, this);
  // kind_ is read at click time and is filled by update(), which lets both rows share the same
  // grant function and still report their own permission.
  grantButton->onClick = [this, onGrant] { if (onGrant) onGrant(kind_); };
  auto* texts = new QWidget(this);
  auto* tl = vbox(texts, 1);
  tl->addWidget(title);
  tl->addWidget(description_);
  auto* row = hbox(this, 11, QMargins(11, 9, 11, 9));
  row->addWidget(icon_);
  row->addWidget(texts, 1);
  row->addWidget(granted_);
  row->addWidget(grantButton);
}

void PermissionRow::update(const PermissionRowView& v) {
  kind_ = v.kind;
  icon_->set(v.symbol, toneTint(v.tone), toneFill(v.tone), 8);
  title->setText(v.name);
  title->setColor(v.titleColor);
  description_->setText(v.description);
  grantedLabel_->setText(v.grantedText);
  granted_->setVisible(v.granted);
  grantButton->apply(v.grantButton);
}

// --- peer rows

PeerRow::PeerRow(QWidget* parent) : QWidget(parent) {
  badge_ = new SymbolView(34, 15, this);
  nameButton_ = new ActionControl(this);
  nameLabel = new ThemedLabel(14, QFont::DemiBold, HubColor::label, nameButton_);
  hbox(nameButton_, 0)->addWidget(nameLabel);
  // Like the connect and wake handlers below, this reads id_ when clicked, so it reports the peer
  // last passed to update().
  nameButton_->onClick = [this] { if (onCopyURL) onCopyURL(id_); };

  statusLine = new QWidget(this);
  dot_ = new StatusDot(6, statusLine);
  statusLabel = new ThemedLabel(12, QFont::Normal, HubColor::secondaryLabel, statusLine);
  auto* sl = hbox(statusLine, 5);
  sl->addWidget(dot_, 0, Qt::AlignVCenter);
  sl->addWidget(statusLabel);
  sl->addStretch(1);

  auto* relayButton = new ActionControl(this);
  // The relay line is itself the clickable control, so its text, bars and question mark form one
  // target for the help page. relayLine is only a second pointer to it, used for showing and
  // hiding.
  relayLine = relayButton;
  relayLabel = new ThemedLabel(12, QFont::Normal, HubColor::systemOrange, relayButton);
  relayBars = new CustomDrawView(CustomDrawView::Kind::signalBars, 11, 10, relayButton);
  auto* help = new SymbolView(12, 11, relayButton);
  help->set("questionmark.circle", [](bool dark) { return HubTheme::withAlpha(HubTheme::orange(dark), 0.85); });
  auto* rl = hbox(relayButton, 5);
  rl->addWidget(relayLabel);
  rl->addWidget(relayBars, 0, Qt::AlignVCenter);
  rl->addWidget(help, 0, Qt::AlignVCenter);
  rl->addStretch(1);
  relayButton->onClick = [this] { if (onRelayHelp) onRelayHelp(); };

  directLine = new QWidget(this);
  directLabel = new ThemedLabel(12, QFont::Normal, HubColor::secondaryLabel, directLine);
  directBars = new CustomDrawView(CustomDrawView::Kind::signalBars, 11, 10, directLine);
  auto* dl = hbox(directLine, 5);
  dl->addWidget(directLabel);
  dl->addWidget(directBars, 0, Qt::AlignVCenter);
  dl->addStretch(1);

  connectButton = new ModernButton(ButtonVariant::primary, true, 88, this);
  wakeButton = new ModernButton(ButtonVariant::secondary, true, 88, this);
  connectButton->onClick = [this] { if (onConnect) onConnect(id_); };
  wakeButton->onClick = [this] { if (onWake) onWake(id_); };

  auto* texts = new QWidget(this);
  auto* tl = vbox(texts, 2);
  // The alignment limits the clickable area to the name; otherwise the whole width of the column
  // would copy the URL.
  tl->addWidget(nameButton_, 0, Qt::AlignLeft);
  tl->addWidget(statusLine);
  tl->addWidget(relayLine);
  tl->addWidget(directLine);
  auto* row = hbox(this, 12, QMargins(16, 10, 16, 10));
  row->addWidget(badge_, 0, Qt::AlignVCenter);
  row->addWidget(texts, 1);
  row->addWidget(connectButton, 0, Qt::AlignVCenter);
  row->addWidget(wakeButton, 0, Qt::AlignVCenter);
}

// Fills a row from its view, including the parts that are currently hidden. The status, relay and
// direct lines all exist permanently, and `line` selects which one is visible.
void PeerRow::update(const PeerRowView& v) {
  id_ = v.id;
  badge_->set(v.badgeSymbol, toneTint(v.badgeTone), toneFill(v.badgeTone), 9);
  nameLabel->setText(v.name);
  // ActionControl accepts clicks and keys only while enabled, so this alone blocks the copy
  // action. The cursor is changed along with it so that the name does not look clickable.
  nameButton_->setEnabled(v.nameClickable);
  nameButton_->setCursor(v.nameClickable ? Qt::PointingHandCursor : Qt::ArrowCursor);
  setTip(nameButton_, v.nameToolTip);
  nameButton_->setAccessibleName(QString::fromStdString(v.name));
  statusLine->setVisible(v.line == PeerRowView::Line::status);
  relayLine->setVisible(v.line == PeerRowView::Line::relay);
  directLine->setVisible(v.line == PeerRowView::Line::direct);
  statusLabel->setText(v.statusText);
  statusLabel->setColor(v.statusTextColor);
  setTip(statusLabel, v.statusToolTip);
  dot_->setColor(tint(v.statusDot));
  relayLabel->setText(v.relayText);
  relayLine->setAccessibleName(QString::fromStdString(v.relayText));
  // The second argument picks the colour: true draws orange bars for a relayed peer, false draws
  // green ones for a direct peer.
  relayBars->setBars(v.relayBars, true);
  directLabel->setText(v.directText);
  directLabel->setColor(v.directTextColor);
  directBars->setBars(v.directBars, false);
  connectButton->apply(v.connectButton);
  wakeButton->apply(v.wakeButton);
}

// --- the hub

HubViewController::HubViewController(std::shared_ptr<HubViewModel> model, std::string hostDeviceType,
                                     QWidget* parent)
    : ThemedView(Style::window, parent), model_(std::move(model)), hostDeviceType_(std::move(hostDeviceType)) {
  // Comes first because the forced render below writes straight into the widgets made here.
  // Without a model, the widgets are built but stay without state.
  build();
  if (model_) {
    std::weak_ptr<HubViewModel> weak = model_;
    // Both this callback and the update observer capture the bare `this`, so the destructor has to
    // detach them.
    model_->onChange = [this](const HubState& s) { render(s, false); };
    onRefreshShortcut = [this] { withModel([](HubViewModel& m) { m.startRefreshPeers(false, false); }); };
    // News about updates reaches the view apart from model changes, so the observer draws the
    // model's current state again. The returned id is needed to unregister.
    updateObserver_ = model_->host().addUpdateObserver([this] { withModel([this](HubViewModel& m) { render(m.state(), false); }); });
    render(model_->state(), true);
  }
}

// The model is shared and may outlive the view. Leaving either callback in place would let it call
// into a destroyed object.
HubViewController::~HubViewController() {
  if (!model_) return;
  model_->onChange = nullptr;
  // A negative id counts as no registration, so there is nothing to remove.
  if (updateObserver_ >= 0) model_->host().removeUpdateObserver(updateObserver_);
}

template <typename F>
void HubViewController::withModel(F&& f) {
  // Without a model every action quietly does nothing, so the callbacks need no check of their
  // own. `f` runs before this returns, which is why callers may capture their arguments by
  // reference.
  if (model_) f(*model_);
}

bool HubViewController::event(QEvent* e) {
  // The desktop switched between light and dark: every colour is resolved again.
  if (e->type() == QEvent::ApplicationPaletteChange || e->type() == QEvent::ThemeChange) {
    // The search goes through all levels, so labels deep inside cards and rows are restyled as
    // well.
    for (auto* label : findChildren<ThemedLabel*>()) label->restyle();
    // Forced because the state itself has not changed, only the colours it is drawn in.
    if (lastState_) render(*lastState_, true);
    // Colours resolved inside paint functions need only a repaint. Calling through QWidget* also
    // reaches the parameterless update, which the cards and rows hide behind their own
    // update(view).
    for (auto* w : findChildren<QWidget*>()) w->update();
    QWidget::update();
  }
  return ThemedView::event(e);
}

void HubViewController::build() {
  // Lets the view itself hold the keyboard focus, so the refresh shortcut can reach it when no
  // control inside is focused.
  setFocusPolicy(Qt::StrongFocus);
  auto* root = vbox(this, 0);

  // Title-bar strip: the tabs centred, the status pill at the right.
  auto* strip = new QWidget(this);
  // desiredHeight() adds this height as a literal 44, so the two must change together.
  strip->setFixedHeight(44);
  auto* sl = hbox(strip, 8, QMargins(13, 0, 13, 0));
  tabs_ = new ThemedView(Style::fill, strip);
  tabs_->setFill([](bool dark) { return HubTheme::label(dark, 0.06 / 0.85); });
  tabs_->setCornerRadius(8);
  auto* tabsl = hbox(tabs_, 2, QMargins(2, 2, 2, 2));
  // The pointers are taken by reference so that one lambda can fill the members of either tab. Its
  // other captures are locals of build(), so it must not be kept beyond this method.
  auto makeTab = [&](const char* title, ActionControl*& tab, StatusDot*& dot, ThemedLabel*& label) {
    tab = new ActionControl(tabs_);
    dot = new StatusDot(6, tab);
    label = new ThemedLabel(11.5, QFont::Medium, HubColor::secondaryLabel, tab);
    label->setText(title);
    tab->setAccessibleName(title);
    auto* l = hbox(tab, 5, QMargins(9, 4, 9, 4));
    l->addWidget(dot, 0, Qt::AlignVCenter);
    l->addWidget(label);
    tabsl->addWidget(tab);
  };
  makeTab("Tailscale", tailscaleTab_, tailscaleTabDot_, tailscaleTabLabel_);
  makeTab("LAN / VPN", directTab_, directTabDot_, directTabLabel_);
  // A click only tells the model. The selected look changes when the resulting state is rendered,
  // so the tabs cannot disagree with the model.
  tailscaleTab_->onClick = [this] { withModel([](HubViewModel& m) { m.setShareTab(ShareTab::tailscale); }); };
  directTab_->onClick = [this] { withModel([](HubViewModel& m) { m.setShareTab(ShareTab::direct); }); };
  pill_ = new ThemedView(Style::fill, strip);
  pill_->setPill(true);
  pillDot_ = new StatusDot(7, pill_);
  statusLabel = new ThemedLabel(12, QFont::DemiBold, HubColor::label, pill_);
  auto* pl = hbox(pill_, 6, QMargins(10, 5, 10, 5));
  pl->addWidget(pillDot_, 0, Qt::AlignVCenter);
  pl->addWidget(statusLabel);
  sl->addStretch(1);
  sl->addWidget(tabs_, 0, Qt::AlignVCenter);
  sl->addStretch(1);
  sl->addWidget(pill_, 0, Qt::AlignVCenter);
  root->addWidget(strip);

  // The scrolling body.
  scroll_ = new QScrollArea(this);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Lets the document follow the viewport's width. Wrapping labels then reflow instead of running
  // off the side, where no scroll bar would reach them.
  scroll_->setWidgetResizable(true);
  scroll_->viewport()->setAutoFillBackground(false);
  scroll_->setStyleSheet("QScrollArea { background: transparent; }");
  document_ = new QWidget();
  document_->setAutoFillBackground(false);
  auto* body = vbox(document_, 18, QMargins(18, 10, 18, 18));
  // The document is created without a parent, and the scroll area takes ownership here. Its layout
  // is already installed, as Qt asks for before setWidget.
  scroll_->setWidget(document_);
  root->addWidget(scroll_, 1);

  shareSection_ = new QWidget(document_);
  auto* shl = vbox(shareSection_, 9);
  shareTitle_ = new ThemedLabel(12, QFont::DemiBold, HubColor::secondaryLabel, shareSection_);
  shareCard_ = new ThemedView(Style::card, shareSection_);
  shareCard_->setCornerRadius(14);
  shareCard_->setBorderWidth(1);
  // Both cards share one frame and are created up front; render() shows whichever the view asks
  // for.
  tailscaleCard = new TailscaleShareCard(shareCard_);
  directCard = new DirectShareCard(shareCard_);
  auto* cardl = vbox(shareCard_, 7, QMargins(16, 16, 16, 16));
  cardl->addWidget(tailscaleCard);
  cardl->addWidget(directCard);
  shl->addWidget(shareTitle_);
  shl->addWidget(shareCard_);
  body->addWidget(shareSection_);

  tailscaleCard->onCopy = [this] { withModel([](HubViewModel& m) { m.copyRemoteLink(); }); };
  tailscaleCard->onAICopy = [this] { withModel([](HubViewModel& m) { m.copyForAI(AICopyTarget::tailscaleSetup); }); };
  tailscaleCard->onConsole = [this] {
    withModel([](HubViewModel& m) { m.host().openURL(kTailscaleAdminConsoleDNS); });
  };
  directCard->onToggleEnabled = [this](bool on) { withModel([on](HubViewModel& m) { m.setDirectEnabled(on); }); };
  directCard->onSelectAddress = [this](const std::string& a) {
    withModel([&a](HubViewModel& m) { m.setSelectedDirectAddress(a); });
  };
  directCard->onCopyLink = [this] { withModel([](HubViewModel& m) { m.copyDirectLink(); }); };
  directCard->onRotateToken = [this] { withModel([](HubViewModel& m) { m.rotateDirectToken(); }); };
  directCard->onAICopy = [this] { withModel([](HubViewModel& m) { m.copyForAI(AICopyTarget::directNetwork); }); };
  if (model_) {
    std::weak_ptr<HubViewModel> weak = model_;
    directCard->executor = model_->host().executor();
    // A port change is asynchronous and can still be running when the hub closes. It therefore
    // holds a weak pointer to the model and nothing of this view.
    directCard->onSetPort = [weak](uint16_t port) { return setModelPort(weak, port); };
  }

  // Permissions banner.
  auto* bannerView = new ThemedView(Style::warning, document_);
  bannerView->setCornerRadius(14);
  bannerView->setBorderWidth(1);
  banner = bannerView;
  auto* bl = vbox(banner, 11, QMargins(14, 14, 14, 14));
  auto* header = new QWidget(banner);
  auto* hl = hbox(header, 8);
  auto* hand = new SymbolView(22, 11, header);
  hand->set("hand.raised.fill", [](bool dark) { return HubTheme::orange(dark); },
            [](bool dark) { return HubTheme::withAlpha(HubTheme::orange(dark), dark ? 0.22 : 0.14); }, 6.5);
  bannerHeader_ = new ThemedLabel(13.5, QFont::DemiBold, HubColor::label, header);
  hl->addWidget(hand);
  hl->addWidget(bannerHeader_, 1);
  // Shared by both permission rows. The refresh follows the request in the same call, so the model
  // takes another look without waiting for some other trigger.
  auto grant = [this](const std::string& kind) {
    withModel([&kind](HubViewModel& m) {
      m.host().requestPermission(kind);
      m.refresh();
    });
  };
  auto* rows = new ThemedView(Style::card, banner);
  rows->setCornerRadius(11);
  rows->setBorderWidth(1);
  auto* rl = vbox(rows, 0);
  screenRow = new PermissionRow(grant, rows);
  accessibilityRow = new PermissionRow(grant, rows);
  rl->addWidget(screenRow);
  rl->addWidget(divider(0.45, 48, rows));
  rl->addWidget(accessibilityRow);
  bl->addWidget(header);
  bl->addWidget(rows);
  body->addWidget(banner);

  // Devices.
  auto* devices = new QWidget(document_);
  auto* dl = vbox(devices, 9);
  auto* dheader = new QWidget(devices);
  auto* dhl = hbox(dheader, 6);
  devicesTitle_ = new ThemedLabel(12, QFont::DemiBold, HubColor::secondaryLabel, dheader);
  devicesSpinner_ = new Spinner(14, dheader);
  dhl->addWidget(devicesTitle_);
  dhl->addStretch(1);
  dhl->addWidget(devicesSpinner_);
  emptyCard_ = new ThemedView(Style::card, devices);
  emptyCard_->setCornerRadius(14);
  emptyCard_->setBorderWidth(1);
  auto* el = hbox(emptyCard_, 14, QMargins(16, 16, 16, 16));
  emptyIcon_ = new SymbolView(28, 22, emptyCard_);
  auto* etexts = new QWidget(emptyCard_);
  auto* etl = vbox(etexts, 6);
  emptyTitle_ = new ThemedLabel(14, QFont::DemiBold, HubColor::label, etexts);
  emptySubtitle_ = new ThemedLabel(12.5, QFont::Normal, HubColor::secondaryLabel, etexts);
  emptySubtitle_->setWordWrap(true);
  emptyAICopy_ = new ModernButton(ButtonVariant::secondary, true, 0, etexts);
  emptyAICopy_->hide();
  emptyAICopy_->onClick = [this] { withModel([](HubViewModel& m) { m.copyForAI(AICopyTarget::peerDiscovery); }); };
  etl->addWidget(emptyTitle_);
  etl->addWidget(emptySubtitle_);
  etl->addWidget(emptyAICopy_, 0, Qt::AlignLeft);
  el->addWidget(emptyIcon_, 0, Qt::AlignTop);
  el->addWidget(etexts, 1);
  peersCard_ = new ThemedView(Style::card, devices);
  peersCard_->setCornerRadius(14);
  peersCard_->setBorderWidth(1);
  // Stays empty here; renderPeers() fills it once peers are known.
  peersStack_ = vbox(peersCard_, 0);
  dl->addWidget(dheader);
  dl->addWidget(emptyCard_);
  dl->addWidget(peersCard_);
  body->addWidget(devices);
  // Absorbs spare height at the bottom, so the sections keep their natural size when the window is
  // taller than its content.
  body->addStretch(1);

  // Footer.
  root->addWidget(divider(0.5, 0, this));
  footer_ = new ThemedView(Style::bar, this);
  auto* fl = hbox(footer_, 12, QMargins(18, 12, 18, 12));
  auto* updateBox = new QWidget(footer_);
  // This member is the box's layout, not the box. renderFooterUpdate() swaps the update control
  // inside it while the rest of the footer stays put.
  footerUpdateBox_ = hbox(updateBox, 0);
  displayError_ = new ThemedLabel(12, QFont::Normal, HubColor::systemRed, footer_);
  remoteUnlockCheckbox = new QCheckBox(footer_);
  launchAtLoginCheckbox = new QCheckBox(footer_);
  for (auto* box : {remoteUnlockCheckbox, launchAtLoginCheckbox}) box->setFont(hubFont(12.5, QFont::Normal));
  connect(remoteUnlockCheckbox, &QCheckBox::clicked, this, [this](bool on) {
    if (lastState_) render(*lastState_, true);  // the box shows the model's value until it has applied the change
    withModel([on](HubViewModel& m) { m.setRemoteUnlock(on); });
  });
  // Same order as above: the box is put back first and the model is told second, so a state the
  // model publishes during the call is the one drawn last.
  connect(launchAtLoginCheckbox, &QCheckBox::clicked, this, [this](bool on) {
    if (lastState_) render(*lastState_, true);
    withModel([on](HubViewModel& m) { m.setLaunchAtLogin(on); });
  });
  fl->addWidget(updateBox);
  fl->addWidget(displayError_);
  fl->addStretch(1);
  fl->addWidget(remoteUnlockCheckbox);
  fl->addWidget(launchAtLoginCheckbox);
  root->addWidget(footer_);
}

void HubViewController::renderTab(ActionControl* tab, StatusDot* dot, ThemedLabel* label, const TabView& v) {
  tab->setProperty("selected", v.selected);
  label->setFont(hubFont(11.5, v.selected ? QFont::DemiBold : QFont::Medium));
  label->setColor(v.selected ? HubColor::label : HubColor::secondaryLabel);
  const bool ready = v.routeReady;
  // `ready` and `selected` are copied out because the functions outlive this call, while `v`
  // belongs to a view that the next render replaces.
  dot->setColor([ready](bool dark) { return ready ? HubTheme::green(dark) : HubTheme::secondaryLabel(dark, 0.35); });
  const bool selected = v.selected;
  // The selection is baked into the paint function, which is why it is replaced on each render.
  // Capturing the bare `tab` works because the function is stored in that same tab.
  tab->onPaint = [tab, selected](QPainter& p, bool dark, bool) {
    if (!selected) return;
    const QRectF r = QRectF(tab->rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(dark ? QPen(QColor::fromRgbF(1, 1, 1, 0.10f), 0.75) : QPen(Qt::NoPen));
    p.setBrush(dark ? QColor::fromRgbF(1, 1, 1, 0.14f) : HubTheme::controlBackground(false));
    p.drawRoundedRect(r, 6, 6);
  };
  // Assigning onPaint does not schedule a repaint by itself, so without this the old selection
  // could stay on screen.
  tab->update();
}

// Draws a state in a fixed order: tabs, pill, cards, banner, devices, footer, and last the height
// report. When the tracker turns the state down, nothing is touched, including lastState_.
void HubViewController::render(const HubState& state, bool force) {
  if (!tracker_.beginRender(state, force)) return;
  lastState_ = state;
  view_ = presentHub(state, hostDeviceType_, now());
  const HubView& v = view_;

  renderTab(tailscaleTab_, tailscaleTabDot_, tailscaleTabLabel_, v.tailscaleTab);
  renderTab(directTab_, directTabDot_, directTabLabel_, v.directTab);
  tabs_->setVisible(v.tabsShown);

  statusLabel->setText(v.pill.text);
  statusLabel->setColor(v.pill.textColor);
  const HubColor dot = v.pill.dot;
  pillDot_->setColor(tint(dot));
  // The pill's background is its dot's colour at an alpha of 0.11, so the two change together.
  pill_->setFill([dot](bool dark) { return HubTheme::withAlpha(HubTheme::color(dot, dark), 0.11); });

  shareTitle_->setText(v.shareTitle);
  banner->setVisible(v.bannerShown);
  shareSection_->setVisible(v.shareCardShown);
  // Parts that are hidden are not updated. They are filled again in the render that shows them.
  if (v.shareCardShown) {
    tailscaleCard->setVisible(v.tailscaleCardShown);
    directCard->setVisible(v.directCardShown);
    if (v.tailscaleCardShown) tailscaleCard->update(v.tailscaleCard);
    if (v.directCardShown) directCard->update(v.directCard);
  }
  if (v.bannerShown) {
    bannerHeader_->setText(v.banner.header);
    screenRow->update(v.banner.screen);
    accessibilityRow->update(v.banner.accessibility);
  }

  devicesTitle_->setText(v.devices.title);
  devicesSpinner_->setSpinning(v.devices.spinner);
  emptyCard_->setVisible(v.devices.emptyCardShown);
  peersCard_->setVisible(!v.devices.emptyCardShown);
  if (v.devices.emptyCardShown) {
    // The layout, the map and the list of ids are emptied together. If an id stayed behind,
    // renderPeers() could later believe its rows still exist.
    if (tracker_.clearPeerRows()) {
      // takeAt hands over the layout item and returns null once the layout is empty, which ends
      // the loop. The item is deleted here, but the widget only later, because this render may
      // have been started by a click inside one of these rows.
      while (auto* item = peersStack_->takeAt(0)) {
        if (auto* w = item->widget()) w->deleteLater();
        delete item;
      }
      peerRowsByID.clear();
      renderedPeerIDs_.clear();
    }
    emptyIcon_->set(v.devices.emptySymbol, tint(HubColor::secondaryLabel));
    emptyTitle_->setText(v.devices.emptyTitle);
    emptySubtitle_->setText(v.devices.emptySubtitle);
    emptyAICopy_->apply(v.devices.emptyAICopyButton);
  } else {
    renderPeers(v);
  }

  renderFooterUpdate(state, v.footer.update);
  displayError_->setVisible(v.footer.displayError.has_value());
  displayError_->setText(v.footer.displayError.value_or(""));
  remoteUnlockCheckbox->setText(QString::fromStdString(v.footer.remoteUnlockTitle));
  remoteUnlockCheckbox->setToolTip(QString::fromStdString(v.footer.remoteUnlockToolTip));
  // Like the other boxes, this one is set without emitting clicked, so rendering does not send the
  // value back to the model.
  remoteUnlockCheckbox->setChecked(v.footer.remoteUnlockOn);
  launchAtLoginCheckbox->setText(QString::fromStdString(v.footer.launchAtLoginTitle));
  launchAtLoginCheckbox->setChecked(v.footer.launchAtLoginOn);

  reportHeightSoon();
}

// Measured once the layout has taken the new visibilities in: right after a render it still has the old ones.
void HubViewController::reportHeightSoon() {
  // Several renders before the event loop runs again lead to one report, which measures the last
  // of them.
  if (heightReportPending_) return;
  heightReportPending_ = true;
  // A zero timer fires on the next pass of the event loop. Passing `this` as context cancels it if
  // the view is destroyed first.
  QTimer::singleShot(0, this, [this] {
    // Cleared before the callback, so that a render set off by resizing the window can schedule a
    // new report.
    heightReportPending_ = false;
    const int h = desiredHeight();
    if (h > 0 && onDesiredHeight) onDesiredHeight(h);
  });
}

void HubViewController::showEvent(QShowEvent* e) {
  ThemedView::showEvent(e);
  // Heights measured before showing may rest on an assumed width. Now the viewport gets its real
  // one, so the height is measured again.
  reportHeightSoon();
}

void HubViewController::renderPeers(const HubView& v) {
  std::vector<std::string> ids;
  for (const auto& row : v.devices.rows) ids.push_back(row.id);
  // Compares order as well as membership. Going from a, b to b, a lays the rows out again but
  // reuses both; an unchanged list skips straight to the updates at the end.
  if (ids != renderedPeerIDs_) {
    for (auto it = peerRowsByID.begin(); it != peerRowsByID.end();) {
      if (std::find(ids.begin(), ids.end(), it->first) == ids.end()) {
        it->second->deleteLater();
        // erase returns the next entry, so the iterator is advanced by hand only in the other
        // branch.
        it = peerRowsByID.erase(it);
      } else {
        ++it;
      }
    }
    // Rows are kept by id; only the separators are made anew.
    while (auto* item = peersStack_->takeAt(0)) {
      if (auto* w = item->widget(); w && !dynamic_cast<PeerRow*>(w)) w->deleteLater();
      delete item;
    }
    bool first = true;
    for (const auto& id : ids) {
      // The inset of 62 is the row's left margin 16, plus the badge 34, plus the spacing 12, so
      // the line starts where the texts do. 0.072 / 0.16 is a strength of 0.45, which gives an
      // alpha of 0.072 in light.
      if (!first) peersStack_->addWidget(divider(0.072 / 0.16, 62, peersCard_));
      first = false;
      // Looking up an unknown id inserts a null pointer, and assigning through the reference
      // stores the new row in the map. Known ids keep their widget and its callbacks.
      auto& row = peerRowsByID[id];
      if (!row) {
        row = new PeerRow(peersCard_);
        // The row knows only an id, so the peer is looked up in the model's list at click time; a
        // peer that has since gone is ignored. The return leaves the loop right after the call, so
        // it does not continue over a list the call may have changed.
        row->onConnect = [this](const std::string& id) { withModel([&](HubViewModel& m) {
          for (const auto& p : m.peers()) if (p.id == id) return m.connect(p);
        }); };
        row->onWake = [this](const std::string& id) { withModel([&](HubViewModel& m) {
          for (const auto& p : m.peers()) if (p.id == id) return m.wake(p);
        }); };
        row->onCopyURL = [this](const std::string& id) { withModel([&](HubViewModel& m) {
          for (const auto& p : m.peers()) if (p.id == id) return m.copyPeerURL(p);
        }); };
        row->onRelayHelp = [this] {
          withModel([](HubViewModel& m) { m.host().openURL(troubleshootingURL(AppLanguage::shared().code())); });
        };
      }
      peersStack_->addWidget(row);
    }
    renderedPeerIDs_ = ids;
  }
  // Runs on every call, whether or not the rows were laid out again, since a peer's details can
  // change while the ids stay the same.
  for (const auto& row : v.devices.rows) peerRowsByID[row.id]->update(row);
}

void HubViewController::renderFooterUpdate(const HubState& state, const FooterUpdateView& v) {
  const auto change = tracker_.footerChange(state, footerUpdate_ != nullptr);
  if (change == HubRenderTracker::FooterChange::keep) return;
  // Moving the ring in place avoids replacing the widget at each step of a download. If the
  // present control is not a ring, the code falls through and builds a new one.
  if (change == HubRenderTracker::FooterChange::moveProgress) {
    if (auto* ring = dynamic_cast<CustomDrawView*>(footerUpdate_)) {
      ring->setProgress(v.progress);
      ring->setToolTip(QString::fromStdString(v.toolTip));
      return;
    }
  }
  if (footerUpdate_) {
    // The old control leaves the layout at once so that it does not share the box with its
    // successor. It is destroyed later because its own click handler may still be on the call
    // stack.
    footerUpdateBox_->removeWidget(footerUpdate_);
    footerUpdate_->deleteLater();
    footerUpdate_ = nullptr;
  }
  QWidget* control = nullptr;
  // The controls are created without a parent; the box adopts the chosen one when it is added
  // below.
  switch (v.kind) {
    case FooterUpdateView::Kind::progressRing: {
      auto* ring = new CustomDrawView(CustomDrawView::Kind::progressRing, 23, 15);
      ring->setProgress(v.progress);
      control = ring;
      break;
    }
    case FooterUpdateView::Kind::spinner: {
      auto* s = new Spinner(16);
      s->setSpinning(true);
      auto* box = new QWidget();
      // The 16-wide spinner plus a margin of 3 on each side makes the fixed 22.
      box->setFixedSize(22, 22);
      hbox(box, 0, QMargins(3, 3, 3, 3))->addWidget(s);
      control = box;
      break;
    }
    case FooterUpdateView::Kind::iconButton: {
      auto* b = new ActionControl();
      b->setFixedSize(24, 22);
      // Copied because the paint function outlives `v`, which is part of a view that the next
      // render replaces.
      const std::string symbol = v.symbol;
      const double size = v.symbolSize;
      const HubColor color = v.color;
      b->onPaint = [b, symbol, size, color](QPainter& p, bool dark, bool hover) {
        if (hover) {
          p.setPen(Qt::NoPen);
          p.setBrush(HubTheme::label(dark, 0.12 / 0.85));
          p.drawRoundedRect(QRectF(b->rect()), 6, 6);
        }
        // Centres the symbol in the 24 by 22 button. A size of 14 puts it at x = 5 and y = 4.
        drawSymbol(p, symbol, QRectF((24 - size) / 2, (22 - size) / 2, size, size), HubTheme::color(color, dark));
      };
      control = b;
      break;
    }
    case FooterUpdateView::Kind::versionControl: {
      auto* b = new ActionControl();
      auto* label = new ThemedLabel(12, QFont::Medium, HubColor::secondaryLabel, b);
      label->setFont(hubFont(12, QFont::Medium, true));
      label->setText(v.versionText);
      auto* l = hbox(b, 5, QMargins(6, 2, 6, 2));
      l->addWidget(label);
      if (v.checking) {
        auto* s = new Spinner(12, b);
        s->setSpinning(true);
        l->addWidget(s);
      }
      b->onPaint = [b](QPainter& p, bool dark, bool hover) {
        if (!hover) return;
        p.setPen(Qt::NoPen);
        p.setBrush(HubTheme::label(dark, 0.06 / 0.85));
        p.drawRoundedRect(QRectF(b->rect()), 6, 6);
      };
      control = b;
      break;
    }
  }
  // Only the icon button and the version control are clickable. The ring and the boxed spinner
  // fail this cast and get no handler.
  if (auto* action = dynamic_cast<ActionControl*>(control)) {
    const auto what = v.action;
    // The release is copied into the handler, so a click installs the one this control was built
    // for even if the state has moved on.
    UpdateRelease release = state.updateState.release;
    action->onClick = [this, what, release] {
      withModel([&](HubViewModel& m) {
        switch (what) {
          case FooterUpdateView::Action::install: m.host().installUpdate(release); break;
          case FooterUpdateView::Action::beginCheck: m.host().beginUpdateCheck(); break;
          case FooterUpdateView::Action::checkForUpdates:
            // The interactive check is a coroutine, so it is started on the host's executor and
            // the click returns without waiting for it.
            spawnTask(m.host().executor(), m.host().checkForUpdatesInteractively(), "update check");
            break;
          case FooterUpdateView::Action::none: break;
        }
      });
    };
  }
  // Used without a null check, so a new Kind needs a case above that sets `control`.
  control->setToolTip(QString::fromStdString(v.toolTip));
  control->setAccessibleName(QString::fromStdString(v.accessibilityLabel));
  footerUpdateBox_->addWidget(control, 0, Qt::AlignVCenter);
  footerUpdate_ = control;
}

// Adds up the height at which the body needs no scrolling: the document, the title strip and the
// footer with its divider.
int HubViewController::desiredHeight() {
  // Wrapping labels make the body's height depend on its width: the window's fixed one before it is shown.
  QLayout* body = document_->layout();
  // Forces pending layout changes through first; otherwise the sums below could still use the old
  // visibilities.
  body->activate();
  // A viewport of 100 or less is taken as not laid out yet, and 500 stands in for its width.
  const int w = scroll_->viewport()->width() > 100 ? scroll_->viewport()->width() : 500;
  const int doc = body->hasHeightForWidth() ? body->totalHeightForWidth(w) : body->totalSizeHint().height();
  // The first 44 is the title strip and the 1 is the divider above the footer. That last part
  // counts for at least 44: a footer of 39 gives 44 and one of 50 gives 51, so a document of 600
  // yields 688 or 695.
  return doc + 44 + std::max(44, footer_->sizeHint().height() + 1);
}

}  // namespace mk::qt
