// The built host with its desktop interface on a private Xvfb under a German desktop locale, whose decimal
// separator is ",": Qt hands the desktop's locale to the C library, and the numbers a viewer sends must read
// as they were written all the same.
#include <gtest/gtest.h>

#include <list>
#include <optional>

#include "private_host.h"
#include "sys/process.h"
#include "wait_until.h"
#include "xvnc_server.h"

namespace {

struct DesktopLocale : mk::test::PrivateHostTest {
  void SetUp() override {
    PrivateHostTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    mk::test::ScopedLocale probe(mk::test::kCommaLocale);
    if (!probe.active()) GTEST_SKIP() << mk::test::kCommaLocale << " is not generated (tools/test does it)";
    x.emplace("1280x900");
    ASSERT_FALSE(x->name().empty()) << x->error();
    env.emplace_back("DISPLAY", x->name().c_str());
    env.emplace_back("MARROWKITE_TEST", "1");
    env.emplace_back("QT_QPA_PLATFORM", "xcb");
    env.emplace_back("LC_ALL", mk::test::kCommaLocale);
    env.emplace_back("LANG", mk::test::kCommaLocale);
  }

  std::pair<int, std::string> get(const std::string& path) {
    auto r = mk::runProcess({.argv = {"curl", "-sS", "--noproxy", "*", "-w", "\n%{http_code}",
                                      "http://127.0.0.1:17581" + path},
                             .timeout = std::chrono::seconds(15)});
    const auto cut = r.out.rfind('\n');
    if (cut == std::string::npos) return {0, r.out};
    return {std::atoi(r.out.c_str() + cut + 1), r.out.substr(0, cut)};
  }

  std::optional<mk::test::XvfbServer> x;
  std::list<mk::test::ScopedEnv> env;
};

TEST_F(DesktopLocale, TheDropTargetReadsTheViewersPointAsWritten) {
  host = startHost({});
  ASSERT_TRUE(mk::test::waitUntil([&] { return log().find("running as pid") != std::string::npos; })) << log();
  ASSERT_TRUE(mk::test::waitUntil([] { return mk::test::canConnect("127.0.0.1", 17581); })) << log();

  auto [status, body] = get("/api/drop-target?x=0.5&y=0.5");
  EXPECT_EQ(status, 200) << body;
  EXPECT_TRUE(nlohmann::json::parse(body, nullptr, false).contains("kind")) << body;
  // The locale's own form is not the viewer's.
  EXPECT_EQ(get("/api/drop-target?x=0,5&y=0,5").first, 400);
}

}  // namespace
