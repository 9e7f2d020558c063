/*
 * Draws the tray icon and keeps a QMenu in step with the StatusMenuModel's item list. Control runs
 * in a circle: Qt announces the menu, the model rebuilds its items and reports through onChange,
 * mirror() repeats the change on the actions, and a chosen action is turned back into an index
 * that trigger() looks up in the model. Actions and items are matched by position alone, so
 * changes must be applied one by one in the order they are reported.
 */
#include "ui/qt/status_menu.h"

#include <QCursor>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

#include "sys/log.h"
#include "ui/qt/hub_theme.h"

namespace mk::qt {

QImage drawStatusIcon(const QColor& color, int scale) {
  QImage image(18 * scale, 18 * scale, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing, true);
  // From here on coordinates are points: at scale 2 the image has 36 x 36 pixels, but the drawing
  // still spans 18.
  p.scale(scale, scale);
  p.setBrush(color);
  p.setPen(Qt::NoPen);

  // The face: a rounded screen outline (outer and inner contour, non-zero winding with the inner one run the
  // other way), two eyes and a smile, in design units mapped into the 18-point square.
  p.save();
  // The transform written last acts first on a coordinate. The outline's left edge at 230 becomes
  // 230 * 0.92 + 40.96 = 252.56, then about 7.29 after the 8/277 scale, and about 1.21 points
  // after the shift.
  p.translate(-6.08158844765343, -6.592779783393502);
  p.scale(8.0 / 277, 8.0 / 277);
  p.translate(40.96, 39.56);
  p.scale(0.92, 0.92);
  QPainterPath face;
  face.setFillRule(Qt::WindingFill);
  face.addRoundedRect(QRectF(230, 300, 550, 400), 110, 110);
  QPainterPath hole;
  hole.addRoundedRect(QRectF(282, 352, 446, 296), 70, 70);
  // The hole is inset by 52 units on all four sides, which leaves a band of even width.
  face = face.subtracted(hole);
  p.drawPath(face);
  QPen stroke(color, 38, Qt::SolidLine, Qt::RoundCap);
  p.setPen(stroke);
  p.drawLine(QPointF(374, 474), QPointF(374, 482));
  p.drawLine(QPointF(634, 474), QPointF(634, 482));
  stroke.setWidthF(28);
  p.setPen(stroke);
  // Without this the open curve would be filled with the brush set at the top.
  p.setBrush(Qt::NoBrush);
  QPainterPath smile(QPointF(468, 506));
  smile.quadTo(QPointF(504, 548), QPointF(540, 506));
  p.drawPath(smile);
  p.restore();

  // The pointer at the lower right.
  p.save();
  // The pointer has its own offset and no 0.92 scale, so it starts again from the saved point
  // coordinates.
  p.translate(-6.08158844765343, -6.592779783393502);
  p.scale(8.0 / 277, 8.0 / 277);
  p.translate(10, 9);
  QPainterPath pointer;
  pointer.setFillRule(Qt::WindingFill);
  pointer.moveTo(640, 600);
  pointer.lineTo(640, 830);
  pointer.cubicTo(QPointF(660, 810), QPointF(675, 795), QPointF(690, 780));
  pointer.lineTo(730, 850);
  pointer.lineTo(765, 832);
  pointer.lineTo(725, 764);
  pointer.cubicTo(QPointF(750, 762), QPointF(770, 760), QPointF(800, 758));
  pointer.closeSubpath();
  p.setPen(Qt::NoPen);
  p.setBrush(color);
  p.drawPath(pointer);
  p.restore();
  p.end();
  return image;
}

StatusMenu::StatusMenu(std::shared_ptr<StatusMenuModel> model, StatusMenuActions actions)
    : model_(std::move(model)), actions_(std::move(actions)), menu_(std::make_unique<QMenu>()) {
  QObject::connect(menu_.get(), &QMenu::aboutToShow, menu_.get(), [this] { aboutToShow(); });
  QObject::connect(menu_.get(), &QMenu::aboutToHide, menu_.get(), [this] { aboutToHide(); });
  // Has to be set before the first menuNeedsUpdate(), whose rebuilt change is what fills the menu.
  model_->onChange = [this](const StatusMenuChange& c) { mirror(c); };
  model_->menuNeedsUpdate();

  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    logLine("status menu", "This desktop has no system tray: the status menu cannot be shown.");
    // tray_ stays null, which is what available() reports and setToolTip() checks.
    return;
  }
  const QColor ink = HubTheme::isDark() ? QColor(Qt::white) : QColor(Qt::black);
  QIcon icon;
  icon.addPixmap(QPixmap::fromImage(drawStatusIcon(ink, 1)));
  icon.addPixmap(QPixmap::fromImage(drawStatusIcon(ink, 2)));
  tray_ = std::make_unique<QSystemTrayIcon>(icon);
  tray_->setToolTip("Marrowkite");
  // The tray icon does not take ownership of the menu. menu_ is declared before tray_, so the icon
  // is destroyed first.
  tray_->setContextMenu(menu_.get());
  // A click opens the menu too, as a status item's does; trays give only the right button the context menu.
  QObject::connect(tray_.get(), &QSystemTrayIcon::activated, menu_.get(), [this](QSystemTrayIcon::ActivationReason r) {
    if (r == QSystemTrayIcon::Trigger) menu_->popup(QCursor::pos());
  });
  tray_->show();
}

