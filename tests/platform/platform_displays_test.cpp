// The display service against an in-memory window system: size options and the choice of a mode, the saved
// state in the settings file, mode changes and their restore, and the virtual display.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <fstream>
#include <sstream>

#include "fake_display_system.h"
#include "platform/platform_displays.h"
#include "sys/errors.h"
#include "test_support.h"

namespace {

using namespace mk;
using namespace mk::test;
using nlohmann::json;

// Returns an empty string when the file cannot be opened, because nothing is then read into the
// stream. A missing file and an empty one look the same here, so tests that care about the
// difference call exists().
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Shared by all the display tests. The context and the clock are driven together by run(), so
// waits inside the service pass in virtual time. `displays` is declared last, so the fixture drops
// its reference first, while the system, the clock and the directory still exist.
struct DisplaysTest : testing::Test {
  TempDir dir;
  asio::io_context ctx;
  VirtualClock clock;
  std::shared_ptr<FakeDisplaySystem> sys = std::make_shared<FakeDisplaySystem>();
  std::shared_ptr<PlatformDisplays> displays;

  std::filesystem::path file() const { return dir / "settings.json"; }
  // Hands the present `sys` to a new service. A test that replaces `sys` must call this again, or
  // it goes on using a service bound to the earlier one.
  void make() { displays = PlatformDisplays::create(file(), sys, clock); }
  // Parses with exceptions off: a missing or malformed file gives a discarded value, on which
  // contains() is false. A check that a key is absent therefore also passes when there is no file
  // at all.
  json saved() const { return json::parse(slurp(file()), nullptr, false); }
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next line runs. Previous content is replaced.
  void write(const std::string& text) { std::ofstream(file()) << text; }

