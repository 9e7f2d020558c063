// Failure alerts as windows: Copy for AI leaves the alert open with its "Copied" state, a second alert of the
// same tag only brings the first forward, and the OK button or the window's close ends it.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>

#include "qt_display.h"
#include "ui/alerts.h"
#include "ui/app_language.h"
#include "ui/qt/alert_window.h"
#include "ui/qt/qt_shell.h"

namespace {

QList<QPushButton*> buttonsOf(QWidget* w) { return w->findChildren<QPushButton*>(); }

TEST(AlertWindows, FailureAlertCopiesForAIStaysOpenAndEndsOnOKOrClose) {
  std::string why;
  if (!mk::test::qtLoop(&why)) GTEST_SKIP() << why;
  mk::AppLanguage::shared().overrideCode = "en";
  auto& windows = static_cast<mk::qt::AlertWindows&>(mk::qt::desktopAlerts());
  mk::MemoryClipboard clipboard;

  auto show = [&] {
    mk::showFailureAlert("open-peer-failed", "Could not open Office", "Check that both devices are connected.",
                         "Open remote desktop (Office)", "not found", "peer=Office", windows, clipboard);
  };
  show();
  ASSERT_EQ(mk::NonModalAlert::liveAlerts().size(), 1u);
  auto alert = mk::NonModalAlert::liveAlerts().front();
  QWidget* w = windows.windowOf(*alert);
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(mk::test::runQtUntil([&] { return w->isVisible(); }));
  auto labels = w->findChildren<QLabel*>();
  ASSERT_GE(labels.size(), 2);
  EXPECT_EQ(labels[0]->text().toStdString(), "Could not open Office");
  auto buttons = buttonsOf(w);
  ASSERT_EQ(buttons.size(), 2);

  // Copy for AI: the text is on the clipboard, the alert stays with the button disabled.
  buttons[1]->click();
  EXPECT_NE(clipboard.text().find("Open remote desktop (Office)"), std::string::npos);
  EXPECT_FALSE(buttons[1]->isEnabled());
  EXPECT_EQ(buttons[1]->text().toStdString(), mk::AppLanguage::shared().text("share.copied"));
  EXPECT_TRUE(w->isVisible());

  // The same tag again: still one alert, one window.
  show();
  EXPECT_EQ(mk::NonModalAlert::liveAlerts().size(), 1u);

  buttons[0]->click();
  EXPECT_TRUE(mk::NonModalAlert::liveAlerts().empty());
  EXPECT_FALSE(w->isVisible());
  EXPECT_EQ(windows.windowOf(*alert), nullptr);

  // Closed by the window manager: the alert ends as well.
  show();
  ASSERT_EQ(mk::NonModalAlert::liveAlerts().size(), 1u);
  QWidget* second = windows.windowOf(*mk::NonModalAlert::liveAlerts().front());
  ASSERT_NE(second, nullptr);
  second->close();
  EXPECT_TRUE(mk::NonModalAlert::liveAlerts().empty());
  mk::AppLanguage::shared().overrideCode.reset();
}

}  // namespace
