/*
 * Tests for the non-modal alerts and for the troubleshooting text that can be copied from one of
 * them. In place of a window layer, a recording presenter turns each call it receives into a
 * string, so a test can check what was shown and in which order. Live alerts sit in a list that
 * outlasts a single test, so the fixture empties it after each one. The text tests need no
 * fixture: they call the functions directly and compare the results.
 */
#include <gtest/gtest.h>

#include "test_support.h"
#include "ui/alerts.h"

using namespace mk;

namespace {

// Stands in for the window layer: a call becomes one string made of a verb and a text taken from
// the alert, so whole sequences can be compared at once. relayout records the informative text
// because that is what changes when an open alert is updated in place; the other three record the
// title.
struct RecordingPresenter : AlertPresenter {
  std::vector<std::string> events;
  void present(NonModalAlert& a) override { events.push_back("present " + a.content().messageText); }
  void bringToFront(NonModalAlert& a) override { events.push_back("front " + a.content().messageText); }
  void relayout(NonModalAlert& a) override { events.push_back("relayout " + a.content().informativeText); }
  void orderOut(NonModalAlert& a) override { events.push_back("out " + a.content().messageText); }
};

// The tests press buttons by their index in this list, so the order matters: 0 is OK and 1 is
// Other.
AlertContent content(const std::string& title) {
  AlertContent c;
  c.messageText = title;
  c.buttons = {{"OK", "\r"}, {"Other", ""}};
  return c;
}

struct AlertTest : ::testing::Test {
  RecordingPresenter presenter;
  // Closing an alert has to take it off the live list, or this loop would not end. The front is
  // read anew on each pass because closing changes the list. It runs while the fixture's presenter
  // still exists, which the alerts were given by reference.
  void TearDown() override {
    while (!NonModalAlert::liveAlerts().empty()) NonModalAlert::liveAlerts().front()->windowWillClose();
  }
};

TEST_F(AlertTest, TaggedAlertsAreOneAtATimeAndEndOnce) {
  std::vector<int> responses;
  // Holds the local vector by reference, so an alert that keeps this callback must be ended before
  // the test body returns. The loop at the end does that, because TearDown would come too late.
  auto record = [&](int code) { responses.push_back(code); };
  NonModalAlert::show(content("first"), "update-error", nullptr, record, presenter);
  // The tag is already in use by a live alert, so this call only brings the first one to the
  // front. Its callback would add -1, which would show up in the responses below if it were kept
  // and called.
  NonModalAlert::show(content("second"), "update-error", nullptr, [&](int) { responses.push_back(-1); }, presenter);
  // Alerts without a tag do not exclude each other: both are presented, which makes three with the
  // tagged one.
  NonModalAlert::show(content("untagged"), std::nullopt, nullptr, record, presenter);
  NonModalAlert::show(content("untagged too"), std::nullopt, nullptr, record, presenter);
  ASSERT_EQ(NonModalAlert::liveAlerts().size(), 3u);
  EXPECT_EQ(presenter.events, (std::vector<std::string>{"present first", "front first", "present untagged",
                                                        "present untagged too"}));

  // Kept in a local because the press takes the alert off the list, and completed() is read after
  // that.
  auto first = NonModalAlert::liveAlerts().front();
  first->buttonClicked(1);  // no onButton: the press ends the alert with 1001
  first->windowWillClose();  // the window closing afterwards changes nothing
  EXPECT_EQ(responses, (std::vector<int>{1001}));
  EXPECT_TRUE(first->completed());
  EXPECT_EQ(NonModalAlert::liveAlerts().size(), 2u);

  // Closing the window without a button reports 0.
  NonModalAlert::liveAlerts().front()->windowWillClose();
  EXPECT_EQ(responses, (std::vector<int>{1001, 0}));

  // Once the first has ended, the tag shows a new alert.
  NonModalAlert::show(content("third"), "update-error", nullptr, record, presenter);
  EXPECT_EQ(presenter.events.back(), "present third");
  // The alerts still open report into `responses`: end them while it lives.
  while (!NonModalAlert::liveAlerts().empty()) NonModalAlert::liveAlerts().front()->windowWillClose();
}

TEST_F(AlertTest, CopyForAIKeepsTheFailureAlertOpen) {
  test::TempDir dir;
  test::ScopedEnv settings("MARROWKITE_SETTINGS_PATH", (dir / "settings.json").c_str());
  // The button titles and the copied text are compared in English. LANGUAGE and LC_ALL would
  // outrank LANG, so both are passed as null.
  test::ScopedEnv lang("LANG", "en_US.UTF-8"), language("LANGUAGE", nullptr), all("LC_ALL", nullptr);
  MemoryClipboard clipboard;
  // The error text carries a token inside a URL, so that the clipboard check below can show it
  // being removed.
  showFailureAlert(std::string("open-peer-failed"), "Could not open Studio", "It failed.", "Opening Studio",
                   "GET http://10.0.0.2/?token=abc failed", "offline", presenter, clipboard);
  ASSERT_EQ(NonModalAlert::liveAlerts().size(), 1u);
  auto alert = NonModalAlert::liveAlerts().front();
  EXPECT_EQ(alert->content().style, AlertContent::Style::warning);
  ASSERT_EQ(alert->content().buttons.size(), 2u);
  EXPECT_EQ(alert->content().buttons[0].title, "OK");
  EXPECT_EQ(alert->content().buttons[0].keyEquivalent, "\r");
  EXPECT_EQ(alert->content().buttons[1].title, "Copy for AI");

  // Here a press does not end the alert, unlike the second button of the plain alerts above. The
  // alert stays live with changed content, and the presenter is asked to lay it out again, not to
  // present a new one.
  alert->buttonClicked(1);
  EXPECT_FALSE(alert->completed());
  EXPECT_EQ(alert->content().informativeText, "Copied · Paste to AI");
  EXPECT_EQ(alert->content().buttons[1].title, "Copied");
  EXPECT_FALSE(alert->content().buttons[1].enabled);
  EXPECT_EQ(presenter.events.back(), "relayout Copied · Paste to AI");
  // Only the value after "token=" is replaced; the address around it and the rest of the message
  // stay readable.
  EXPECT_NE(clipboard.text().find("Context: Opening Studio\nError: GET http://10.0.0.2/?token=<redacted> failed"),
            std::string::npos)
      << clipboard.text();

  // Copying leaves the alert usable: OK still ends it and takes it off the list.
  alert->buttonClicked(0);
  EXPECT_TRUE(alert->completed());
  EXPECT_TRUE(NonModalAlert::liveAlerts().empty());
}

TEST(TroubleshootingText, RedactsTokensInEveryForm) {
  // The rows fix where a token value begins and ends. The name may follow a dot, a quote or a
  // bracket but not a letter, so "mytoken" is left alone. Case is ignored, and the name is written
  // back in lower case. The value stops at &, ;, a quote or a closing bracket. With a space right
  // after the equals sign there is no value to hide.
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"http://h:7444/?token=abc123&x=1", "http://h:7444/?token=<redacted>&x=1"},
      {"TOKEN=Secret;next", "token=<redacted>;next"},
      {"mytoken=keep", "mytoken=keep"},
      {"token= spaced", "token= spaced"},
      {"'token=a' \"token=b\" `token=c` (token=d) [token=e], token=f", "'token=<redacted>' \"token=<redacted>\" `token=<redacted>` (token=<redacted>) [token=<redacted>], token=<redacted>"},
      {"x.token=abc", "x.token=<redacted>"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactTokenParameters(c.in), c.out) << c.in;
}

