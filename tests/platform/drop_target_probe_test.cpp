#include "platform/drop_target_probe.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <thread>
#include <map>

#include "test_support.h"

namespace mk {
namespace {

using namespace mk::test;
namespace fs = std::filesystem;

constexpr int64_t kOwnPID = 4242;

WindowDescription window(uint64_t number, int64_t pid, std::string owner, InputRect bounds) {
  WindowDescription w;
  w.number = number;
  w.ownerPID = pid;
  w.ownerName = std::move(owner);
  w.layer = 0;
  w.bounds = bounds;
  return w;
}

class DropTargetProbeTest : public ::testing::Test {
 protected:
  DropTargetProbeTest() { bounds->set(1, InputRect{100, 50, 1000, 500}); }

  std::shared_ptr<DropTargetProbe> makeProbe(std::optional<fs::path> script = std::nullopt) {
    DropTargetProbe::Options o;
    o.windows = windows;
    o.displayBounds = bounds;
    o.inputSink = [this] { return sink; };
    o.hasPostEventAccess = [this] { return mayPost; };
    o.folderScript = std::move(script);
    o.clock = &clock;
    o.ownPID = kOwnPID;
    return DropTargetProbe::create(std::move(o));
  }

  template <typename T>
  T run(asio::awaitable<T> aw) {
    std::optional<T> out;
    asio::co_spawn(ctx, std::move(aw), [&](std::exception_ptr e, T v) {
      if (e) std::rethrow_exception(e);
      out = std::move(v);
    });
    // The script and the window list run on threads of their own: real time passes for them.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!out && std::chrono::steady_clock::now() < limit) {
      if (!runVirtual(ctx, clock, [&] { return out.has_value(); }, std::chrono::seconds(5)))
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(out.has_value());
    return out.value_or(T{});
  }

