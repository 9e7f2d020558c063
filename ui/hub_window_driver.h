#pragma once
// What the hub window's controller does besides drawing: keeps the model fresh while the window is shown
// (a reload every 2 s, a background device refresh every 8 s), starts the foreground device refresh when the
// user brings the window up, and works out the window's height from its content. Timers run on the host's
// clock. Main thread only.
#include <memory>
#include <optional>

#include "sys/runtime.h"
#include "ui/hub_view_model.h"

namespace mk {

class HubWindowDriver {
 public:
  explicit HubWindowDriver(std::shared_ptr<HubViewModel> model);
  ~HubWindowDriver();
  HubWindowDriver(const HubWindowDriver&) = delete;
  HubWindowDriver& operator=(const HubWindowDriver&) = delete;

  // The window is being shown (`activate`: the user asked for it; `windowIsKey`: it is the key window
  // already). Refreshes the model, restarts both timers and, with `activate`, starts a foreground device
  // refresh. The caller renders the model's state and puts the window in front.
  void show(bool activate, bool windowIsKey);
  // The window became key.
  void becameKey();
  // The window is closing: both timers stop.
  void willClose();

  bool timersRunning() const { return pollTimer_.valid(); }
  HubViewModel& model() const { return *model_; }

  static constexpr Nanos kReloadEvery = std::chrono::seconds(2);
  static constexpr Nanos kPeersEvery = std::chrono::seconds(8);

 private:
  Task repeat(Nanos every, std::function<void(HubViewModel&)> tick);
  void stopTimers();

  std::shared_ptr<HubViewModel> model_;
  Task pollTimer_;
  Task peerTimer_;
  bool suppressNextBecomeKeyRefresh_ = false;
  std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

// The window's height for content that wants `wanted` points, or none when it should stay as it is.
struct HubWindowFit {
  double wanted = 0;
  std::optional<double> screenVisibleHeight;  // none: the window has no screen
  double currentContentHeight = 0;
  bool userResized = false;
  double lastTargetHeight = 420;
};
std::optional<double> hubWindowTargetHeight(const HubWindowFit& fit);

// Content size limits of the hub window.
inline constexpr double kHubWindowWidth = 500;
inline constexpr double kHubWindowMinHeight = 400;
inline constexpr double kHubWindowMaxHeight = 680;
inline constexpr double kHubWindowInitialHeight = 420;

}  // namespace mk
