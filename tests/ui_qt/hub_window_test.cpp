// The hub window over a real hub model: its title, the model's state on screen, and clicks that reach the
// model's actions and come back as snapshots.
#include <gtest/gtest.h>

#include <QCheckBox>

#include "../ui/fake_hub_host.h"
#include "qt_display.h"
#include "ui/qt/hub_window.h"

namespace {

using namespace std::chrono_literals;

struct HubWindowQt : ::testing::Test, mk::test::VirtualHub {
  void SetUp() override {
    if (!mk::test::qtLoop(&why_)) GTEST_SKIP() << why_;
  }
  std::shared_ptr<mk::HubViewModel> makeModel() {
    mk::HubCallbacks cb;
    cb.onSyncTailnet = []() -> asio::awaitable<void> { co_return; };
    cb.onOpenPeer = [](mk::DesktopPeer) -> asio::awaitable<void> { co_return; };
    cb.onPeersUpdated = [](const std::vector<mk::DesktopPeer>&) {};
    cb.readRecent = [] { return std::map<std::string, std::string>{}; };
    return mk::HubViewModel::create(host, cb, mk::sys::UserDefaults(dir_.path() / "defaults.json"));
  }
  std::string why_;
  mk::test::TempDir dir_;
};

TEST_F(HubWindowQt, ShowsTheModelAndForwardsClicks) {
  host->interfaces = {{"eth0", "192.168.1.20", "eth0 · 192.168.1.20"}};
  auto model = makeModel();
  mk::qt::HubWindow window(model, host->deviceType());
  window.show(true);
  ASSERT_TRUE(mk::test::runQtUntil([&] { return window.window()->isVisible(); }));
  EXPECT_EQ(window.window()->windowTitle().toStdString(), "Marrowkite");
  EXPECT_EQ(window.window()->width(), 500);
  EXPECT_TRUE(window.driver().timersRunning());
  auto* hub = window.controller();
  EXPECT_EQ(hub->tailscaleCard->deviceNameLabel->text().toStdString(), "Studio");
  EXPECT_EQ(hub->tailscaleCard->qrBadge->text(), host->url);

  // Copy link: the model copies to the host's clipboard, and the button shows the copied state.
  hub->tailscaleCard->copyButton->performClick();
  EXPECT_EQ(host->board.text(), *host->url);
  EXPECT_EQ(hub->tailscaleCard->copyButton->variant(), mk::ButtonVariant::success);
  advance(2s);
  EXPECT_EQ(hub->tailscaleCard->copyButton->variant(), mk::ButtonVariant::primary);

  // The Direct Network switch: applied by the model on the host, then the card shows its link.
  hub->directCard->onToggleEnabled(true);
  advance(1s);
  ASSERT_FALSE(host->directCalls.empty());
  model->setShareTab(mk::ShareTab::direct);
  EXPECT_TRUE(hub->directCard->isVisibleTo(window.window()));
  EXPECT_TRUE(hub->directCard->qrBadge->text().has_value());

  // The height follows the content, downward from a fixed top edge, never below 400.
  auto follows = [&] {
    return mk::test::runQtUntil([&] { return window.window()->height() == std::max(400, hub->desiredHeight()); });
  };
  ASSERT_TRUE(follows()) << window.window()->height() << " for " << hub->desiredHeight();
  const int top = window.window()->geometry().top();
  const int tall = window.window()->height();
  model->setShareTab(mk::ShareTab::tailscale);
  ASSERT_TRUE(follows()) << window.window()->height() << " for " << hub->desiredHeight();
  EXPECT_LT(window.window()->height(), tall);
  model->setShareTab(mk::ShareTab::direct);
  ASSERT_TRUE(follows());
  EXPECT_EQ(window.window()->height(), tall);
  EXPECT_EQ(window.window()->geometry().top(), top);

  // Closing only puts the window away and stops the timers; a show brings the same window back.
  window.window()->close();
  EXPECT_FALSE(window.driver().timersRunning());
  QWidget* same = window.window();
  window.show(true);
  EXPECT_EQ(window.window(), same);
  EXPECT_TRUE(window.driver().timersRunning());
}

}  // namespace
