// The status document's permissions, asked of real X servers: capture and input both allowed on Xvnc, input
// refused where the server has no XTEST extension, neither without a server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>

#include "host_on_display.h"
#include "xvnc_server.h"

namespace mk::test {
namespace {

TEST(StatusPermissions, FollowWhatTheXServerAllows) {
  const struct {
    const char* what;
    std::function<std::unique_ptr<XServerProcess>()> server;  // none: no X server at all
    bool screen, control;
  } cases[] = {
      {"Xvnc", [] { return std::make_unique<XvncServer>(); }, true, true},
      {"Xvfb with XTEST", [] { return std::make_unique<XvfbServer>(); }, true, true},
      {"Xvfb without XTEST",
       [] { return std::make_unique<XvfbServer>("1280x720", std::vector<std::string>{"-extension", "XTEST"}); },
       true, false},
      {"no X server", nullptr, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<XServerProcess> server = c.server ? c.server() : nullptr;
    if (server) {
      ASSERT_FALSE(server->name().empty()) << server->error();
    }
    ScopedEnv display("DISPLAY", server ? server->name().c_str() : "/nonexistent/display:99");
    HostOnDisplay h;
    auto r = h.call("GET", "/api/status");
    ASSERT_EQ(r.status, 200) << r.body;
    const auto doc = nlohmann::json::parse(r.body);
    EXPECT_EQ(doc["screenRecording"], c.screen);
    EXPECT_EQ(doc["accessibility"], c.control);
    EXPECT_EQ(h.host->permissionsJSON(), (nlohmann::json{{"screen", c.screen}, {"control", c.control}}));
  }
}

}  // namespace
}  // namespace mk::test
