#pragma once
// Non-modal alerts on the desktop: each alert is a small window of its own, floating and centred, with its
// message, its informative text and its buttons; a button press and the window's close go back to the alert.
#include <QWidget>

#include <map>
#include <vector>

#include "ui/alerts.h"

class QLabel;
class QPushButton;

namespace mk::qt {

class AlertWindows final : public AlertPresenter {
 public:
  void present(NonModalAlert& alert) override;
  void bringToFront(NonModalAlert& alert) override;
  void relayout(NonModalAlert& alert) override;
  void orderOut(NonModalAlert& alert) override;
  // The window that shows `alert`, while it is shown.
  QWidget* windowOf(const NonModalAlert& alert) const;

 private:
  struct Shown;
  // A window the user closed.
  void forget(QWidget* w);
  std::map<const NonModalAlert*, Shown*> shown_;
};

}  // namespace mk::qt