TEST(TroubleshootingText, EnglishAndChineseForms) {
  const std::string en =
      troubleshootingText("ctx token=1", "err", "st", "en", "Debian GNU/Linux 12, Linux 6.1.0 (x86_64)", "0.1.0");
  EXPECT_EQ(en, "Troubleshoot this issue using https://marrowkite.quorvex.com/troubleshooting:\nPlatform: Debian "
                "GNU/Linux 12, Linux 6.1.0 (x86_64)\nVersion: 0.1.0\nContext: ctx token=<redacted>\nError: err\nStatus: st");
  // Japanese has no form of its own and gets the English one, while zh-Hant shares the Chinese
  // form, which is in simplified characters.
  EXPECT_EQ(troubleshootingText("c", "e", "s", "ja", "p", "v"), troubleshootingText("c", "e", "s", "en", "p", "v"));
  EXPECT_EQ(troubleshootingText("c", "e", "s", "zh-Hant", "p", "v"),
            "参考 https://marrowkite.quorvex.com/troubleshooting 排查以下问题：\n平台: p\n版本: v\n场景: c\n错误: e\n状态: s");
  // The current token is blanked wherever it stands, not only after "token=".
  const std::string secret = "0123456789abcdef0123456789abcdef";
  const std::string t = troubleshootingText("passcode " + secret, "e", "s", "en", "p", "v", {secret, ""});
  EXPECT_EQ(t.find(secret), std::string::npos);
  EXPECT_NE(t.find("Context: passcode <redacted>"), std::string::npos) << t;
}

TEST(TroubleshootingText, PlatformVersionAndTailscaleMessages) {
  EXPECT_EQ(appVersion(), "1.0.0") << "a test program has no bundle";
  // All five messages contain the word Tailscale, but only the first three count, so the name
  // alone is not enough for a match.
  EXPECT_TRUE(isTailscaleConnectMessage("Enable HTTPS at https://login.tailscale.com/admin/dns first."));
  EXPECT_TRUE(isTailscaleConnectMessage("Connect Tailscale to continue."));
  EXPECT_TRUE(isTailscaleConnectMessage("Tailscale is reconnecting..."));
  EXPECT_FALSE(isTailscaleConnectMessage("Connect to Tailscale"));
  EXPECT_FALSE(isTailscaleConnectMessage("Tailscale failed."));
}

}  // namespace
