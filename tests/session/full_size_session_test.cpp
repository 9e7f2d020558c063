// A 1920x1080 desktop through the project's own page in a real browser: the page declares the level its
// decoder handles, so the host captures the whole picture at 30 and at 60 frames per second instead of scaling
// it into the level the browser's offer wrote.
#include <gtest/gtest.h>

#include <tuple>

#include "page_scripts.h"
#include "viewer_session_harness.h"

namespace mk::test {
namespace {

using nlohmann::json;

class FullSizeSessionTest : public ::testing::TestWithParam<std::tuple<BrowserKind, int>> {
 protected:
  BrowserKind browser() const { return std::get<0>(GetParam()); }
  int fps() const { return std::get<1>(GetParam()); }
  void SetUp() override {
    if (auto why = ViewerSessionHarness::unavailableReason(browser())) GTEST_SKIP() << *why;
  }
  ViewerSessionHarness h;
};

INSTANTIATE_TEST_SUITE_P(BrowsersAndRates, FullSizeSessionTest,
                         ::testing::Combine(::testing::Values(BrowserKind::Chromium, BrowserKind::Firefox),
                                            ::testing::Values(30, 60)),
                         [](const auto& info) {
                           return std::string(Browser::name(std::get<0>(info.param))) + "At" +
                                  std::to_string(std::get<1>(info.param));
                         });

TEST_P(FullSizeSessionTest, A1080pDesktopIsDecodedAtItsFullSize) {
  ViewerSessionOptions options;
  options.geometry = "1920x1080";
  options.browser = browser();
  std::string error;
  ASSERT_TRUE(h.start(options, &error)) << error;
  // Chromium is told its screen; Firefox's window is on a 1920x1080 screen of its own.
  const auto screen = browser() == BrowserKind::Chromium ? std::optional(std::make_pair(1920, 1080)) : std::nullopt;
  auto page = h.openViewer(h.shareURL() + "&fps=" + std::to_string(fps()), screen);
  ASSERT_TRUE(h.waitForFrames(page, 1)) << h.videoStats(page).dump() << " " << h.evaluate(page, kNoticeText) << "\n"
                                        << h.hostLog();
  const json stats = h.videoStats(page);
  EXPECT_EQ(stats.value("frameWidth", 0), 1920) << stats.dump();
  EXPECT_EQ(stats.value("frameHeight", 0), 1080) << stats.dump();
}

}  // namespace
}  // namespace mk::test