  // A script that counts its runs in a file and prints `answer` after sleeping `delay`.
  fs::path writeScript(const std::string& answer, const std::string& delay = "0") {
    fs::path p = dir.path() / ("folder-script-" + std::to_string(++scripts));
    std::ofstream(p) << "#!/bin/sh\necho \"$@\" >> '" << (dir.path() / "runs").string() << "'\nsleep " << delay
                     << "\nprintf '%s\\n' '" << answer << "'\n";
    ::chmod(p.c_str(), 0700);
    return p;
  }
  std::vector<std::string> scriptRuns() {
    std::ifstream in(dir.path() / "runs");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  asio::io_context ctx;
  VirtualClock clock;
  TempDir dir;
  std::shared_ptr<FakeWindowList> windows = std::make_shared<FakeWindowList>();
  std::shared_ptr<FixedDisplayBounds> bounds = std::make_shared<FixedDisplayBounds>();
  std::shared_ptr<RecordingInputSink> sink = std::make_shared<RecordingInputSink>();
  bool mayPost = true;
  int scripts = 0;
};

TEST_F(DropTargetProbeTest, PointsAreClampedIntoTheDisplayBounds) {
  auto probe = makeProbe();
  bounds->set(2, InputRect{0, 0, 0, 300});
  const struct {
    uint32_t display;
    double x, y;
    InputPoint want;
  } cases[] = {
      {1, 0, 0, {100, 50}},          {1, 1, 1, {1100, 550}},  {1, 0.5, 0.25, {600, 175}},
      {1, -3, 7, {100, 550}},        {1, NAN, 0.5, {100, 300}},
      {2, 0.5, 0.5, {0, 0}},         // no width
      {9, 0.5, 0.5, {0, 0}},         // no such display
  };
  for (const auto& c : cases) {
    EXPECT_EQ(probe->point(c.display, c.x, c.y), c.want) << c.display << " " << c.x << "," << c.y;
  }
}

TEST_F(DropTargetProbeTest, TheFirstEligibleWindowUnderThePointDecides) {
  const InputPoint p{300, 300};
  const InputRect over{200, 200, 400, 400};
  auto with = [&](std::function<void(WindowDescription&)> change) {
    WindowDescription w = window(7, 100, "Blocker", over);
    change(w);
    return w;
  };
  const struct {
    std::string name;
    std::optional<std::vector<WindowDescription>> list;
    DropTargetResult want;
  } cases[] = {
      {"unreadable list", std::nullopt, DropTargetResult::downloads()},
      {"nothing there", std::vector<WindowDescription>{}, DropTargetResult::desktop()},
      {"an application", std::vector{window(1, 100, "  Gedit\n", over)}, DropTargetResult::app("Gedit")},
      {"the host's own window is looked past",
       std::vector{window(1, kOwnPID, "Marrowkite", over), window(2, 100, "Gimp", over)}, DropTargetResult::app("Gimp")},
      {"the Dock is looked past", std::vector{window(1, 100, "Dock", over), window(2, 100, "Gimp", over)},
       DropTargetResult::app("Gimp")},
      {"a window elsewhere does not count", std::vector{window(1, 100, "Gimp", {0, 0, 50, 50})},
       DropTargetResult::desktop()},
      {"the right edge is outside", std::vector{window(1, 100, "Gimp", {200, 200, 100, 100})},
       DropTargetResult::desktop()},
      {"another layer", std::vector{with([](auto& w) { w.layer = 20; }), window(2, 100, "Gimp", over)},
       DropTargetResult::app("Gimp")},
      {"no layer", std::vector{with([](auto& w) { w.layer.reset(); })}, DropTargetResult::desktop()},
      {"transparent", std::vector{with([](auto& w) { w.alpha = 0.01; })}, DropTargetResult::desktop()},
      {"nearly transparent but visible", std::vector{with([](auto& w) { w.alpha = 0.02; })},
       DropTargetResult::app("Blocker")},
      {"too small", std::vector{with([](auto& w) { w.bounds = InputRect{299, 299, 1.5, 10}; })},
       DropTargetResult::desktop()},
      {"no owner name", std::vector{with([](auto& w) { w.ownerName = " \t"; })}, DropTargetResult::desktop()},
      {"desktop background", std::vector{with([](auto& w) { w.desktopElement = true; })}, DropTargetResult::desktop()},
      {"owner unknown", std::vector{with([](auto& w) { w.ownerPID.reset(); })}, DropTargetResult::app("Blocker")},
      {"a file manager without a folder script", std::vector{window(5, 100, "Finder", over)},
       DropTargetResult::downloads()},
      {"a file manager window without a number", std::vector{window(0, 100, "Finder", over)},
       DropTargetResult::downloads()},
  };
  auto probe = makeProbe();
  for (const auto& c : cases) {
    windows->setWindows(c.list);
    EXPECT_EQ(run(probe->targetAt(1, 0.2, 0.5)), std::optional(c.want)) << c.name;
    EXPECT_EQ(run(probe->windowListTarget(p)), c.want) << c.name;
  }
}

TEST_F(DropTargetProbeTest, AFileManagerWindowIsAskedForItsFolderAndTheAnswerIsCached) {
  fs::create_directories(dir.path() / "Shown Folder");
  const std::string shown = fs::canonical(dir.path() / "Shown Folder").string();
  auto probe = makeProbe(writeScript(shown + "/"));
  windows->setWindows(std::vector{window(77, 100, "Finder", {10.4, 20.6, 500, 400})});

  auto result = run(probe->windowListTarget({100, 100}));
  EXPECT_EQ(result, DropTargetResult::folder(shown));
  EXPECT_EQ(result.label, "Shown Folder");
  EXPECT_EQ(scriptRuns(), std::vector<std::string>{"-- 77 10 21 510 421"});

  // Within 2.5 s the same window is answered from the cache; afterwards the script runs again.
  clock.advance(std::chrono::milliseconds(2400));
  EXPECT_EQ(run(probe->windowListTarget({100, 100})), DropTargetResult::folder(shown));
  EXPECT_EQ(scriptRuns().size(), 1u);
  clock.advance(std::chrono::milliseconds(200));
  EXPECT_EQ(run(probe->windowListTarget({100, 100})), DropTargetResult::folder(shown));
  EXPECT_EQ(scriptRuns().size(), 2u);
  EXPECT_EQ(probe->finderCacheSize(), 1u);
}

TEST_F(DropTargetProbeTest, AFolderScriptThatFailsGivesDownloads) {
  fs::create_directories(dir.path() / "ro");
  ::chmod((dir.path() / "ro").c_str(), 0500);
  const struct {
    std::string name;
    fs::path script;
  } cases[] = {
      {"a script that takes too long is ended", writeScript((dir.path()).string(), "5")},
      {"an empty answer", writeScript("")},
      {"a folder that does not exist", writeScript((dir.path() / "missing").string())},
      {"a file rather than a folder", writeScript((dir.path() / "runs").string())},
      {"a program that does not exist", dir.path() / "no-such-program"},
  };
  windows->setWindows(std::vector{window(5, 100, "Finder", {0, 0, 800, 800})});
  for (const auto& c : cases) {
    auto probe = makeProbe(c.script);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run(probe->windowListTarget({100, 100})), DropTargetResult::downloads()) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4)) << c.name;
  }
  if (geteuid() != 0) {
    // Root writes anywhere, so only an ordinary user sees a read-only folder refused.
    auto probe = makeProbe(writeScript((dir.path() / "ro").string()));
    EXPECT_EQ(run(probe->windowListTarget({100, 100})), DropTargetResult::downloads());
  }
}