  // Runs an operation to its end in virtual time; rethrows its failure.
  void run(asio::awaitable<void> op, Nanos limit = std::chrono::seconds(60)) {
    bool done = false;
    std::exception_ptr error;
    // co_spawn only queues the operation. Its completion handler keeps the exception instead of
    // letting it escape from the event loop in the middle of runVirtual.
    asio::co_spawn(ctx, std::move(op), [&](std::exception_ptr e) {
      error = e;
      done = true;
    });
    // A fatal assertion returns from this helper only, not from the test that called it, so a test
    // goes on after a timeout with the failure recorded.
    ASSERT_TRUE(runVirtual(ctx, clock, [&] { return done; }, limit)) << "the operation did not end";
    // Rethrown after the loop has stopped, so callers can use try and EXPECT_ANY_THROW as if the
    // operation were an ordinary call.
    if (error) std::rethrow_exception(error);
  }
  // The failure of `op` as status and message.
  std::pair<int, std::string> failure(asio::awaitable<void> op) {
    // Catches PlatformError alone; any other exception passes through to the test. The pair {0,
    // ""} stands for an operation that did not throw, so a comparison with an expected status also
    // fails when the operation succeeds unexpectedly.
    try {
      run(std::move(op));
    } catch (const PlatformError& e) {
      return {e.status(), e.what()};
    }
    return {0, ""};
  }
  std::optional<json> doc(uint32_t id) { return displays->displayJSON(id, std::nullopt); }
};

// ---- size options and the choice of a mode

TEST_F(DisplaysTest, SizeOptionsListTheCurrentModeFirstAndOnlyWholeScales) {
  // Mode 4 has 2000 pixels for 1600 points, a scale of 1.25, so it is dropped. Mode 5 repeats the
  // size and scale of mode 1, and mode 6 has its last flag false. Modes 2 and 3 share a size but
  // differ in scale, so both stay.
  sys->addDisplay(1, "a",
                  {mode(1, 1440, 900, 60, 2), mode(2, 1920, 1080, 60), mode(3, 1920, 1080, 60, 2),
                   SystemDisplayMode{4, 1600, 900, 2000, 1125, 60, true}, mode(5, 1440, 900, 60, 2),
                   SystemDisplayMode{6, 1280, 800, 1280, 800, 60, false}});
  make();
  EXPECT_EQ(displays->modes(1, *sys->currentMode(1)), json::parse("[[1440,900,2],[1920,1080,1],[1920,1080,2]]"))
      << "other pixel sizes, duplicates and modes not for the desktop are left out";
}

TEST_F(DisplaysTest, RefreshRuleAndBestModeTable) {
  // The rows agree with a floor just under the current rate, capped at 60 Hz: 49.9 for a current
  // 50, about 59.9 for 120 or for 0. Among the qualifiers the nearest to the current rate wins,
  // with 60 as the target when the current rate is 0. In the first row 100 is 20 away from 120 and
  // 60 is 60 away, so 100 is chosen.
  struct Case {
    const char* what;
    double current;
    std::vector<double> rates;  // of 2560 x 1440 candidates, in the system's order
    std::vector<double> offered;
    std::optional<double> chosen;
  } cases[] = {
      {"120 Hz: 60 qualifies, 50 not; nearest to 120 wins", 120, {50, 60, 100}, {60, 100}, 100},
      {"120 Hz: a 120 Hz candidate is taken at once", 120, {60, 119.95, 100}, {60, 119.95, 100}, 119.95},
      {"50 Hz: everything from 49.9 Hz", 50, {49.8, 49.95, 75}, {49.95, 75}, 49.95},
      {"0 Hz: a candidate reporting 0 first", 0, {60, 0}, {60, 0}, 0},
      {"0 Hz: else the qualifier nearest to 60", 0, {50, 75, 59.94}, {75, 59.94}, 59.94},
      {"ties go to the earlier candidate", 0, {59.9, 60.1}, {59.9, 60.1}, 59.9},
      {"nothing qualifies", 60, {30, 50}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Display 1 has the candidates at one size, for the choice; display 2 has them at widths of their own, so
    // that its size options show which rates qualify.
    sys = std::make_shared<FakeDisplaySystem>();
    // The current mode is 1280 x 720 in both lists, so it never competes for the 2560 x 1440
    // request, yet it supplies the rate that the rule starts from.
    std::vector<SystemDisplayMode> same{mode(1, 1280, 720, c.current)}, apart{mode(1, 1280, 720, c.current)};
    // Translates an offered width back to the candidate's rate. For the rates {50, 60, 100} the
    // widths are 2000, 2001 and 2002; offered widths 2001 and 2002 then read as {60, 100}.
    std::map<int, double> rateOfWidth;
    for (size_t i = 0; i < c.rates.size(); ++i) {
      same.push_back(mode(uint32_t(10 + i), 2560, 1440, c.rates[i]));
      apart.push_back(mode(uint32_t(10 + i), int(2000 + i), 1440, c.rates[i]));
      rateOfWidth[int(2000 + i)] = c.rates[i];
    }
    sys->addDisplay(1, "a", same);
    sys->addDisplay(2, "b", apart, 1280);
    // Needed in each round, since `sys` was replaced above and the service of the previous row
    // still holds the old system.
    make();
    std::vector<double> offered;
    // Skips the current mode's own size, which is listed as well but is no candidate. The
    // comparison below checks the order as well as the rates.
    for (const auto& o : displays->sizeOptions(2, *sys->currentMode(2)))
      if (o.width != 1280) offered.push_back(rateOfWidth.at(o.width));
    EXPECT_EQ(offered, c.offered);
    auto best = displays->bestMode(1, *sys->currentMode(1), 2560, 1440, false);
    // Fatal on purpose: once both sides agree on having a value, dereferencing `best` and
    // `c.chosen` below is valid.
    ASSERT_EQ(best.has_value(), c.chosen.has_value());
    if (best) {
      EXPECT_DOUBLE_EQ(best->refreshRate, *c.chosen);
    }
  }
}

TEST_F(DisplaysTest, RotatedDisplayOffersAndChoosesTurnedSizes) {
  auto& d = sys->addDisplay(1, "a", {mode(1, 1920, 1080, 60), mode(2, 1280, 1024, 60)});
  // Only the screen's size is turned; the mode list stays 1920 x 1080. That disagreement between
  // the screen and its current mode is what isRotated() has to detect.
  d.screen.width = 1080, d.screen.height = 1920;  // turned by a quarter
  make();
  const auto current = *sys->currentMode(1);
  EXPECT_TRUE(displays->isRotated(1, current));
  EXPECT_EQ(displays->modes(1, current), json::parse("[[1080,1920,1],[1024,1280,1]]"));
  EXPECT_EQ(displays->bestMode(1, current, 1080, 1920, false)->id, 1u) << "the current mode itself";
  // Requests use the turned size, the same one that modes() offers: 1024 x 1280 finds mode 2,
  // stored as 1280 x 1024. The next check shows that the stored orientation is no longer accepted.
  EXPECT_EQ(displays->bestMode(1, current, 1024, 1280, false)->id, 2u);
  EXPECT_FALSE(displays->bestMode(1, current, 1280, 1024, false));
  EXPECT_FALSE(displays->bestMode(1, current, 1024, 1280, true)) << "no mode with four pixels per point";
  auto document = *doc(1);
  EXPECT_EQ(std::make_tuple(document["width"], document["height"], document["pixelWidth"]),
            std::make_tuple(json(1080), json(1920), json(1080)));
  // A square mode is never rotated.
  EXPECT_FALSE(displays->isRotated(1, mode(3, 1080, 1080, 60)));
}

TEST_F(DisplaysTest, SavedModesMatchBySizeAndRate) {
  // The id 42 plays no part in matches(): mode 1 with the same sizes and 60.009 Hz is accepted,
  // while mode 42 at 60.02 Hz is not. A scale of 2 fails too, because the pixel size is then 3840
  // x 2160 although the size in points is equal.
  const PlatformDisplayMode saved{42, 1920, 1080, 1920, 1080, 60.0};
  struct Case {
    SystemDisplayMode m;
    bool matches;
  } cases[] = {
      {mode(1, 1920, 1080, 60.009), true},   {mode(42, 1920, 1080, 59.995), true},
      {mode(42, 1920, 1080, 60.02), false},  {mode(42, 1920, 1080, 60, 2), false},
      {mode(42, 1920, 1200, 60), false},
  };
  for (const auto& c : cases) EXPECT_EQ(saved.matches(c.m), c.matches) << c.m.id << " " << c.m.refreshRate;
  // Turns an empty result into -1, so that each expectation can be a plain comparison of ids.
  auto pick = [&](std::vector<SystemDisplayMode> list) {
    auto m = PlatformDisplays::matchingModes(list, saved);
    return m ? int(m->id) : -1;
  };
  EXPECT_EQ(pick({mode(1, 1920, 1080, 60), mode(42, 1920, 1080, 60)}), 42) << "the saved id first";
  EXPECT_EQ(pick({mode(7, 1920, 1080, 60), mode(8, 1920, 1080, 60)}), 7) << "else the first";
  // An equal id does not help when the size differs, so a saved mode is not confused with another
  // mode that now carries its number.
  EXPECT_EQ(pick({mode(42, 1280, 720, 60)}), -1);
}

// ---- saved state

TEST_F(DisplaysTest, LoadingTheSettingsFileTable) {
  // Damage inside an object is tolerated piece by piece, while text that is not JSON, or whose
  // root is not an object, throws status 400. Numbers must be whole, so 1920.0 passes and 1920.5
  // does not, and booleans and numbers do not stand in for each other. Of the five original modes
  // only "a" survives: the id of "b" is 2^32, one more than 32 bits hold.
  struct Case {
    const char* content;  // nullptr: no file
    std::optional<VirtualDisplayConfig> virtualDisplay;
    size_t originals;
    int errorStatus;
  } cases[] = {
      {nullptr, std::nullopt, 0, 0},
      {R"({"virtualDisplay": {"width": 1920, "height": 1080, "hiDPI": true}})", VirtualDisplayConfig{1920, 1080, true}, 0, 0},
      {R"({"virtualDisplay": {"width": 1920.0, "height": 1080, "hiDPI": false}})", VirtualDisplayConfig{1920, 1080, false}, 0, 0},
      {R"({"virtualDisplay": {"width": 1920, "height": 1080, "hiDPI": 1}})", std::nullopt, 0, 0},
      {R"({"virtualDisplay": {"width": 1920.5, "height": 1080, "hiDPI": false}})", std::nullopt, 0, 0},
      {R"({"virtualDisplay": {"width": true, "height": 1080, "hiDPI": false}})", std::nullopt, 0, 0},
      {R"({"virtualDisplay": [1920, 1080]})", std::nullopt, 0, 0},
      {R"({"originalModes": {"a": {"id": 1, "width": 1280, "height": 720, "pixelWidth": 1280, "pixelHeight": 720, "refreshRate": 60},
                             "b": {"id": 4294967296, "width": 1280, "height": 720, "pixelWidth": 1280, "pixelHeight": 720, "refreshRate": 60},
                             "c": {"id": 1, "width": 1280, "height": 720, "pixelWidth": 1280, "pixelHeight": 720, "refreshRate": true},
                             "d": {"id": -5, "width": 1e300, "height": 720, "pixelWidth": 1280, "pixelHeight": 720, "refreshRate": 60},
                             "e": "x"}})",
       std::nullopt, 1, 0},
      {"[1, 2]", std::nullopt, 0, 400},
      {"not json", std::nullopt, 0, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "(no file)");
    // Each row starts without a file, so the nullptr row really tests a missing one; remove() does
    // not complain when there is nothing to delete.
    std::filesystem::remove(file());
    if (c.content) write(c.content);
    make();
    try {
      auto v = displays->loadSettings();
      // Reached only if loading did not throw, so a row that expects an error fails here instead
      // of passing unnoticed.
      EXPECT_EQ(c.errorStatus, 0);
      EXPECT_EQ(v, c.virtualDisplay);
      EXPECT_EQ(displays->settings().virtualDisplay, c.virtualDisplay);
      // An absent map and an empty one both count as zero entries.
      EXPECT_EQ(displays->settings().originalModes.value_or(DisplayModeMap{}).size(), c.originals);
    } catch (const PlatformError& e) {
      EXPECT_EQ(e.status(), c.errorStatus);
      EXPECT_STREQ(e.what(), "Invalid JSON object.");
    }
  }
}

