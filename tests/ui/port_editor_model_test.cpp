/*
 * Tests the port editor from the typed text to the apply callback. A draft is parsed first, and
 * only a valid port reaches the callback, whose answer either closes the editor or appears in its
 * footnote. The fixture's callback takes 300 ms of virtual time, which lets a test act while an
 * apply is running.
 */
#include <gtest/gtest.h>

#include "fake_hub_host.h"
#include "ui/port_editor_model.h"

using namespace mk;
using namespace std::chrono_literals;

namespace {

TEST(PortDraft, Parsing) {
  struct Case {
    const char* draft;
    std::optional<uint16_t> port;
  };
  // Besides the range 1024 to 65535, two ports inside it, 7443 and 17581, are refused. The
  // 20-digit draft exceeds a signed 64-bit number and must be rejected, not wrapped into range.
  for (auto& c : std::vector<Case>{{" 8080\n", 8080},
                                   {"+8080", 8080},
                                   {"-8080", std::nullopt},
                                   {"8080a", std::nullopt},
                                   {"", std::nullopt},
                                   {"   ", std::nullopt},
                                   {"+", std::nullopt},
                                   {"12345678901234567890", std::nullopt},
                                   {"1023", std::nullopt},
                                   {"1024", 1024},
                                   {"7443", std::nullopt},
                                   {"17581", std::nullopt},
                                   {"65535", 65535},
                                   {"65536", std::nullopt},
                                   {"0x1F90", std::nullopt}})
    EXPECT_EQ(parsePortDraft(c.draft), c.port) << "'" << c.draft << "'";
}

struct PortEditorTest : ::testing::Test, test::VirtualHub {
  std::vector<uint16_t> applied;
  // No value means the port was accepted; a text is the reason for a refusal.
  std::optional<std::string> answer;
  int dismissed = 0;
  std::shared_ptr<PortEditorModel> editor = PortEditorModel::create(
      7444,
      [this](uint16_t port) -> asio::awaitable<std::optional<std::string>> {
        // The port is noted before the wait, so an apply whose answer is later dropped still
        // appears here.
        applied.push_back(port);
        co_await clock.sleep(300ms);
        co_return answer;
      },
      [this] { ++dismissed; }, ctx.get_executor());
};

TEST_F(PortEditorTest, InvalidDraftsNeverReachTheCallback) {
  EXPECT_EQ(editor->footnote().text, AppLanguage::shared().text("direct.portHint"));
  editor->submit("7443");
  EXPECT_TRUE(editor->footnote().isError);
  EXPECT_EQ(editor->footnote().text, AppLanguage::shared().text("direct.portInvalid"));
  advance(1s);
  EXPECT_TRUE(applied.empty());
}

TEST_F(PortEditorTest, SuccessClosesAndAnErrorStaysOpen) {
  editor->submit(" 8080 ");
  editor->submit("8081");  // Return pressed twice quickly
  EXPECT_TRUE(editor->isApplying());
  EXPECT_FALSE(editor->applyEnabled());
  advance(1s);
  EXPECT_EQ(applied, std::vector<uint16_t>{8080});
  EXPECT_EQ(dismissed, 1);
  EXPECT_FALSE(editor->footnote().isError);
  EXPECT_TRUE(editor->applyEnabled());

  answer = std::string(kDirectPortRefusal);
  editor->submit("9000");
  advance(1s);
  // The count is still the one from the accepted port, so the refusal has not closed the editor.
  EXPECT_EQ(dismissed, 1);
  EXPECT_EQ(editor->footnote(), (PortEditorModel::Footnote{kDirectPortRefusal, true}));
}

TEST_F(PortEditorTest, ClosingDuringAnApplyDropsItsAnswer) {
  answer = "refused";
  editor->submit("9000");
  advance(100ms);
  // The apply is 100 ms into its 300 ms. Its refusal arrives after the editor has closed and must
  // not show as an error at the next opening.
  editor->viewWillDisappear();
  EXPECT_TRUE(editor->applyEnabled()) << "the next opening can apply again";
  advance(1s);
  EXPECT_FALSE(editor->footnote().isError);
  EXPECT_EQ(dismissed, 0);
  editor->submit("9001");
  advance(1s);
  EXPECT_EQ(applied, (std::vector<uint16_t>{9000, 9001}));
}

}  // namespace
