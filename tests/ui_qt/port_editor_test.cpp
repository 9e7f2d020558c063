// The port editor's popup over its model, on the Qt main actor: a bad draft never reaches the host, a refusal
// stays on screen in orange, an accepted port closes the popup.
#include <gtest/gtest.h>

#include <QLineEdit>

#include "qt_display.h"
#include "ui/app_language.h"
#include "ui/qt/hub_theme.h"
#include "ui/qt/port_editor.h"

namespace {

TEST(PortEditorPopup, ChecksTheDraftAppliesItAndShowsTheAnswer) {
  std::string why;
  auto* loop = mk::test::qtLoop(&why);
  if (!loop) GTEST_SKIP() << why;
  mk::AppLanguage::shared().overrideCode = "en";
  std::vector<uint16_t> applied;
  std::optional<std::string> answer;
  mk::qt::PortEditor editor(
      7444,
      [&](uint16_t port) -> asio::awaitable<std::optional<std::string>> {
        applied.push_back(port);
        co_return answer;
      },
      loop->executor());
  editor.show();
  EXPECT_EQ(editor.field()->text().toStdString(), "7444");
  const std::string hint = editor.footnote()->text().toStdString();

  for (const char* bad : {"80a", "", "7443", "65536", "-8080"}) {
    editor.field()->setText(bad);
    editor.submit();
    EXPECT_EQ(editor.footnote()->text().toStdString(), mk::AppLanguage::shared().text("direct.portInvalid")) << bad;
    EXPECT_EQ(editor.footnote()->palette().color(QPalette::WindowText), mk::qt::HubTheme::orange(false)) << bad;
  }
  EXPECT_TRUE(applied.empty());

  // The host refuses: its sentence stays in the footnote, the popup stays open.
  answer = "Direct port must be between 1024 and 65535 (excluding 7443 and 17581).";
  editor.field()->setText(" 8080 ");
  editor.submit();
  ASSERT_TRUE(mk::test::runQtUntil([&] { return !editor.model().isApplying() && !applied.empty(); }));
  EXPECT_EQ(applied, std::vector<uint16_t>{8080});
  EXPECT_EQ(editor.footnote()->text().toStdString(), *answer);
  EXPECT_TRUE(editor.isVisible());
  EXPECT_TRUE(editor.applyButton()->isEnabled());

  // Accepted: back to the hint, and the popup closes.
  answer.reset();
  editor.field()->setText("+9000");
  editor.submit();
  ASSERT_TRUE(mk::test::runQtUntil([&] { return !editor.isVisible(); }));
  EXPECT_EQ(applied.back(), 9000);
  EXPECT_EQ(editor.footnote()->text().toStdString(), hint);
  mk::AppLanguage::shared().overrideCode.reset();
}

}  // namespace