TEST_F(DisplaysTest, SavingKeepsTheOtherOwnersKeysAndDropsEmptyMaps) {
  write(R"({"directNetwork": {"enabled": true}, "wolPeers": {"x": 1}, "appliedModes": {"old": 1}})");
  make();
  DisplaySettings s;
  s.virtualDisplay = VirtualDisplayConfig{800, 600, false};
  s.originalModes = DisplayModeMap{{"vnc-0", PlatformDisplayMode{1, 1280, 720, 1280, 720, 60}}};
  // Present but empty, which is different from nullopt. The file still holds an "appliedModes"
  // entry from before, so this checks that an empty map erases the old key instead of leaving it
  // or writing {}.
  s.appliedModes = DisplayModeMap{};
  displays->saveSettings(s);
  EXPECT_EQ(saved(), json::parse(R"({"directNetwork": {"enabled": true}, "wolPeers": {"x": 1},
      "virtualDisplay": {"width": 800, "height": 600, "hiDPI": false},
      "originalModes": {"vnc-0": {"id": 1, "width": 1280, "height": 720, "pixelWidth": 1280, "pixelHeight": 720,
                                  "refreshRate": 60.0}}})"));
  // A write that fails leaves the saved state in memory as it was.
  std::filesystem::remove(file());
  // A directory in the file's place makes the write fail without any change of permissions. Other
  // tests below use the same trick.
  std::filesystem::create_directory(file());
  EXPECT_ANY_THROW(displays->saveSettings(DisplaySettings{}));
  // The settings passed to the failed save had no virtual display, so a value here proves that
  // memory was not updated ahead of the file.
  EXPECT_TRUE(displays->settings().virtualDisplay);
}

