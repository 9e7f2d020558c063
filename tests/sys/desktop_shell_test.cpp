/*
 * Checks the autostart entry, the splitting of Exec lines and the choice of the default browser
 * against temporary folders. Environment variables are redirected for the length of a test, so
 * neither the user's own settings nor the installed programs decide the result.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "sys/desktop_apps.h"
#include "sys/desktop_shell.h"
#include "test_support.h"

using namespace mk;

namespace {

TEST(LoginItem, AutostartEntryComesAndGoes) {
  test::TempDir dir;
  // Set before the item is made, so that the entry lands in the temporary folder and not in the
  // user's real autostart folder.
  test::ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").c_str());
  sys::XdgLoginItem item("/opt/Mark kite/marrowkite");
  EXPECT_EQ(item.entryPath(), (dir / "config" / "autostart" / "marrowkite.desktop").string());
  EXPECT_EQ(item.status(), sys::LoginItemService::Status::notRegistered);
  item.registerItem();
  EXPECT_EQ(item.status(), sys::LoginItemService::Status::enabled);
  std::ifstream in(item.entryPath());
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("[Desktop Entry]\n"), std::string::npos);
  // The Exec line reads back as the program and "--login-item", so a login start opens no window.
  auto line = text.str().substr(text.str().find("Exec=") + 5);
  line = line.substr(0, line.find('\n'));
  std::string unescaped;
  // Undoes only the doubled backslashes of the desktop file's string escaping. The Exec quoting is
  // a second layer, left for `splitDesktopExec`; the space in the program's path makes that layer
  // matter.
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '\\') ++i;
    unescaped += line[i];
  }
  EXPECT_EQ(sys::splitDesktopExec(unescaped), (std::vector<std::string>{"/opt/Mark kite/marrowkite", "--login-item"}));

  item.unregisterItem();
  EXPECT_EQ(item.status(), sys::LoginItemService::Status::notRegistered);
  item.unregisterItem();  // removing what is not there is no failure

  std::filesystem::create_directories(dir / "config" / "autostart");
  std::ofstream(item.entryPath()) << "[Desktop Entry]\nExec=x\nHidden=true\n";
  EXPECT_EQ(item.status(), sys::LoginItemService::Status::notRegistered) << "a hidden entry is switched off";
}

TEST(LoginItem, AFolderThatCannotBeMadeFailsWithAMessage) {
  test::TempDir dir;
  // A regular file where a folder is needed makes creation fail even for root, which a permission
  // bit would not.
  std::ofstream(dir / "file") << "x";
  sys::XdgLoginItem item("/usr/bin/marrowkite", (dir / "file" / "autostart" / "marrowkite.desktop").string());
  EXPECT_THROW(item.registerItem(), std::exception);
}

TEST(DesktopExec, SplitsQuotesAndDropsFieldCodes) {
  struct Case {
    std::string exec;
    std::vector<std::string> args;
  };
  // Quotes may open in the middle of an argument, `%%` becomes a plain percent sign while `%f`
  // disappears, and an unterminated quote yields an empty list, not the words before it.
  for (auto& c : std::vector<Case>{
           {"/usr/bin/chromium %U", {"/usr/bin/chromium"}},
           {"google-chrome-stable --new-window %u", {"google-chrome-stable", "--new-window"}},
           {"\"/opt/my browser/run\" --flag=\"a b\"", {"/opt/my browser/run", "--flag=a b"}},
           {"run \"say \\\"hi\\\" \\$HOME\"", {"run", "say \"hi\" $HOME"}},
           {"run 100%% %f", {"run", "100%"}},
           {"run \"unterminated", {}},
       })
    EXPECT_EQ(sys::splitDesktopExec(c.exec), c.args) << c.exec;
}

TEST(DesktopApps, BrowserFromTheEnvironmentWhenNoEntryIsSet) {
  test::TempDir dir;
  // The search folders and PATH name places that are never created, which leaves BROWSER as the
  // source. Its first colon-separated entry is expected, with the file name as the id.
  test::ScopedEnv d("XDG_DATA_HOME", (dir / "data").c_str()), c("XDG_CONFIG_HOME", (dir / "config").c_str()),
      dd("XDG_DATA_DIRS", (dir / "none").c_str()), cd("XDG_CONFIG_DIRS", (dir / "none").c_str()),
      p("PATH", (dir / "none").c_str()), b("BROWSER", "/opt/brave/brave-browser:/usr/bin/firefox");
  sys::XdgDesktopApps apps;
  auto def = apps.defaultBrowser();
  ASSERT_TRUE(def);
  EXPECT_EQ(def->id, "brave-browser");
  EXPECT_EQ(def->exec, std::vector<std::string>{"/opt/brave/brave-browser"});
  // An id containing a path must not find an app.
  EXPECT_FALSE(apps.appForID("../etc/passwd"));
}

}  // namespace
