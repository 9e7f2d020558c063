// The status menu's QMenu mirrors the model's items in the model's order and is patched in place while open;
// on a desktop without a system tray (this Xvfb) the menu still exists and the log says once why nothing shows.
#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>

#include "../ui/fake_hub_host.h"
#include "qt_display.h"
#include "sys/log.h"
#include "ui/qt/status_menu.h"

namespace {

using namespace std::chrono_literals;
using mk::test::peer;

struct StatusMenuQt : ::testing::Test, mk::test::VirtualHub {
  void SetUp() override {
    loop_ = mk::test::qtLoop(&why_);
    if (!loop_) GTEST_SKIP() << why_;
    mk::setLogSink([](const std::string& line, void* self) { static_cast<StatusMenuQt*>(self)->log.push_back(line); },
                   this);
  }
  void TearDown() override { mk::setLogSink(nullptr, nullptr); }

  std::unique_ptr<mk::qt::StatusMenu> make() {
    mk::StatusMenuModel::Options o;
    o.host = host;
    o.startupError = [] { return std::nullopt; };
    o.loadRecentNames = [] { return std::map<std::string, std::string>{}; };
    mk::qt::StatusMenuActions actions;
    actions.openDesktop = [this](const std::string& id, const std::string& name) { opened.emplace_back(id, name); };
    actions.openMainWindow = [this] { ++windowOpens; };
    actions.terminate = [this] { ++quits; };
    return std::make_unique<mk::qt::StatusMenu>(mk::StatusMenuModel::create(o), actions);
  }

  // The menu as text: "---" for separators, a leading "-" for disabled items, the shortcut after a "|".
  static std::vector<std::string> shown(QMenu& menu) {
    std::vector<std::string> out;
    for (QAction* a : menu.actions()) {
      if (a->isSeparator()) {
        out.push_back("---");
        continue;
      }
      std::string s = (a->isEnabled() ? "" : "-") + a->text().toStdString();
      if (!a->shortcut().isEmpty()) s += "|" + a->shortcut().toString().toStdString();
      out.push_back(s);
    }
    return out;
  }

  mk::qt::EventLoop* loop_ = nullptr;
  std::string why_;
  std::vector<std::string> log;
  std::vector<std::pair<std::string, std::string>> opened;
  int windowOpens = 0, quits = 0;
};

TEST_F(StatusMenuQt, WithoutATrayTheMenuExistsInThePartsOrderAndTheLogSaysSoOnce) {
  auto item = make();
  EXPECT_FALSE(item->available());
  EXPECT_EQ(item->tray(), nullptr);
  size_t said = 0;
  for (const auto& line : log) said += line.find("the status menu cannot be shown") != std::string::npos;
  EXPECT_EQ(said, 1u);

  EXPECT_EQ(shown(item->menu()), (std::vector<std::string>{"-Marrowkite · 0 connected", "---",
                                                            "-Looking for desktops…", "---",
                                                            "Open Marrowkite…|Ctrl+,", "---",
                                                            "Quit Marrowkite|Ctrl+Q"}));
  // A network error and an update add their items before the last separator when the menu opens next.
  host->netError = "Tailscale is reconnecting...";
  host->update = mk::AppUpdater::State::downloading("2.0.0", 0.427);
  item->aboutToShow();
  item->aboutToHide();
  EXPECT_EQ(shown(item->menu()),
            (std::vector<std::string>{"-Marrowkite · 0 connected", "---", "-Looking for desktops…", "---",
                                      "Open Marrowkite…|Ctrl+,", "Connect to Tailscale",
                                      "Downloading v2.0.0… 42%", "---", "Quit Marrowkite|Ctrl+Q"}));

  // The items do what the model says.
  auto actions = item->menu().actions();
  actions[4]->trigger();
  actions.back()->trigger();
  EXPECT_EQ(windowOpens, 1);
  EXPECT_EQ(quits, 1);
}

TEST_F(StatusMenuQt, DiscoveryWhileOpenPatchesThePeerItemsInPlace) {
  auto item = make();
  QMenu& menu = item->menu();
  item->aboutToShow();
  const auto before = menu.actions();
  ASSERT_EQ(before.size(), 7);
  host->discovered = {peer("a", true), peer("b", false), peer("c", true)};
  advance(2s);
  // The placeholder gave way to three peer items at its place; every other action is the same object.
  auto after = menu.actions();
  ASSERT_EQ(after.size(), 9);
  EXPECT_EQ(shown(menu)[2], "Peer a");
  EXPECT_EQ(shown(menu)[3], "-Peer b · Unavailable");
  EXPECT_EQ(shown(menu)[4], "Peer c");
  EXPECT_EQ(after[0], before[0]);
  EXPECT_EQ(after[5], before[3]);
  EXPECT_EQ(after[6], before[4]);
  EXPECT_EQ(after.back(), before.back());
  item->aboutToHide();

  // Opened again: as many desktops as shown, one changed: the same actions, brought up to date.
  host->discovered = {peer("a", false), peer("b", true), peer("c", true)};
  item->aboutToShow();
  const auto reopened = menu.actions();
  advance(2s);
  EXPECT_EQ(menu.actions(), reopened);
  EXPECT_EQ(shown(menu)[2], "-Peer a · Unavailable");
  EXPECT_EQ(shown(menu)[3], "Peer b");
  menu.actions()[3]->trigger();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], std::make_pair(std::string("b"), std::string("Peer b")));
  item->aboutToHide();
}

TEST(StatusIcon, FillsItsSquareWithTheFaceAndThePointer) {
  std::string why;
  if (!mk::test::qtLoop(&why)) GTEST_SKIP() << why;
  for (int scale : {1, 2}) {
    QImage icon = mk::qt::drawStatusIcon(Qt::black, scale);
    ASSERT_EQ(icon.size(), QSize(18 * scale, 18 * scale));
    int inked = 0;
    for (int y = 0; y < icon.height(); ++y)
      for (int x = 0; x < icon.width(); ++x) inked += qAlpha(icon.pixel(x, y)) > 128;
    // Something real is drawn, and the outline leaves most of the square open.
    EXPECT_GT(inked, icon.width() * icon.height() / 8) << scale;
    EXPECT_LT(inked, icon.width() * icon.height() / 2) << scale;
    EXPECT_EQ(qAlpha(icon.pixel(0, 0)), 0);
    // Inside the screen outline, between the eyes and above the smile, it is open.
    EXPECT_EQ(qAlpha(icon.pixel(8 * scale, 6 * scale)), 0) << scale;
  }
}

}  // namespace
