#pragma once
// The status item: a QSystemTrayIcon with the status menu, a QMenu that mirrors the StatusMenuModel's items
// one action per item (separators included), rebuilt when the menu is about to show and patched in place
// while it is open. Where the desktop has no system tray the menu still exists (and is kept up to date) but
// nothing shows it; the host says so once in its log.
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QSystemTrayIcon>

#include <functional>
#include <memory>
#include <string>

#include "sys/desktop_shell.h"
#include "ui/qt/qt_shell.h"
#include "ui/status_menu_model.h"

namespace mk::qt {

// The 18 x 18 point status icon in `color` on a transparent ground, `scale` pixels per point.
QImage drawStatusIcon(const QColor& color, int scale = 1);

class StatusMenu final : public sys::StatusItem {
 public:
  StatusMenu(std::shared_ptr<StatusMenuModel> model, StatusMenuActions actions);
  ~StatusMenu() override;
  bool available() const override { return tray_ != nullptr; }
  void setToolTip(const std::string& text) override;

  QMenu& menu() { return *menu_; }
  QSystemTrayIcon* tray() const { return tray_.get(); }
  StatusMenuModel& model() const { return *model_; }
  // What the menu system does around showing the menu (also driven by tests).
  void aboutToShow();
  void aboutToHide();

 private:
  QAction* makeAction(const StatusMenuItem& item);
  void fill(QAction* action, const StatusMenuItem& item);
  void mirror(const StatusMenuChange& change);
  void trigger(size_t index);

  std::shared_ptr<StatusMenuModel> model_;
  StatusMenuActions actions_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> tray_;
};

}  // namespace mk::qt
