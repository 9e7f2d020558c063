// What a check started from the menu or the hub shows, through the interface's own wiring of the updater:
// its alerts in a recording presenter, its release notes in the interface language.
#include <gtest/gtest.h>

#include "ui/alerts.h"
#include "ui/app_language.h"
#include "ui/update_alerts.h"
#include "update_fixture.h"

namespace mk::test {
namespace {

// Stores each alert's content when it is presented and counts requests to bring one forward, so a
// test can tell a fresh alert from a reused one. Nothing is drawn, and the layout and ordering
// calls have no effect.
struct RecordingPresenter : AlertPresenter {
  std::vector<AlertContent> shown;
  int broughtForward = 0;
  void present(NonModalAlert& a) override { shown.push_back(a.content()); }
  void bringToFront(NonModalAlert&) override { ++broughtForward; }
  void relayout(NonModalAlert&) override {}
  void orderOut(NonModalAlert&) override {}
};

std::vector<std::string> titles(const AlertContent& c) {
  std::vector<std::string> out;
  for (const auto& b : c.buttons) out.push_back(b.title);
  return out;
}

struct UpdateAlerts : UpdaterFixture {
  RecordingPresenter presenter;
  MemoryClipboard clipboard;

  // The base set-up comes first because options() needs its host process. The language and alert
  // wiring attach to the updater object, so they must follow makeUpdater(), which creates a new
  // one.
  void SetUp() override {
    UpdaterFixture::SetUp();
    AppLanguage::shared().overrideCode = "en";
    makeUpdater();
    useInterfaceLanguage(*updater);
    showUpdateAlerts(*updater, presenter, clipboard);
  }
  // Live alerts are reached through a static list and would outlast this fixture's presenter, so
  // they are closed first. The loop relies on closing an alert to take it off that list.
  void TearDown() override {
    while (!NonModalAlert::liveAlerts().empty()) NonModalAlert::liveAlerts().front()->windowWillClose();
    AppLanguage::shared().overrideCode.reset();
    UpdaterFixture::TearDown();
  }
};

TEST_F(UpdateAlerts, AnInteractiveCheckShowsWhatItFound) {
  struct Case {
    const char* what;
    std::function<void()> serve;
    AlertContent::Style style;
    std::string title, body;
    std::vector<std::string> buttons;
  };
  // Version 1.0.0 equals the installed bundle, so this manifest offers nothing newer.
  nlohmann::json current = publish("1.0.0", BundleSpec("1.0.0")).manifest();
  const std::vector<Case> cases = {
      {"nothing newer", [&] { server.serveManifest(current); }, AlertContent::Style::informational,
       "You’re up to date", "Marrowkite 1.0.0 is currently the newest version available.", {"OK"}},
      {"server error", [&] { server.serve("/latest.json", "{}", 500); }, AlertContent::Style::warning,
       "Update check failed", "Couldn’t complete the update.", {"OK", "Copy for AI"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    presenter.shown.clear();
    c.serve();
    check(true, true);
    ASSERT_EQ(presenter.shown.size(), 1u);
    const AlertContent& a = presenter.shown[0];
    EXPECT_EQ(a.style, c.style);
    EXPECT_EQ(a.messageText, c.title);
    EXPECT_EQ(a.informativeText, c.body);
    EXPECT_EQ(titles(a), c.buttons);

    // A second check while the alert is up brings that one forward instead of stacking another.
    check(true, true);
    EXPECT_EQ(presenter.shown.size(), 1u);
    EXPECT_EQ(presenter.broughtForward, 1);
    presenter.broughtForward = 0;
    // Clicks the last button: index 0, OK, in the first case and index 1, Copy for AI, in the
    // second. The click must also take the alert down, or the next case would bring it forward
    // rather than present one.
    NonModalAlert::liveAlerts().front()->buttonClicked(c.buttons.size() - 1);
  }
  // The failure's "Copy for AI" carried what the check did and why it failed.
  const std::string& copied = clipboard.text();
  EXPECT_NE(copied.find("Context: App update check"), std::string::npos) << copied;
  EXPECT_NE(copied.find("Error: Update server returned an unexpected response."), std::string::npos) << copied;
  EXPECT_NE(copied.find("manifestURL=" + server.url("/latest.json")), std::string::npos) << copied;
}

TEST_F(UpdateAlerts, ReleaseNotesAreInTheInterfaceLanguage) {
  nlohmann::json manifest = publishNewer().manifest();
  // There is no entry for ja or en, so both fall back to the manifest's plain notes, "Fixes."
  manifest["notesI18n"] = {{"de", "Fehler behoben."}, {"zh-Hant", "修正錯誤。"}};
  server.serveManifest(manifest);
  struct Case {
    const char* language;
    const char* notes;
  } cases[] = {{"de", "Fehler behoben."}, {"zh-Hant", "修正錯誤。"}, {"ja", "Fixes."}, {"en", "Fixes."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    // The language changes under the same updater and an unchanged manifest, so the notes have to
    // be chosen for the language in force.
    AppLanguage::shared().overrideCode = c.language;
    EXPECT_EQ(check(true), std::nullopt);
    EXPECT_EQ(updater->statusJSON().value("notes", ""), c.notes);
  }
}

}  // namespace
}  // namespace mk::test
