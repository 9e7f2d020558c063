/*
 * Tests the property list reader and the bundle checks that read Info.plist. The reader tests
 * compare parsed text with JSON values. The bundle tests begin with a valid bundle that SetUp
 * writes into a fresh temporary folder, then change one thing at a time and expect a refusal. The
 * last test goes the other way, from the path of an executable to the bundle around it.
 */
#include <gtest/gtest.h>

#include "update/app_bundle.h"
#include "update/property_list.h"
#include "update_fixture.h"

using namespace mk;
using namespace mk::test;
using nlohmann::json;

TEST(PropertyList, ReadsTheXMLForm) {
  auto v = parsePropertyList(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<!-- a comment -->
<dict>
  <key>A &amp; B</key><string>x &lt;y&gt; &#x263A;&#65;</string>
  <key>Empty</key><string/>
  <key>N</key><integer>-12</integer>
  <key>R</key><real>1.5</real>
  <key>T</key><true/>
  <key>F</key><false/>
  <key>List</key><array><string>a</string><dict><key>k</key><integer>1</integer></dict></array>
</dict>
</plist>)");
  ASSERT_TRUE(v);
  // A brace list becomes a JSON object only when each element is a two-element list starting with
  // a string. The value of List starts with a bare text, so it becomes an array holding a text and
  // an object.
  EXPECT_EQ(*v, (json{{"A & B", "x <y> \u263a" "A"},
                      {"Empty", ""},
                      {"N", -12},
                      {"R", 1.5},
                      {"T", true},
                      {"F", false},
                      {"List", {"a", {{"k", 1}}}}}));
  // The last two rows show that the plist element has to be the whole document: text after it is
  // refused, and so is a dict without it.
  const char* bad[] = {
      "",
      "<plist><dict><key>a</key></dict></plist>",                 // key without value
      "<plist><dict><string>a</string></dict></plist>",           // value without key
      "<plist><dict><key>a</key><string>b</dict></plist>",        // unclosed
      "<plist><string>a &bogus; b</string></plist>",              // unknown entity
      "<plist><integer>12x</integer></plist>",
      "<plist><string>a</string></plist> trailing",
      "<dict></dict>",
  };
  for (const char* text : bad) EXPECT_FALSE(parsePropertyList(text)) << text;
}

TEST(PropertyList, RealsReadTheSameUnderACommaLocale) {
  // Under a comma locale strtod stops at the point and reads 1.5 as 1, so number parsing that
  // follows the C locale would show up here.
  test::ScopedLocale german(test::kCommaLocale);
  if (!german.active()) GTEST_SKIP() << test::kCommaLocale << " is not generated (tools/test does it)";
  auto v = parsePropertyList("<plist><array><real>1.5</real><real> 2.25e1</real></array></plist>");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (json{1.5, 22.5}));
  // The active locale would take this spelling, but the format's decimal sign does not change with
  // it.
  EXPECT_FALSE(parsePropertyList("<plist><real>1,5</real></plist>"));
}

// Members are initialised in the order of declaration, so dir has to stay above app, whose path is
// built from it. The version text carries white space on both sides on purpose: the first test
// expects it trimmed.
struct BundleTest : ::testing::Test {
  TempDir dir;
  fs::path app = dir / "Applications" / "Marrowkite.app";
  void SetUp() override { writeBundle(app, BundleSpec(" 1.4.2\n")); }
};