TEST_F(DisplaysTest, RecordingTwoChangesKeepsTheFirstOriginalAndTheSecondApplied) {
  make();
  // modesByDisplay() takes the mode before the change, the mode to apply and the display's key,
  // and returns the settings to save. It stores nothing itself, hence the saveSettings() call
  // before the second change.
  auto a = displays->modesByDisplay(mode(1, 1280, 720, 60), mode(2, 1024, 768, 60), "k");
  displays->saveSettings(a);
  auto b = displays->modesByDisplay(mode(2, 1024, 768, 60), mode(3, 800, 600, 60), "k");
  // Mode 2 was current at the second change, but it was set by the first one. Keeping 1 means a
  // later restore goes back to where the display started, not to an intermediate step.
  EXPECT_EQ(b.originalModes->at("k").id, 1);
  EXPECT_EQ(b.appliedModes->at("k").id, 3);
  auto c = displays->modesByDisplay(mode(3, 800, 600, 60), std::nullopt, "k");
  // The result `b` was never saved, so the saved applied mode is still 2 from `a`, not 3.
  EXPECT_EQ(c.appliedModes->at("k").id, 2) << "no new applied mode keeps the saved one";
}

// ---- mode changes and their restore

struct ModeChangeTest : DisplaysTest {
  void SetUp() override {
    // The first mode listed is the current one, so each test starts at mode 10. The display sits
    // at x = 0 and is the primary one.
    sys->addDisplay(1, "vnc-0", {mode(10, 1280, 720, 60), mode(11, 1024, 768, 60), mode(12, 800, 600, 60)}, 0, true);
    make();
  }
};

