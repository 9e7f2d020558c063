/*
 * Shows each alert in its own top-level window and keeps the pairs in shown_, keyed by the alert's
 * address. Button presses and a close by the user go from the window to the alert; changes of
 * content come back through relayout(), which fills the same window again. A window ends either
 * through orderOut(), called for the alert, or through closeEvent() and forget(). Both paths
 * remove the map entry and leave the deletion to the event loop.
 */
#include "ui/qt/alert_window.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include <memory>

#include "ui/qt/hub_theme.h"
#include "ui/qt/qt_shell.h"

namespace mk::qt {

// The window of one alert. It holds the alert weakly: the alert's list keeps it alive while it is shown.
struct AlertWindows::Shown final : QWidget {
  Shown(AlertWindows& owner, NonModalAlert& alert)
      : QWidget(nullptr, Qt::Dialog | Qt::WindowStaysOnTopHint), owner(owner), alert(alert.weak_from_this()) {
    setWindowTitle("Marrowkite");
    // orderOut() and forget() delete the window, so Qt must not do it on close as well.
    setAttribute(Qt::WA_DeleteOnClose, false);
    message = new QLabel(this);
    message->setFont(hubFont(13, QFont::DemiBold));
    message->setWordWrap(true);
    informative = new QLabel(this);
    informative->setFont(hubFont(12, QFont::Normal));
    informative->setWordWrap(true);
    buttonRow = new QHBoxLayout();
    buttonRow->addStretch(1);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 18, 20, 16);
    column->setSpacing(8);
    column->addWidget(message);
    column->addWidget(informative);
    column->addSpacing(6);
    column->addLayout(buttonRow);
    setFixedWidth(360);
  }

  void fill() {
    auto a = alert.lock();
    if (!a) return;
    const AlertContent& c = a->content();
    message->setText(QString::fromStdString(c.messageText));
    informative->setText(QString::fromStdString(c.informativeText));
    for (size_t i = 0; i < c.buttons.size(); ++i) {
      // A button is made once per position and reused by later calls, so the index its click
      // handler captured stays right while title and state change.
      if (i == buttons.size()) {
        auto* b = new QPushButton(this);
        QObject::connect(b, &QPushButton::clicked, this, [this, i] {
          // The alert may end here, and with it this window (deleted later, never under our feet).
          if (auto live = alert.lock()) live->buttonClicked(i);
        });
        buttonRow->addWidget(b);
        buttons.push_back(b);
      }
      buttons[i]->setText(QString::fromStdString(c.buttons[i].title));
      buttons[i]->setEnabled(c.buttons[i].enabled);
      buttons[i]->setDefault(c.buttons[i].keyEquivalent == "\r");
    }
    adjustSize();
  }

  void closeEvent(QCloseEvent* e) override {
    e->accept();
    // Set by orderOut(), which has already dropped the entry; the alert must not hear of its own
    // dismissal as a close by the user.
    if (closing) return;
    if (auto a = alert.lock()) a->windowWillClose();
    owner.forget(this);
  }

  AlertWindows& owner;
  std::weak_ptr<NonModalAlert> alert;
  QLabel* message;
  QLabel* informative;
  QHBoxLayout* buttonRow;
  std::vector<QPushButton*> buttons;
  bool closing = false;
};

void AlertWindows::present(NonModalAlert& alert) {
  auto* w = new Shown(*this, alert);
  shown_[&alert] = w;
  // Filled before it is placed, since centring needs the size that adjustSize() settles.
  w->fill();
  if (auto* screen = QGuiApplication::primaryScreen())
    w->move(screen->availableGeometry().center() - QPoint(w->width() / 2, w->height() / 2));
  w->show();
  w->raise();
  w->activateWindow();
}

void AlertWindows::bringToFront(NonModalAlert& alert) {
  if (auto* w = windowOf(alert)) {
    w->raise();
    w->activateWindow();
  }
}

void AlertWindows::relayout(NonModalAlert& alert) {
  auto it = shown_.find(&alert);
  if (it != shown_.end()) it->second->fill();
}

void AlertWindows::orderOut(NonModalAlert& alert) {
  auto it = shown_.find(&alert);
  if (it == shown_.end()) return;
  Shown* w = it->second;
  shown_.erase(it);
  w->closing = true;
  w->hide();
  // Deferred because this call may come from a click handler of one of the window's own buttons.
  w->deleteLater();
}

// Searches by window, not by key: the window's weak reference may no longer yield the alert.
void AlertWindows::forget(QWidget* w) {
  for (auto it = shown_.begin(); it != shown_.end(); ++it) {
    if (it->second == w) {
      shown_.erase(it);
      w->deleteLater();
      return;
    }
  }
}

QWidget* AlertWindows::windowOf(const NonModalAlert& alert) const {
  auto it = shown_.find(&alert);
  return it == shown_.end() ? nullptr : it->second;
}

AlertPresenter& desktopAlerts() {
  static AlertWindows windows;
  return windows;
}

}  // namespace mk::qt