TEST_F(BundleTest, ValidBundleAndWhatBreaksIt) {
  auto b = validateBundle(app);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->url, app);
  EXPECT_EQ(b->executableURL, app / "Contents" / "MacOS" / "marrowkite");
  EXPECT_EQ(b->executableName, "marrowkite");
  EXPECT_EQ(b->version, "1.4.2") << "trimmed";
  EXPECT_TRUE(validateBundle(app, std::string("marrowkite")));
  EXPECT_FALSE(validateBundle(app, std::string("other")));
  EXPECT_FALSE(validateBundle(fs::path("Applications/Marrowkite.app"))) << "relative";
  EXPECT_FALSE(validateBundle("/"));

  struct Row {
    const char* what;
    std::function<void(const fs::path&)> damage;
  };
  const Row rows[] = {
      {"other identifier", [](const fs::path& a) { writeBundle(a, BundleSpec().withIdentifier("com.example.other")); }},
      {"not an application", [](const fs::path& a) { writeBundle(a, BundleSpec().withPackageType("FMWK")); }},
      {"executable with a slash", [](const fs::path& a) { writeBundle(a, BundleSpec().withExecutable("x/y")); }},
      {"executable ..", [](const fs::path& a) {
         // Only Info.plist is rewritten, so the executable copied with the bundle stays in place
         // and cannot be the reason for the refusal.
         writeText(a / "Contents" / "Info.plist", infoPlist(BundleSpec().withExecutable("..")));
       }},
      {"unreadable version", [](const fs::path& a) { writeBundle(a, BundleSpec("1.2a")); }},
      {"no executable", [](const fs::path& a) { fs::remove(a / "Contents" / "MacOS" / "marrowkite"); }},
      {"executable is a link", [](const fs::path& a) {
         // The link leads to the same file moved aside, so the path still opens and runs. It is
         // refused for being a link, not for being broken.
         auto exe = a / "Contents" / "MacOS" / "marrowkite";
         fs::rename(exe, a / "real");
         fs::create_symlink(a / "real", exe);
       }},
      {"Info.plist is a link", [](const fs::path& a) {
         auto plist = a / "Contents" / "Info.plist";
         fs::rename(plist, a / "Info.real");
         fs::create_symlink(a / "Info.real", plist);
       }},
      {"MacOS is a link", [](const fs::path& a) {
         // Here the executable itself stays a regular file and a folder on the way to it is the
         // link, so a check of the last path component alone would miss this.
         auto macos = a / "Contents" / "MacOS";
         fs::rename(macos, a / "MacOS.real");
         fs::create_symlink(a / "MacOS.real", macos);
       }},
      {"Info.plist is not a property list", [](const fs::path& a) {
         writeText(a / "Contents" / "Info.plist", "{\"CFBundleIdentifier\": \"com.quorvex.marrowkite\"}");
       }},
  };
  for (const auto& r : rows) {
    TempDir d;
    const fs::path copy = d / "Marrowkite.app";
    // The copy keeps the original folder name, because the name is checked too and a different one
    // would hide what the row tests.
    fs::copy(app, copy, fs::copy_options::recursive);
    r.damage(copy);
    EXPECT_FALSE(validateBundle(copy)) << r.what;
  }

  TempDir d;
  // These copies are intact; only the folder name is wrong: no name before the extension, a letter
  // after it, or no extension.
  for (const char* name : {".app", "Marrowkite.apps", "Marrowkite"}) {
    fs::copy(app, d / name, fs::copy_options::recursive);
    EXPECT_FALSE(validateBundle(d / name)) << name;
  }
}

TEST_F(BundleTest, LocatesTheBundleAroundTheRunningExecutable) {
  const fs::path exe = app / "Contents" / "MacOS" / "marrowkite";
  auto b = locateInstalledBundle(exe);
  ASSERT_TRUE(b);
  // The located path has its links resolved, so it is compared with the canonical form; the
  // temporary folder may itself lie behind a link.
  EXPECT_EQ(b->url, fs::canonical(app));

  // Started through a link elsewhere: the link is resolved first.
  fs::create_symlink(exe, dir / "marrowkite");
  auto viaLink = locateInstalledBundle(dir / "marrowkite");
  ASSERT_TRUE(viaLink);
  EXPECT_EQ(viaLink->url, fs::canonical(app));

  EXPECT_FALSE(locateInstalledBundle(std::nullopt));
  EXPECT_FALSE(locateInstalledBundle(dir / "missing"));
  // Not inside Contents/MacOS.
  writeText(dir / "Contents" / "Other" / "marrowkite", "x");
  EXPECT_FALSE(locateInstalledBundle(dir / "Contents" / "Other" / "marrowkite"));
  // The file name must be the bundle's executable.
  writeText(app / "Contents" / "MacOS" / "helper", "x");
  EXPECT_FALSE(locateInstalledBundle(app / "Contents" / "MacOS" / "helper"));
}