TEST_F(ModeChangeTest, FirstChangeRecordsTheOriginalAndSecondOnlyTheApplied) {
  EXPECT_EQ(failure(displays->setDisplayMode(1, 0, 768, false)), std::make_pair(400, std::string("The display size must be positive.")));
  // Display 77 does not exist, yet a zero width answers 400 and not 404: the size is checked
  // first.
  EXPECT_EQ(failure(displays->setDisplayMode(77, 0, 768, false)).first, 400) << "before the display is asked";
  EXPECT_EQ(failure(displays->setDisplayMode(77, 1024, 768, false)), std::make_pair(404, std::string("This display is unavailable.")));
  EXPECT_EQ(failure(displays->setDisplayMode(1, 1000, 700, false)), std::make_pair(422, std::string("Unsupported display mode")));
  // Sizes no display has are refused before they are multiplied by the scale.
  EXPECT_EQ(failure(displays->setDisplayMode(1, int64_t(1) << 62, 768, true)).first, 422);
  // Twice INT64_MAX does not fit in 64 bits, and signed overflow is undefined, so the range has to
  // be checked before the scale of 2 is applied.
  EXPECT_EQ(failure(displays->setDisplayMode(1, 1024, INT64_MAX, true)).first, 422);

  run(displays->setDisplayMode(1, 1280, 720, false));
  EXPECT_FALSE(std::filesystem::exists(file())) << "setting the current mode again saves nothing";
  EXPECT_TRUE(sys->applied.empty());

  run(displays->setDisplayMode(1, 1024, 768, false));
  // The original stays at mode 10 while the applied mode moves from 11 to 12, as the saved ids
  // below show.
  run(displays->setDisplayMode(1, 800, 600, false));
  EXPECT_EQ(sys->find(1)->current, 12u);
  json s = saved();
  EXPECT_EQ(s["originalModes"]["vnc-0"]["id"], 10);
  EXPECT_EQ(s["appliedModes"]["vnc-0"]["id"], 12);
  auto d = *doc(1);
  EXPECT_EQ(d["canRestore"], true);
  EXPECT_EQ(std::make_tuple(d["id"], d["width"], d["height"], d["primary"], d["isVirtual"]),
            std::make_tuple(json("vnc-0"), json(800), json(600), json(true), json(false)));
  // The current size moves to the front and the others keep the system's order.
  EXPECT_EQ(d["modes"], json::parse("[[800,600,1],[1280,720,1],[1024,768,1]]"));
}

TEST_F(ModeChangeTest, SaveFailureKeepsTheModeAndApplyFailureComesAfterSaving) {
  std::filesystem::create_directory(file());  // the settings file cannot be written
  EXPECT_ANY_THROW(run(displays->setDisplayMode(1, 1024, 768, false)));
  // Saving comes before applying, so a failed save leaves the display at mode 10. A display is
  // thus not changed without a record of how to go back.
  EXPECT_EQ(sys->find(1)->current, 10u);
  std::filesystem::remove(file());

  // The fake fails the apply at a given stage with a given code. Each stage has a message of its
  // own, and the one for `begin` carries no code.
  sys->failApply = {DisplayConfigResult::Stage::configure, 3};
  EXPECT_EQ(failure(displays->setDisplayMode(1, 1024, 768, false)),
            std::make_pair(500, std::string("The X server could not set this display mode (3).")));
  EXPECT_EQ(saved()["appliedModes"]["vnc-0"]["id"], 11) << "recorded before the apply";
  sys->failApply = {DisplayConfigResult::Stage::begin, 0};
  EXPECT_EQ(failure(displays->setDisplayMode(1, 1024, 768, false)).second, "Cannot configure displays.");
  sys->failApply = {DisplayConfigResult::Stage::complete, 8};
  EXPECT_EQ(failure(displays->setDisplayMode(1, 1024, 768, false)).second, "The X server could not apply this display mode (8).");
}

