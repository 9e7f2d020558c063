#pragma once
// The hub window: a 500-point-wide window titled "Marrowkite" whose content is the hub view, kept fresh by the
// window driver's timers while it is shown, its height following the content. Closing only hides it; the
// same window, view and model come back at the next show.
#include <QWidget>

class QPropertyAnimation;

#include <memory>
#include <string>

#include "sys/desktop_shell.h"
#include "ui/hub_window_driver.h"
#include "ui/qt/hub_view.h"

namespace mk::qt {

class HubWindow;

class HubWindowWidget : public QWidget {
 public:
  explicit HubWindowWidget(HubWindow& owner);

 protected:
  void changeEvent(QEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  HubWindow& owner_;
};

class HubWindow final : public sys::HubWindow {
 public:
  HubWindow(std::shared_ptr<HubViewModel> model, std::string hostDeviceType);
  ~HubWindow() override;
  void show(bool activate) override;
  // Resizes the window to content that wants `wanted` points (the window driver's rule).
  void fitWindowHeight(double wanted);

  QWidget* window() const { return window_.get(); }
  HubViewController* controller() const { return controller_; }
  HubWindowDriver& driver() { return driver_; }

  // From the window widget.
  void becameKey();
  void willClose();
  void userResized() { userResized_ = true; }

 private:
  std::shared_ptr<HubViewModel> model_;
  HubWindowDriver driver_;
  std::unique_ptr<HubWindowWidget> window_;
  HubViewController* controller_ = nullptr;
  bool userResized_ = false;
  double lastTargetHeight_ = kHubWindowInitialHeight;
  bool fitting_ = false;
  QPropertyAnimation* animation_ = nullptr;  // owned by the window
};

}  // namespace mk::qt