TEST_F(DropTargetProbeTest, FolderURLsMustNameAWritableLocalFolder) {
  fs::create_directories(dir.path() / "a b");
  fs::create_symlink(dir.path() / "a b", dir.path() / "link");
  const std::string real = fs::canonical(dir.path() / "a b").string();
  const std::string base = "file://" + dir.path().string();
  const struct {
    std::string url;
    std::optional<std::string> want;
  } cases[] = {
      {base + "/a%20b", real},
      {base + "/a%20b/", real},
      {"file://localhost" + dir.path().string() + "/a%20b", real},
      {"FILE://LOCALHOST" + dir.path().string() + "/a%20b", real},
      {base + "/link", real},
      {"file://elsewhere" + dir.path().string() + "/a%20b", std::nullopt},
      {"http://localhost" + dir.path().string(), std::nullopt},
      {base + "/missing", std::nullopt},
      {base + "/a%00b", std::nullopt},
      {"file://", std::nullopt},
      {dir.path().string(), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = DropTargetProbe::validatedFolderURL(c.url, true);
    EXPECT_EQ(got ? std::optional(got->string()) : std::nullopt, c.want) << c.url;
  }
}

TEST_F(DropTargetProbeTest, TheApplicationUnderThePointNeedsAKnownOtherProcess) {
  auto probe = makeProbe();
  const InputRect over{0, 0, 100, 100};
  auto unknown = window(2, 0, "Unknown", over);
  unknown.ownerPID.reset();
  const struct {
    std::string name;
    std::vector<WindowDescription> list;
    std::optional<int64_t> want;
  } cases[] = {
      {"plain", {window(1, 300, "Editor", over)}, 300},
      {"own window first", {window(1, kOwnPID, "Marrowkite", over), window(2, 301, "Editor", over)}, 301},
      {"excluded owner first", {window(1, 302, "Spotlight", over), window(2, 303, "Editor", over)}, 303},
      {"an owner that is not known is looked past", {unknown, window(3, 304, "Editor", over)}, 304},
      {"pid 0 is not a process", {window(1, 0, "Editor", over)}, std::nullopt},
      {"nothing under the point", {window(1, 300, "Editor", {500, 500, 10, 10})}, std::nullopt},
  };
  for (const auto& c : cases) {
    windows->setWindows(c.list);
    EXPECT_EQ(probe->appPIDAtPoint({50, 50}), c.want) << c.name;
  }
}

// What a paste at a point does, step by step, on the virtual clock.
class ActivateAndWaitTest : public DropTargetProbeTest {
 protected:
  struct Run {
    bool result = false;
    std::vector<std::string> steps;
    uint64_t elapsedMs = 0;
  };
  Run activate(std::optional<int64_t> pid, bool clickWorks, std::function<std::optional<int64_t>(uint64_t)> frontAt) {
    auto r = std::make_shared<Run>();
    const uint64_t start = clock.nowNs();
    auto ms = [this, start] { return (clock.nowNs() - start) / 1'000'000; };
    std::function<void(int64_t)> act = [r](int64_t p) { r->steps.push_back("activate " + std::to_string(p)); };
    std::function<bool()> click = [r, clickWorks] {
      r->steps.push_back("click");
      return clickWorks;
    };
    std::function<std::optional<int64_t>()> front = [frontAt, ms] { return frontAt(ms()); };
    std::function<asio::awaitable<bool>()> paste = [r, ms]() -> asio::awaitable<bool> {
      r->steps.push_back("paste at " + std::to_string(ms()));
      co_return true;
    };
    auto body = [&]() -> asio::awaitable<bool> {
      co_return co_await activateAppAndWait(clock, pid, act, click, front, paste, 0.2, 50, 15);
    };
    r->result = run(body());
    r->elapsedMs = ms();
    return *r;
  }
};

TEST_F(ActivateAndWaitTest, ClicksActivatesWaitsAndPastes) {
  // Already in front: no activation, the paste follows the 50 ms delay at once.
  auto a = activate(7, true, [](uint64_t) { return std::optional<int64_t>(7); });
  EXPECT_TRUE(a.result);
  EXPECT_EQ(a.steps, (std::vector<std::string>{"click", "paste at 50"}));

  // Comes to the front after 80 ms: polled every 15 ms from the 50 ms delay on.
  auto b = activate(7, true, [](uint64_t ms) { return ms >= 80 ? std::optional<int64_t>(7) : std::optional<int64_t>(3); });
  EXPECT_TRUE(b.result);
  EXPECT_EQ(b.steps, (std::vector<std::string>{"click", "activate 7", "paste at 80"}));

  // Never comes to the front: no paste, and the wait ends at the time-out plus at most one poll.
  auto c = activate(7, true, [](uint64_t) { return std::nullopt; });
  EXPECT_FALSE(c.result);
  EXPECT_EQ(c.steps, (std::vector<std::string>{"click", "activate 7"}));
  EXPECT_GE(c.elapsedMs, 200u);
  EXPECT_LE(c.elapsedMs, 215u);

  auto d = activate(std::nullopt, true, [](uint64_t) { return std::optional<int64_t>(7); });
  EXPECT_FALSE(d.result);
  EXPECT_TRUE(d.steps.empty());

  auto e = activate(7, false, [](uint64_t) { return std::optional<int64_t>(7); });
  EXPECT_FALSE(e.result);
  EXPECT_EQ(e.steps, std::vector<std::string>{"click"});
}

TEST_F(DropTargetProbeTest, PasteAtAPointClicksThereAndTypesControlV) {
  windows->setWindows(std::vector{window(1, 300, "Editor", {0, 0, 2000, 2000})});
  windows->setFrontmost(9);
  auto probe = makeProbe();
  EXPECT_TRUE(run(probe->clickAndPaste(1, 0.5, 0.5)));
  EXPECT_EQ(windows->activated(), std::vector<int64_t>{300});

  using T = InputEventType;
  auto events = sink->take();
  ASSERT_EQ(events.size(), 7u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(events[i].location, (InputPoint{600, 300})) << i;
  EXPECT_EQ(events[0].type, T::MouseMoved);
  EXPECT_EQ(events[1].type, T::LeftMouseDown);
  EXPECT_EQ(events[2].type, T::LeftMouseUp);
  // Control goes down before V and up after it.
  EXPECT_EQ(events[3].type, T::FlagsChanged);
  EXPECT_EQ(events[3].keyCode, 59);
  EXPECT_TRUE(events[3].keyDown);
  EXPECT_EQ(events[4].type, T::KeyDown);
  EXPECT_EQ(events[4].keyCode, 9);
  EXPECT_EQ(events[4].flags, input_flags::kControl);
  EXPECT_EQ(events[5].type, T::KeyUp);
  EXPECT_EQ(events[5].keyCode, 9);
  EXPECT_EQ(events[6].type, T::FlagsChanged);
  EXPECT_FALSE(events[6].keyDown);
  EXPECT_EQ(events[6].flags, 0u);

  // Without permission to post input nothing happens at all.
  mayPost = false;
  EXPECT_FALSE(run(probe->clickAndPaste(1, 0.5, 0.5)));
  EXPECT_TRUE(sink->take().empty());
  mayPost = true;

  // Over the host's own window there is no target: nothing is posted.
  windows->setWindows(std::vector{window(1, kOwnPID, "Marrowkite", {0, 0, 2000, 2000})});
  EXPECT_FALSE(run(probe->clickAndPaste(1, 0.5, 0.5)));
  EXPECT_TRUE(sink->take().empty());

  // A target that never comes forward gets the click but no keystroke.
  windows->setWindows(std::vector{window(1, 301, "Editor", {0, 0, 2000, 2000})});
  windows->setActivationWorks(false);
  EXPECT_FALSE(run(probe->clickAndPaste(1, 0.5, 0.5)));
  auto clickOnly = sink->take();
  ASSERT_EQ(clickOnly.size(), 3u);
  EXPECT_EQ(clickOnly[2].type, T::LeftMouseUp);
}

// A click or a shortcut goes out whole or not at all: with one of its events impossible to make, nothing of it
// is posted (a press without its move would land wherever the pointer is).
TEST_F(DropTargetProbeTest, AClickOrShortcutWithAnEventThatCannotBeMadePostsNothing) {
  using T = InputEventType;
  for (T refused : {T::MouseMoved, T::LeftMouseDown, T::LeftMouseUp}) {
    auto fresh = std::make_shared<RecordingInputSink>();
    fresh->refuse(refused);
    EXPECT_FALSE(postClick(*fresh, InputPoint{10, 10})) << static_cast<int>(refused);
    EXPECT_TRUE(fresh->take().empty()) << static_cast<int>(refused);
  }
  for (T refused : {T::FlagsChanged, T::KeyDown, T::KeyUp}) {
    auto fresh = std::make_shared<RecordingInputSink>();
    fresh->refuse(refused);
    EXPECT_FALSE(run(postCommandV(clock, *fresh, 8))) << static_cast<int>(refused);
    EXPECT_TRUE(fresh->take().empty()) << static_cast<int>(refused);
  }
}

TEST_F(DropTargetProbeTest, TheVKeyIsHeldForTheGivenPause) {
  auto body = [&]() -> asio::awaitable<uint64_t> {
    const uint64_t start = clock.nowNs();
    co_await postCommandV(clock, *sink, 8);
    co_return (clock.nowNs() - start) / 1'000'000;
  };
  EXPECT_EQ(run(body()), 8u);
  EXPECT_EQ(sink->take().size(), 4u);
}

}  // namespace
}  // namespace mk