TEST_F(ModeChangeTest, RestoreAndTheRestoreTaskRule) {
  run(displays->restoreDisplay(1, false));
  EXPECT_FALSE(std::filesystem::exists(file())) << "nothing saved: nothing to do";

  run(displays->setDisplayMode(1, 1024, 768, false));
  run(displays->restoreDisplay(1, false));
  EXPECT_EQ(sys->find(1)->current, 10u);
  EXPECT_EQ(doc(1)->value("canRestore", true), false);
  // The maps became empty with the last entry, so their keys disappear from the file as well.
  EXPECT_FALSE(saved().contains("originalModes"));
  EXPECT_FALSE(saved().contains("appliedModes"));

  // The user changed the mode after the host did: the restore task forgets, the explicit restore restores.
  run(displays->setDisplayMode(1, 1024, 768, false));
  // Simulates the user's change: the current mode 12 is no longer the recorded applied mode 11.
  // restoreSavedModes() takes that as a choice to respect and drops the record, leaving the mode
  // alone.
  sys->setCurrent(1, 12);
  run(displays->restoreSavedModes());
  EXPECT_EQ(sys->find(1)->current, 12u);
  EXPECT_FALSE(saved().contains("originalModes"));
  // Back to mode 10 first, so that the next change records 10 as the original again.
  sys->setCurrent(1, 10);
  run(displays->setDisplayMode(1, 1024, 768, false));
  sys->setCurrent(1, 12);
  // The explicit restore does not compare the current mode with the applied one, so it goes back
  // to 10 even from 12.
  run(displays->restoreDisplay(1, false));
  EXPECT_EQ(sys->find(1)->current, 10u);

  // A display that lost its original mode says so.
  run(displays->setDisplayMode(1, 1024, 768, false));
  // Removes mode 10, the recorded original. The display is at mode 11 by now, so its current mode
  // remains in the list.
  sys->find(1)->modes.erase(sys->find(1)->modes.begin());
  EXPECT_EQ(failure(displays->restoreDisplay(1, false)),
            std::make_pair(422, std::string("This display no longer offers its original mode.")));
  // ... and forgets it first, so that no later restore tries again.
  EXPECT_EQ(doc(1)->value("canRestore", true), false);
  EXPECT_FALSE(saved().contains("originalModes"));
  // Succeeds without doing anything, because the failed attempt before it already dropped the
  // record.
  run(displays->restoreDisplay(1, false));
  EXPECT_EQ(failure(displays->restoreDisplay(77, false)).first, 404);
}

TEST_F(ModeChangeTest, RestoreAllGoesOnPastAFailingDisplay) {
  sys->addDisplay(2, "hdmi-1", {mode(20, 1920, 1080, 60), mode(21, 1280, 720, 60)}, 1280);
  run(displays->setDisplayMode(1, 1024, 768, false));
  run(displays->setDisplayMode(2, 1280, 720, false));
  sys->find(1)->modes.erase(sys->find(1)->modes.begin());  // "vnc-0" is tried first and fails
  DisplaySettings s = displays->settings();
  // No connected display has this key, so it stands for one that was unplugged after its mode had
  // been changed.
  s.originalModes->emplace("gone-1", PlatformDisplayMode{5, 640, 480, 640, 480, 60});
  displays->saveSettings(s);
  // run() would rethrow a failure, so this line also checks that the missing mode of "vnc-0" does
  // not surface as an error of the whole restore.
  run(displays->restoreSavedModes());
  EXPECT_EQ(sys->find(2)->current, 20u);
  EXPECT_EQ(sys->find(1)->current, 11u);
  EXPECT_EQ(saved()["originalModes"], json::parse(R"({"gone-1": {"id": 5, "width": 640, "height": 480,
                                                  "pixelWidth": 640, "pixelHeight": 480, "refreshRate": 60.0}})"))
      << "the display that lost its mode is forgotten, the disconnected one stays recorded";
}

// ---- the virtual display

struct VirtualDisplayTest : DisplaysTest {
  void SetUp() override {
    sys->addDisplay(1, "vnc-0", {mode(10, 1280, 720, 60), mode(11, 1024, 768, 60)}, 0, true);
    // Starts at x = 1280, where the first display ends, and is 1920 wide. The right edge of the
    // desktop is therefore 3200, where the virtual display is expected.
    sys->addDisplay(2, "hdmi-1", {mode(20, 1920, 1080, 60)}, 1280);
    make();
  }
  // Valid only while a virtual display exists. It looks the monitor up anew each time, so a test
  // sees its present size after a resize.
  FakeDisplaySystem::Monitor& monitor() { return sys->monitors.at(*displays->virtualDisplayID()); }
};

