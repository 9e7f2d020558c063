/*
 * Keeps the shown window's model fresh and computes the window height. Two sleep loops call into
 * the model, one for host reloads and one for background device refreshes; showing the window
 * restarts both, closing it stops both. One flag carries information from showing the window to
 * the key event that follows.
 */
#include "ui/hub_window_driver.h"

#include <algorithm>
#include <cmath>

namespace mk {

namespace {

asio::awaitable<void> repeatBody(std::weak_ptr<int> lifetime, std::weak_ptr<HubViewModel> weak, Clock* clock,
                                 Nanos every, std::function<void(HubViewModel&)> tick) {
  // Sleeping comes first, so the first tick is one full period after the start; show() therefore
  // refreshes by itself.
  for (;;) {
    co_await clock->sleep(every);
    // The model can outlive the driver, so the driver's own token is checked as well.
    if (lifetime.expired()) co_return;
    auto model = weak.lock();
    if (!model) co_return;
    tick(*model);
  }
}

}  // namespace

HubWindowDriver::HubWindowDriver(std::shared_ptr<HubViewModel> model) : model_(std::move(model)) {}

HubWindowDriver::~HubWindowDriver() { stopTimers(); }

Task HubWindowDriver::repeat(Nanos every, std::function<void(HubViewModel&)> tick) {
  return spawnTask(model_->host().executor(),
                   repeatBody(lifetime_, model_, &model_->host().clock(), every, std::move(tick)), "hub window");
}

void HubWindowDriver::stopTimers() {
  pollTimer_.cancel();
  pollTimer_ = Task();
  peerTimer_.cancel();
  peerTimer_ = Task();
}

void HubWindowDriver::show(bool activate, bool windowIsKey) {
  model_->refresh();
  // A passive show of a window that isn't key makes the next becameKey() reload only, without a
  // device refresh.
  suppressNextBecomeKeyRefresh_ = activate ? false : !windowIsKey;
  stopTimers();
  pollTimer_ = repeat(kReloadEvery, [](HubViewModel& m) { m.refresh(); });
  peerTimer_ = repeat(kPeersEvery, [](HubViewModel& m) { m.startRefreshPeers(false, true); });
  if (activate) model_->startRefreshPeers(false, false);
}

void HubWindowDriver::becameKey() {
  model_->refresh();
  if (suppressNextBecomeKeyRefresh_) {
    suppressNextBecomeKeyRefresh_ = false;
    return;
  }
  model_->recheckViewingPeers();
  model_->startRefreshPeers(false, false);
}

void HubWindowDriver::willClose() { stopTimers(); }

std::optional<double> hubWindowTargetHeight(const HubWindowFit& fit) {
  double limit = fit.screenVisibleHeight ? std::max(*fit.screenVisibleHeight - 48, 420.0) : 712;
  // A 600-point screen gives 552; without a screen, 712 is cut to 620.
  double cap = std::min(limit, 620.0);
  double target = std::min(cap, std::max(std::ceil(fit.wanted), kHubWindowMinHeight));
  double current = fit.currentContentHeight;
  // A height the user enlarged may grow further but isn't shrunk.
  if (fit.userResized && target < current) return std::nullopt;
  if (std::abs(target - current) < 2) return std::nullopt;
  if (std::abs(target - fit.lastTargetHeight) < 1) return std::nullopt;
  return target;
}

}  // namespace mk
