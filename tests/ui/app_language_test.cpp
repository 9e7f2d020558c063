/*
 * Checks the translation tables, the choice of a language and the lookup of texts. The table tests
 * compare each language with English, so a missing key, a changed placeholder or a lost product
 * name is reported with its language and key. The resolver tests go from language tags, and then
 * from environment variables, to the code of a table. The lookup tests set the environment first
 * and then use one shared object, which has to follow the environment as it changes.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "test_support.h"
#include "ui/app_language.h"

using namespace mk;
using namespace std::chrono_literals;

namespace {

// Every language carries every key of the English table, in one line, with exactly the English
// placeholders; proper names stay as they are.
TEST(StringTables, EveryLanguageHasEveryKeyWithTheEnglishPlaceholders) {
  const auto& tables = AppLanguage::tables();
  ASSERT_EQ(tables.size(), 9u);
  const auto& keys = AppLanguage::keys();
  // The count and the keys checked by position pin the order of the list as well as its size, so
  // adding or moving a key means updating these numbers.
  ASSERT_EQ(keys.size(), 69u);
  EXPECT_EQ(keys.front(), "menu.local");
  EXPECT_EQ(keys[60], "devices.wake");
  EXPECT_EQ(keys[67], "time.dayAgo");
  EXPECT_EQ(keys.back(), "footer.remoteUnlockFailed");
  const auto& en = tables.at("en");
  for (const auto& code : AppLanguage::codes()) {
    // This stops the test on a missing table, because at() below would throw for it.
    ASSERT_TRUE(tables.count(code)) << code;
    const auto& table = tables.at(code);
    // English holds the 69 shared keys and the 8 English-only ones checked further down, 77 in
    // all. A larger table has keys outside the list; a missing key is caught by the loop below.
    EXPECT_EQ(table.size(), code == "en" ? 77u : 69u) << code << " has keys English does not";
    for (const auto& key : keys) {
      auto it = table.find(key);
      // The iterator is dereferenced next, so a missing key has to end the test here.
      ASSERT_NE(it, table.end()) << code << " lacks " << key;
      const std::string& text = it->second;
      const std::string& english = en.at(key);
      EXPECT_FALSE(text.empty()) << code << " " << key;
      EXPECT_EQ(text.find('\n'), std::string::npos) << code << " " << key;
      // Compared as multisets, so a translation may reorder placeholders to suit its grammar:
      // {version} and {pct} may swap places, but neither may be dropped, doubled or renamed.
      auto mine = AppLanguage::placeholders(text), theirs = AppLanguage::placeholders(english);
      EXPECT_EQ(std::multiset<std::string>(mine.begin(), mine.end()),
                std::multiset<std::string>(theirs.begin(), theirs.end()))
          << code << " " << key << ": " << text;
      for (const char* name : {"Marrowkite", "Tailscale", "EasyTier", "NetBird", "WireGuard", "Wi-Fi", "QR", "X11",
                               "XTEST", "Wayland", "systemd"}) {
        // A name is required only where the English text has it.
        if (english.find(name) != std::string::npos) {
          EXPECT_NE(text.find(name), std::string::npos) << code << " " << key << " drops " << name;
        }
      }
    }
  }
  for (const auto& extra : AppLanguage::englishOnlyKeys()) {
    EXPECT_TRUE(en.count(extra));
    for (const auto& code : AppLanguage::codes()) {
      // English is skipped because it is the one table that must hold these keys. For other
      // languages the lookup falls back to the English text, as the German lookup of
      // alert.openFailed shows below.
      if (code == "en") continue;
      EXPECT_FALSE(tables.at(code).count(extra)) << code << " " << extra;
    }
  }
  EXPECT_EQ(AppLanguage::englishOnlyKeys().size(), 8u);
}

// The host runs on Linux: no text in any language names another system's machines, settings, file manager or
// keys. Other products' names (Tailscale, WireGuard...) are no platform words and stay.
TEST(StringTables, NoLanguageSpeaksOfAnotherPlatform) {
  // Each pattern is paired with the name printed on failure. Since the search covers all tables, a
  // term has to be listed in its translated forms too. std::regex works on single bytes here, so
  // non-ASCII text belongs in alternatives and not in a character class, which would match its
  // UTF-8 bytes one by one.
  const std::vector<std::pair<const char*, std::regex>> words = {
      {"Mac", std::regex("Mac(?![a-rt-z])")},  // "Mac", "Macs", "Mac’s"; not "Machen"
      {"macOS", std::regex("macOS", std::regex::icase)},
      {"Finder", std::regex("Finder")},
      {"System Settings", std::regex("System Settings|Systemeinstellungen|Ajustes del Sistema|Réglages Système|"
                                     "システム設定|시스템 설정|Ajustes do Sistema|系统设置|系統設定")},
      {"the Lock Screen", std::regex("Lock Screen|Sperrbildschirm|pantalla de bloqueo|écran de verrouillage|"
                                     "ロック画面|잠금 화면|tela de bloqueio|锁定屏幕|鎖定畫面")},
      {"the Command key", std::regex("⌘|Cmd\\b|Command-")},
      {"arm64", std::regex("arm64")},
  };
  for (const auto& [code, table] : AppLanguage::tables())
    for (const auto& [key, text] : table)
      for (const auto& [name, pattern] : words)
        EXPECT_FALSE(std::regex_search(text, pattern)) << code << " " << key << " names " << name << ": " << text;
}

TEST(StringTables, EnglishTextsAndSamples) {
  // Exact samples from eight of the nine tables. Typographic characters such as ’ and … are part
  // of the comparison, so an ASCII lookalike fails.
  const auto& t = AppLanguage::tables();
  EXPECT_EQ(t.at("en").at("menu.connected"), "Marrowkite · {count} connected");
  EXPECT_EQ(t.at("en").at("update.upToDateTitle"), "You’re up to date");
  EXPECT_EQ(t.at("zh-Hans").at("menu.connected"), "Marrowkite · {count} 个已连接");
  EXPECT_EQ(t.at("de").at("menu.noPeers"), "Keine weiteren Marrowkite-Geräte online");
  EXPECT_EQ(t.at("ja").at("menu.updateAvailable"), "アップデートあり (v{version})…");
  EXPECT_EQ(t.at("zh-Hant").at("direct.portHint"), "1024-65535（不含 7443 與 17581）");
  EXPECT_EQ(t.at("ko").at("update.downloading"), "v{version} 다운로드 중… {pct}%");
  EXPECT_EQ(t.at("es").at("devices.wakeSentVia"), "Paquete de activación enviado mediante {host}");
  EXPECT_EQ(t.at("pt").at("time.minAgo"), "há {n} min");
}

TEST(AppLanguageResolve, TagsAndLists) {
  // The first tag that has a table wins: it-IT has none, so de-DE gives "de". With no match, or an
  // empty list, the answer is "en". Letter case, underscores and surrounding spaces do not matter.
  // Plain "zh" means simplified Chinese, while the regions TW, HK and MO mean traditional, even
  // against an explicit script as in zh-Hans-HK.
  struct Case {
    std::vector<std::string> tags;
    const char* code;
  } cases[] = {
      {{"fr-CA"}, "fr"},        {{"pt_BR"}, "pt"},         {{"EN-us"}, "en"},       {{"it-IT", "de-DE"}, "de"},
      {{"it"}, "en"},           {{}, "en"},                {{"   ", "ja"}, "ja"},   {{"zh"}, "zh-Hans"},
      {{"zh-Hans-CN"}, "zh-Hans"}, {{"zh-Hant"}, "zh-Hant"}, {{"zh-TW"}, "zh-Hant"}, {{"zh_HK"}, "zh-Hant"},
      {{"zh-MO"}, "zh-Hant"},   {{"zh-Hans-HK"}, "zh-Hant"}, {{" ko "}, "ko"},     {{"es_ES"}, "es"},
  };
  for (const auto& c : cases) EXPECT_EQ(AppLanguage::resolvePreferred(c.tags), c.code) << ::testing::PrintToString(c.tags);
  // A blank tag gives no answer instead of English, which lets the list form move on to the next
  // tag, as in the row with "ja" above.
  EXPECT_EQ(AppLanguage::resolve("  "), std::nullopt);
}

TEST(AppLanguageResolve, EnvironmentOrder) {
  // The variables rank LANGUAGE, LC_ALL, LC_MESSAGES, LANG. LANGUAGE may be a list separated by
  // colons: "it:pt_BR" passes over Italian and gives "pt". A variable that is set but empty is
  // passed over, so ko_KR decides in its row. The parts after "." and "@" do not count, and "C"
  // gives English.
  struct Case {
    const char *language, *lcAll, *lcMessages, *lang, *code;
  } cases[] = {
      {nullptr, nullptr, nullptr, "de_DE.UTF-8", "de"},
      {nullptr, nullptr, "fr_FR.UTF-8", "de_DE.UTF-8", "fr"},
      {nullptr, "ja_JP.UTF-8", "fr_FR.UTF-8", "de_DE.UTF-8", "ja"},
      {"it:pt_BR", "ja_JP.UTF-8", nullptr, nullptr, "pt"},
      {"zh_TW:en", nullptr, nullptr, "C.UTF-8", "zh-Hant"},
      {nullptr, nullptr, nullptr, "C", "en"},
      {nullptr, "", nullptr, "ko_KR", "ko"},
      {nullptr, nullptr, nullptr, "es_ES@euro", "es"},
  };
  for (const auto& c : cases) {
    // All four variables are given for each row, the null ones included, so the locale of the
    // machine running the tests does not decide the result.
    test::ScopedEnv a("LANGUAGE", c.language), b("LC_ALL", c.lcAll), m("LC_MESSAGES", c.lcMessages), l("LANG", c.lang);
    EXPECT_EQ(AppLanguage::shared().code(), c.code) << (c.language ? c.language : "") << " " << (c.lang ? c.lang : "");
  }
}

// Pins the language to English for the tests below. A test can switch it by overriding LANG alone
// in an inner scope, because the three variables that outrank it are null.
struct LanguageTest : ::testing::Test {
  test::ScopedEnv language{"LANGUAGE", nullptr}, all{"LC_ALL", nullptr}, messages{"LC_MESSAGES", nullptr},
      lang{"LANG", "en_US.UTF-8"};
};

TEST_F(LanguageTest, LookupFallsBackAndFillsPlaceholdersOnce) {
  auto& l = AppLanguage::shared();
  // A placeholder without a parameter stays as written, and a parameter without a placeholder is
  // ignored. An unknown key serves as its own text and still has its placeholders filled.
  EXPECT_EQ(l.text("menu.connected", {{"count", "3"}}), "Marrowkite · 3 connected");
  EXPECT_EQ(l.text("menu.connected"), "Marrowkite · {count} connected");
  EXPECT_EQ(l.text("menu.nothing {name}", {{"name", "x"}}), "menu.nothing x");
  EXPECT_EQ(l.text("menu.connected", {{"other", "1"}}), "Marrowkite · {count} connected");
  // Inserted text is never scanned again, whatever order the parameters come in.
  EXPECT_EQ(l.text("update.downloading", {{"version", "{pct}"}, {"pct", "50"}}), "Downloading v{pct}… 50%");
  // Both {a} become {b} and stay that way although b has a value. The last "{b" has no closing
  // brace, so it is copied as it stands.
  EXPECT_EQ(AppLanguage::fillPlaceholders("{a}{a} {b", {{"a", "{b}"}, {"b", "x"}}), "{b}{b} {b");
  {
    // The same object now answers in German, so the language is not fixed at first use. The first
    // text comes out in English with its placeholder filled; the second has a German form.
    test::ScopedEnv de("LANG", "de_DE.UTF-8");
    EXPECT_EQ(l.text("alert.openFailed", {{"name", "Studio"}}), "Could not open Studio");
    EXPECT_EQ(l.text("time.minAgo", {{"n", "5"}}), "vor 5 Min.");
  }
}

TEST_F(LanguageTest, RelativeTime) {
  auto& l = AppLanguage::shared();
  const auto now = std::chrono::system_clock::time_point(1'000'000'000s);
  // The unit changes at exactly 60, 3600 and 86400 seconds, and the count is rounded down: 200000
  // / 86400 is about 2.3, which gives "2d ago". A time in the future reads "just now".
  struct Case {
    std::chrono::seconds ago;
    const char* text;
  } cases[] = {{59s, "just now"}, {60s, "1m ago"},    {3599s, "59m ago"}, {3600s, "1h ago"},
               {86399s, "23h ago"}, {86400s, "1d ago"}, {200000s, "2d ago"}, {-10s, "just now"}};
  for (const auto& c : cases) EXPECT_EQ(l.relativeTime(now - c.ago, now), c.text) << c.ago.count();
  EXPECT_EQ(l.relativeTime(now - 1500ms, now), "just now");
}

}  // namespace
