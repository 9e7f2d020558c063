// A connected session ended from either side, in Chromium at the share link: the host forgets it, serves the
// next viewer, and shuts down cleanly afterwards. Every task of the ended session (the cursor poll, the
// transport's late callbacks) runs out meanwhile; in the sanitizer build a use-after-free or double release
// there makes the host report, and the report fails the test (support_main/child_sanitizer_reports.cpp).
#include <gtest/gtest.h>

#include "viewer_session_harness.h"

namespace mk::test {
namespace {

using nlohmann::json;

enum class SessionEnd { deletedThroughTheAPI, pageClosed };

const char* name(SessionEnd end) {
  return end == SessionEnd::deletedThroughTheAPI ? "DeletedThroughTheAPI" : "PageClosed";
}
void PrintTo(SessionEnd end, std::ostream* out) { *out << name(end); }

class SessionEndTest : public ::testing::TestWithParam<SessionEnd> {
 protected:
  void SetUp() override {
    if (auto why = ViewerSessionHarness::unavailableReason()) GTEST_SKIP() << *why;
  }
  ViewerSessionHarness h;
};

INSTANTIATE_TEST_SUITE_P(Ends, SessionEndTest,
                         ::testing::Values(SessionEnd::deletedThroughTheAPI, SessionEnd::pageClosed),
                         [](const auto& info) { return std::string(name(info.param)); });

TEST_P(SessionEndTest, TheHostForgetsItServesTheNextViewerAndExitsCleanly) {
  std::string error;
  ASSERT_TRUE(h.start({}, &error)) << error;
  auto page = h.openViewer();
  ASSERT_TRUE(h.waitForFrames(page, 1)) << h.videoStats(page).dump() << "\n" << h.hostLog();
  const std::string id = h.onlySessionID();
  ASSERT_FALSE(id.empty());

  if (GetParam() == SessionEnd::deletedThroughTheAPI) {
    EXPECT_EQ(h.api("DELETE", "/api/sessions/" + id).status, 200);
  } else {
    h.browser().close(page);
  }
  EXPECT_TRUE(waitUntil(
      [&] {
        const json status = h.api("GET", "/api/status").json();
        return status.is_object() && status["sessions"].is_array() && status["sessions"].empty();
      },
      std::chrono::seconds(20)))
      << h.api("GET", "/api/status").body;
  EXPECT_EQ(h.api("GET", "/api/sessions/" + id + "/stats").status, 404);

  // The next viewer gets a picture: the ended session's tasks have long run out by then.
  auto next = h.openViewer();
  ASSERT_TRUE(h.waitForFrames(next, 1)) << h.videoStats(next).dump() << "\n" << h.hostLog();
  EXPECT_NE(h.onlySessionID(), id);

  EXPECT_EQ(h.stopHost(), 0) << h.hostLog();
}

}  // namespace
}  // namespace mk::test