TEST_F(VirtualDisplayTest, CreatedBesideTheOthersResizedInPlaceAndRemoved) {
  // With two pixels per point, the limit of 8192 pixels per side leaves 4096 points. A width of
  // 4097 is therefore refused here but accepted below at a scale of 1.
  EXPECT_EQ(failure(displays->createVirtualDisplay(4097, 2000, true)),
            std::make_pair(500, std::string("Display dimensions must be between 1 and 4096 pixels per side.")));
  EXPECT_EQ(failure(displays->createVirtualDisplay(0, 600, false)).second,
            "Display dimensions must be between 1 and 8192 pixels per side.");
  // Sizes are checked before the window system is asked for anything.
  EXPECT_EQ(sys->monitorsMade, 0);

  run(displays->createVirtualDisplay(4097, 2000, false));
  EXPECT_EQ(std::make_tuple(monitor().x, monitor().y), std::make_tuple(3200, 0)) << "right of the right-most";
  EXPECT_EQ(sys->leftoversRemoved, std::vector<std::string>{"Marrowkite Display"});
  EXPECT_EQ(saved()["virtualDisplay"], json::parse(R"({"width": 4097, "height": 2000, "hiDPI": false})"));

  sys->find(2)->screen.x = 5000;  // the others moving does not move it
  run(displays->setVirtualDisplay(800, 600, true));
  // Still at 3200, although placing it anew would give 5000 + 1920 = 6920. Together with the
  // unchanged count of monitors made, this shows that a resize reuses the existing monitor.
  EXPECT_EQ(std::make_tuple(monitor().x, monitor().width, monitor().scale), std::make_tuple(3200, 800, 2));
  EXPECT_EQ(sys->monitorsMade, 1);

  const uint32_t id = *displays->virtualDisplayID();
  auto d = *doc(id);
  EXPECT_EQ(d["id"], "virtual");
  EXPECT_EQ(d["name"], "Marrowkite Display");
  EXPECT_EQ(std::make_tuple(d["width"], d["pixelWidth"], d["isVirtual"]), std::make_tuple(json(800), json(1600), json(true)));
  EXPECT_FALSE(d.contains("modes"));
  EXPECT_EQ(displays->displayWithKey("virtual"), id);

  displays->removeVirtualDisplay();
  EXPECT_TRUE(sys->monitors.empty()) << "released, so the system removes it";
  EXPECT_FALSE(displays->virtualDisplayID());
  EXPECT_FALSE(saved().contains("virtualDisplay"));
}

TEST_F(VirtualDisplayTest, ModeChangesOfTheVirtualDisplayResizeItAndRestoreResizesBack) {
  run(displays->createVirtualDisplay(1600, 900, true));
  const uint32_t id = *displays->virtualDisplayID();
  run(displays->setDisplayMode(id, 1600, 900, true));
  EXPECT_FALSE(saved().contains("originalModes")) << "the same size again does nothing";
  // setDisplayMode() on the virtual display changes its size and scale instead of choosing from a
  // list. The old size goes into the original modes under the key "virtual", with 1600 x 2 = 3200
  // pixels of width.
  run(displays->setDisplayMode(id, 1280, 720, false));
  EXPECT_EQ(std::make_tuple(monitor().width, monitor().scale), std::make_tuple(1280, 1));
  json s = saved();
  EXPECT_EQ(s["originalModes"]["virtual"]["pixelWidth"], 3200);
  EXPECT_EQ(s["virtualDisplay"], json::parse(R"({"width": 1280, "height": 720, "hiDPI": false})"));
  EXPECT_TRUE(sys->applied.empty()) << "no mode is applied to a virtual display";

  run(displays->restoreSavedModes());
  EXPECT_EQ(monitor().width, 1280) << "the restore task never touches the virtual display";
  run(displays->restoreDisplay(id, false));
  // The scale of 2 has to come back too; the record holds it as 3200 pixels for 1600 points.
  EXPECT_EQ(std::make_tuple(monitor().width, monitor().height, monitor().scale), std::make_tuple(1600, 900, 2));
  s = saved();
  EXPECT_FALSE(s.contains("originalModes"));
  EXPECT_EQ(s["virtualDisplay"], json::parse(R"({"width": 1600, "height": 900, "hiDPI": true})"));

  // Adding it again drops what was recorded for it.
  run(displays->setDisplayMode(id, 1280, 720, false));
  // The recorded original belongs to the display as it was before. If it were kept, a later
  // restore would bring back 1600 x 900 instead of the size just asked for.
  run(displays->createVirtualDisplay(1024, 768, false));
  EXPECT_FALSE(saved().contains("originalModes"));
}