StatusMenu::~StatusMenu() {
  // The model is shared and may outlive this object, while the callback captures this.
  model_->onChange = nullptr;
  model_->menuDidClose();
}

void StatusMenu::setToolTip(const std::string& text) {
  if (tray_) tray_->setToolTip(QString::fromStdString(text));
}

void StatusMenu::aboutToShow() {
  // The list is rebuilt before the search starts, so the menu opens with the peers already known
  // and has rows for the result to patch.
  model_->menuNeedsUpdate();
  model_->menuWillOpen();
}

void StatusMenu::aboutToHide() { model_->menuDidClose(); }

void StatusMenu::fill(QAction* a, const StatusMenuItem& item) {
  if (item.kind == StatusMenuItem::Kind::separator) {
    a->setSeparator(true);
    return;
  }
  const QString title = QString::fromStdString(item.title);
  if (a->text() != title) a->setText(title);
  a->setEnabled(item.enabled());
  // "q" becomes Ctrl+Q; an item without a key equivalent yields an empty sequence, which clears a
  // shortcut set earlier.
  QKeySequence key;
  if (!item.keyEquivalent.empty())
    key = QKeySequence(QString("Ctrl+") + QString::fromStdString(item.keyEquivalent).toUpper());
  if (a->shortcut() != key) a->setShortcut(key);
}

QAction* StatusMenu::makeAction(const StatusMenuItem& item) {
  auto* a = new QAction(menu_.get());
  fill(a, item);
  QObject::connect(a, &QAction::triggered, menu_.get(), [this, a] {
    // The position is looked up at the moment of the click, because rows inserted or removed since
    // the action was made may have shifted it.
    const auto list = menu_->actions();
    const auto at = std::find(list.begin(), list.end(), a);
    if (at != list.end()) trigger(static_cast<size_t>(at - list.begin()));
  });
  return a;
}

// The model has already changed when this runs and the menu has not, so during an insertion the
// action list is one shorter than the items.
void StatusMenu::mirror(const StatusMenuChange& change) {
  const auto& items = model_->items();
  auto list = menu_->actions();
  switch (change.kind) {
    case StatusMenuChange::Kind::rebuilt:
      for (QAction* a : list) {
        menu_->removeAction(a);
        // Deferred deletion keeps the action alive until control returns to the event loop, in
        // case one of its signals is still being delivered.
        a->deleteLater();
      }
      for (const auto& item : items) menu_->addAction(makeAction(item));
      return;
    case StatusMenuChange::Kind::updated:
      if (change.index < static_cast<size_t>(list.size()) && change.index < items.size())
        fill(list[static_cast<qsizetype>(change.index)], items[change.index]);
      return;
    case StatusMenuChange::Kind::removed:
      if (change.index < static_cast<size_t>(list.size())) {
        QAction* a = list[static_cast<qsizetype>(change.index)];
        menu_->removeAction(a);
        a->deleteLater();
      }
      return;
    case StatusMenuChange::Kind::inserted:
      if (change.index < items.size()) {
        // A null action makes insertAction() append, which covers an insertion at the very end.
        QAction* before = change.index < static_cast<size_t>(list.size()) ? list[static_cast<qsizetype>(change.index)]
                                                                        : nullptr;
        menu_->insertAction(before, makeAction(items[change.index]));
      }
      return;
  }
}

void StatusMenu::trigger(size_t index) {
  const auto& items = model_->items();
  if (index >= items.size()) return;
  // Copied, because the callback may cause the model to rebuild its items, and a reference into
  // the list would then dangle.
  const StatusMenuItem item = items[index];
  switch (item.action) {
    case StatusMenuItem::Action::none: break;
    case StatusMenuItem::Action::openDesktop:
      if (item.representedObject && actions_.openDesktop) actions_.openDesktop(*item.representedObject, item.title);
      break;
    case StatusMenuItem::Action::openMainWindow:
      if (actions_.openMainWindow) actions_.openMainWindow();
      break;
    case StatusMenuItem::Action::connectAgain:
      if (actions_.connectAgain) actions_.connectAgain();
      break;
    case StatusMenuItem::Action::checkForUpdates:
      if (actions_.checkForUpdates) actions_.checkForUpdates();
      break;
    case StatusMenuItem::Action::terminate:
      if (actions_.terminate) actions_.terminate();
      break;
  }
}

}  // namespace mk::qt
