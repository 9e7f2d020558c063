/*
 * Hosts the hub view in a top-level Qt widget and carries signals between that widget, the window
 * driver and the view. HubWindowWidget turns activation, closing and system resizes into calls on
 * its HubWindow, which passes the first two to the driver and keeps the third as a flag. Height
 * flows the other way: the view reports what it wants, and fitWindowHeight applies the driver
 * rule's answer, at once while hidden and animated while visible.
 */
#include "ui/qt/hub_window.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QPropertyAnimation>
#include <QScreen>
#include <QVBoxLayout>

#include <cmath>

#include "ui/alerts.h"
#include "ui/qt/status_menu.h"

namespace mk::qt {

HubWindowWidget::HubWindowWidget(HubWindow& owner) : owner_(owner) {}

void HubWindowWidget::changeEvent(QEvent* e) {
  // ActivationChange arrives both when the window gains and when it loses activation; the second
  // test lets only the gain through.
  if (e->type() == QEvent::ActivationChange && isActiveWindow()) owner_.becameKey();
  QWidget::changeEvent(e);
}

void HubWindowWidget::closeEvent(QCloseEvent* e) {
  // The window is only put away; the host keeps running in the status menu.
  owner_.willClose();
  e->accept();
}

void HubWindowWidget::resizeEvent(QResizeEvent* e) {
  // A resize the window system made on the user's behalf (not ours) counts as the user's.
  if (isVisible() && e->spontaneous()) owner_.userResized();
  QWidget::resizeEvent(e);
}

HubWindow::HubWindow(std::shared_ptr<HubViewModel> model, std::string hostDeviceType)
    : model_(model), driver_(model) {
  window_ = std::make_unique<HubWindowWidget>(*this);
  window_->setWindowTitle("Marrowkite");
  // window_ is held by a unique_ptr, so Qt must not delete the widget on close or it would be
  // freed twice.
  window_->setAttribute(Qt::WA_DeleteOnClose, false);
  window_->setFixedWidth(static_cast<int>(kHubWindowWidth));
  window_->setMinimumHeight(static_cast<int>(kHubWindowMinHeight));
  window_->setMaximumHeight(static_cast<int>(kHubWindowMaxHeight));
  auto* layout = new QVBoxLayout(window_.get());
  layout->setContentsMargins(0, 0, 0, 0);
  controller_ = new HubViewController(std::move(model), std::move(hostDeviceType), window_.get());
  layout->addWidget(controller_);
  window_->resize(static_cast<int>(kHubWindowWidth), static_cast<int>(kHubWindowInitialHeight));
  controller_->onDesiredHeight = [this](int h) { fitWindowHeight(h); };
  if (auto* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    window_->move(area.center() - QPoint(window_->width() / 2, window_->height() / 2));
  }
  // Heights reported while the view was being built had no receiver yet, so the first fit is asked
  // for directly.
  fitWindowHeight(controller_->desiredHeight());
}

HubWindow::~HubWindow() {
  driver_.willClose();
  // Members die in reverse order, so the window and its child view go before the driver; a height
  // report during that teardown must not reach fitWindowHeight.
  controller_->onDesiredHeight = nullptr;
}

void HubWindow::show(bool activate) {
  // Whether the window is active is read before activateWindow() below can change the answer.
  driver_.show(activate, window_->isActiveWindow());
  controller_->render(model_->state(), false);
  window_->show();
  window_->raise();
  window_->activateWindow();
}

void HubWindow::becameKey() { driver_.becameKey(); }

void HubWindow::willClose() { driver_.willClose(); }

void HubWindow::fitWindowHeight(double wanted) {
  // Resizing can lay out the content and bring another height report; the flag stops that from
  // recursing.
  if (fitting_) return;
  HubWindowFit fit;
  fit.wanted = wanted;
  if (auto* screen = window_->screen()) fit.screenVisibleHeight = screen->availableGeometry().height();
  fit.currentContentHeight = window_->height();
  fit.userResized = userResized_;
  fit.lastTargetHeight = lastTargetHeight_;
  const auto target = hubWindowTargetHeight(fit);
  if (!target) return;
  lastTargetHeight_ = *target;
  // The top edge stays where it is; the window grows and shrinks downward, animated while it is on screen.
  const int height = static_cast<int>(std::lround(*target));
  if (!window_->isVisible()) {
    fitting_ = true;
    const QPoint topLeft = window_->pos();
    window_->resize(window_->width(), height);
    window_->move(topLeft);
    fitting_ = false;
    return;
  }
  if (!animation_) {
    animation_ = new QPropertyAnimation(window_.get(), "geometry", window_.get());
    animation_->setDuration(220);
    animation_->setEasingCurve(QEasingCurve::InOutQuad);
  }
  // One animation object is reused. Stopped halfway from 500 to 600, it leaves the window at about
  // 550, and the next run starts there without a jump.
  animation_->stop();
  const QRect from = window_->geometry();
  animation_->setStartValue(from);
  animation_->setEndValue(QRect(from.topLeft(), QSize(from.width(), height)));
  animation_->start();
}

std::unique_ptr<sys::HubWindow> makeHubWindow(std::shared_ptr<HubViewModel> model, std::string hostDeviceType) {
  return std::make_unique<HubWindow>(std::move(model), std::move(hostDeviceType));
}

std::unique_ptr<sys::StatusItem> makeStatusMenu(std::shared_ptr<StatusMenuModel> model, StatusMenuActions actions) {
  return std::make_unique<StatusMenu>(std::move(model), std::move(actions));
}

namespace {
class QtClipboard final : public TextClipboard {
 public:
  void setPlainText(const std::string& text) override {
    QGuiApplication::clipboard()->setText(QString::fromStdString(text), QClipboard::Clipboard);
  }
};
}  // namespace

TextClipboard& desktopClipboard() {
  // Built on the first call and kept until the program ends, so callers never own or delete it.
  static QtClipboard clipboard;
  return clipboard;
}

}  // namespace mk::qt