TEST_F(VirtualDisplayTest, AChangeInProgressKeepsOthersOutAndAModeNeverPublishedFails) {
  // The fake publishes 640 x 480 whatever is requested, so the creation stays in its wait for the
  // right mode.
  sys->publishInstead = std::make_pair(640, 480);
  bool done = false;
  std::exception_ptr error;
  // Spawned by hand because run() would carry it to its end, and the test needs it suspended
  // halfway.
  asio::co_spawn(ctx, displays->createVirtualDisplay(1920, 1080, false), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  // Runs only what is ready and does not advance the virtual clock, so the operation stops at its
  // first wait.
  ctx.poll();
  ASSERT_FALSE(done) << "waiting for the mode";
  EXPECT_TRUE(displays->configuringVirtual());
  try {
    displays->removeVirtualDisplay();
    ADD_FAILURE() << "removal while configuring";
  } catch (const PlatformError& e) {
    EXPECT_EQ(e.status(), 409);
    EXPECT_STREQ(e.what(), "A virtual display change is in progress.");
  }
  // Uses the same context while the first operation is still pending. The refusal needs no
  // waiting, so this ends without bringing the first one to its timeout.
  EXPECT_EQ(failure(displays->setVirtualDisplay(800, 600, false)).first, 409);
  EXPECT_EQ(sys->monitorsMade, 1) << "the second request made nothing";

  const uint64_t start = clock.nowNs();
  ASSERT_TRUE(runVirtual(ctx, clock, [&] { return done; }));
  // The service keeps waiting for at least three seconds of virtual time, measured from here,
  // before it gives up.
  EXPECT_GE(clock.nowNs() - start, 3'000'000'000ULL);
  try {
    std::rethrow_exception(error);
  } catch (const PlatformError& e) {
    EXPECT_EQ(e.status(), 500);
    EXPECT_EQ(std::string(e.what()), "The X server did not publish 1920 \u00d7 1080 at 1\u00d7. Available modes: 640\u00d7480@640");
  }
  EXPECT_TRUE(sys->monitors.empty()) << "the new display disappears again";
  // The flag must be cleared on failure too, otherwise each later change would be answered with
  // 409.
  EXPECT_FALSE(displays->configuringVirtual());
  EXPECT_FALSE(std::filesystem::exists(file())) << "nothing saved";

  // Back to publishing what is asked, so that the next failure comes from the refused size and not
  // from another wait.
  sys->publishInstead.reset();
  sys->refuseSize = true;
  EXPECT_EQ(failure(displays->createVirtualDisplay(800, 600, false)).second,
            "The X server could not activate the requested virtual display mode.");
  EXPECT_TRUE(sys->monitors.empty());
}

// When its record cannot be written, a virtual display change is undone: the screen shows what the record
// says, and the save error is the answer.
TEST_F(VirtualDisplayTest, AChangeThatCannotBeRecordedIsUndone) {
  std::filesystem::create_directory(file());
  EXPECT_ANY_THROW(run(displays->createVirtualDisplay(800, 600, false)));
  EXPECT_FALSE(displays->virtualDisplayID());
  EXPECT_TRUE(sys->monitors.empty()) << "the display made for it is gone";
  std::filesystem::remove(file());

  run(displays->createVirtualDisplay(800, 600, false));
  const uint32_t id = *displays->virtualDisplayID();
  // The first record was written normally; only now does the path become unwritable, so that the
  // resize fails at saving after there is an earlier state to return to.
  std::filesystem::remove(file());
  std::filesystem::create_directory(file());
  EXPECT_ANY_THROW(run(displays->setDisplayMode(id, 1024, 768, true)));
  // Both size and scale are back at the recorded 800 x 600 at 1, not the 1024 x 768 at 2 that was
  // requested.
  EXPECT_EQ(std::make_tuple(monitor().width, monitor().height, monitor().scale), std::make_tuple(800, 600, 1));
  EXPECT_EQ(displays->settings().virtualDisplay, (VirtualDisplayConfig{800, 600, false}));
  // A virtual display has its own limits, so an impossible size answers 500 with the range, where
  // a physical display answers 422. The path is still a directory here, so the message also shows
  // that the size check comes before the save.
  EXPECT_EQ(failure(displays->setDisplayMode(id, int64_t(1) << 62, 768, true)),
            std::make_pair(500, std::string("Display dimensions must be between 1 and 4096 pixels per side.")));
}

TEST_F(VirtualDisplayTest, RemovalThatCannotBeSavedKeepsTheDisplay) {
  run(displays->createVirtualDisplay(800, 600, false));
  std::filesystem::remove(file());
  std::filesystem::create_directory(file());
  // Removal has to save first and release afterwards; the other order would lose the display while
  // the file still lists it.
  EXPECT_ANY_THROW(displays->removeVirtualDisplay());
  EXPECT_TRUE(displays->virtualDisplayID());
  EXPECT_EQ(sys->monitors.size(), 1u);
  // Releasing at the process's end leaves the saved state alone.
  std::filesystem::remove(file());
  // Writes the settings held in memory to a new file, since the earlier one was deleted. They
  // still include the virtual display because the removal failed.
  displays->saveSettings(displays->settings());
  // Unlike removeVirtualDisplay(), this lets go of the monitor without touching the record, so the
  // configuration is still in the file for a later start to load.
  displays->releaseVirtualDisplay();
  EXPECT_TRUE(sys->monitors.empty());
  EXPECT_TRUE(saved().contains("virtualDisplay"));
}

}  // namespace
