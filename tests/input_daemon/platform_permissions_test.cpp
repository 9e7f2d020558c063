// Asking for the screen and input permissions: the first request of a kind prompts, later ones open the
// settings page, a granted one asks nothing; and what X11 answers, where neither a prompt nor a page exists.
#include <gtest/gtest.h>

#include "platform/platform_permissions.h"
#include "sys/user_defaults.h"
#include "test_support.h"

namespace mk {
namespace {

using namespace mk::test;
using Calls = std::vector<std::string>;

TEST(PlatformPermissions, FirstRequestPromptsAndLaterOnesOpenTheSettingsPage) {
  const std::string screenPage = std::string("open ") + PlatformPermissions::kScreenSettingsAddress;
  const std::string controlPage = std::string("open ") + PlatformPermissions::kControlSettingsAddress;
  const struct {
    const char* what;
    bool screen, control;  // granted before the requests
    bool promptGrants;
    std::string kind;
    std::vector<bool> answers;  // of consecutive requests
    Calls calls;
    bool flagSet;
  } cases[] = {
      {"screen granted", true, false, false, "screen", {true, true}, {}, false},
      {"control granted", false, true, false, "control", {true}, {}, false},
      {"screen missing", false, false, false, "screen", {false, false},
       {"announce screen", "prompt screen", "announce screen", screenPage}, true},
      {"screen granted by the prompt", false, false, true, "screen", {true}, {"announce screen", "prompt screen"}, true},
      {"control missing", false, false, false, "control", {false, false, false},
       {"prompt control", controlPage, controlPage}, true},
      {"another kind", false, false, true, "camera", {false}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    auto prompts = std::make_shared<RecordingPermissionPrompts>();
    prompts->grantScreen = prompts->grantControl = c.promptGrants;
    PlatformPermissions permissions({.probe = std::make_shared<FixedPermissionProbe>(c.screen, c.control),
                                     .prompts = prompts,
                                     .userDefaultsFile = dir / "user-defaults.json"});
    EXPECT_EQ(permissions.screenRecording(), c.screen);
    EXPECT_EQ(permissions.accessibility(), c.control);
    for (size_t i = 0; i < c.answers.size(); ++i) EXPECT_EQ(permissions.request(c.kind), c.answers[i]) << i;
    EXPECT_EQ(prompts->calls(), c.calls);
    sys::UserDefaults defaults(dir / "user-defaults.json");
    const char* flag = c.kind == "screen" ? PlatformPermissions::kScreenPromptedKey : PlatformPermissions::kControlPromptedKey;
    EXPECT_EQ(defaults.boolValue(flag), c.flagSet);
  }
}

TEST(PlatformPermissions, OnX11ARequestIsTheServersAnswer) {
  for (bool allowed : {true, false}) {
    SCOPED_TRACE(allowed);
    TempDir dir;
    auto probe = std::make_shared<FixedPermissionProbe>(allowed, allowed);
    PlatformPermissions permissions({.probe = probe, .prompts = makeX11PermissionPrompts(probe),
                                     .userDefaultsFile = dir / "user-defaults.json"});
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(permissions.request("screen"), allowed);
      EXPECT_EQ(permissions.request("control"), allowed);
    }
  }
}

}  // namespace
}  // namespace mk
