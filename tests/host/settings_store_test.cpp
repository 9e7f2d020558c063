/*
 * Runs the settings functions of mk on real files in temporary folders and judges them by what is
 * left on disk: bytes, permission bits and the names in the folder. The raw helpers read and write
 * files without going through those functions, so an expectation does not lean on the code under
 * test. setKey is the exception: it goes through mk::modifySettings, the locked read-change-write
 * cycle. Two tests fork, and their children report by exit code alone, which waitExit turns into a
 * number for the parent to check.
 */
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sys/settings_store.h"
#include "test_support.h"

namespace fs = std::filesystem;
using nlohmann::json;
using mk::test::ScopedEnv;
using mk::test::TempDir;

namespace {

// A file that cannot be opened also gives an empty string, so a comparison with "" does not prove
// that the file exists.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes in place, with no lock and no temporary, so a test can plant bytes the settings writer
// would not produce itself.
void spit(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// lstat looks at a link itself, not its target. The mask keeps the setuid, setgid and sticky bits,
// so a comparison with 0600 also fails when one of those is set.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Directory order is unspecified; the set makes it comparable. Dot files are included, so a
// leftover temporary shows up.
std::set<std::string> namesIn(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// An exit code comes back as it is and a signal as 128 plus its number: a child killed by signal 9
// gives 137. A failed wait gives -1.
int waitExit(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void setKey(const fs::path& file, const std::string& key, const json& value) {
  mk::modifySettings(file, [&](json& s) { s[key] = value; });
}

}  // namespace

TEST(SettingsLocation, FromEnvironment) {
  TempDir dir;
  const fs::path cwd = fs::current_path();
  struct Case {
    const char* override;  // nullptr: unset
    const char* xdg;
    fs::path expected;
  };
  // A non-empty override wins, and a relative one is resolved against the current directory. An
  // empty override counts as unset, and a relative XDG_CONFIG_HOME is ignored in favour of HOME.
  const std::vector<Case> cases = {
      {"/elsewhere/s.json", "/xdg", "/elsewhere/s.json"},
      {"", "/xdg", "/xdg/Marrowkite/settings.json"},
      {nullptr, "/xdg", "/xdg/Marrowkite/settings.json"},
      {nullptr, nullptr, dir.path() / ".config/Marrowkite/settings.json"},
      {nullptr, "relative-xdg", dir.path() / ".config/Marrowkite/settings.json"},
      {"rel/s.json", "/xdg", cwd / "rel/s.json"},
  };
  ScopedEnv home("HOME", dir.path().c_str());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.override ? c.override : "(unset)");
    ScopedEnv o("MARROWKITE_SETTINGS_PATH", c.override);
    ScopedEnv x("XDG_CONFIG_HOME", c.xdg);
    EXPECT_EQ(mk::settingsFileURL(), c.expected);
  }
}

TEST(SettingsStore, FirstWriteCreatesPrivateFolderAndFileWithNothingLeftOver) {
  TempDir dir;
  const fs::path file = dir / "config/Marrowkite/settings.json";
  // Neither folder level exists yet, so this one call has to create both of them as well as the
  // file.
  mk::modifySettings(file, [](json& s) { mk::setDirectConfig(s, {true, 8123, "abc"}); });
  EXPECT_EQ(modeOf(dir / "config"), 0700u);
  EXPECT_EQ(modeOf(dir / "config/Marrowkite"), 0700u);
  EXPECT_EQ(modeOf(file), 0600u);
  // The lock file stays after the write; the exact set would expose any temporary beside it.
  EXPECT_EQ(namesIn(dir / "config/Marrowkite"), (std::set<std::string>{"settings.json", "settings.json.lock"}));
  EXPECT_EQ(json::parse(slurp(file)),
            json::parse(R"({"directNetwork": {"enabled": true, "port": 8123, "token": "abc"}})"));
}

TEST(SettingsStore, OutputIsIndentedWithSortedKeysAtEveryLevel) {
  TempDir dir;
  const fs::path file = dir / "settings.json";
  // Keys are given out of order at both object levels, while the array has to keep its order: true
  // first, then the object.
  mk::writeSettingsLocked(json::parse(R"({"zeta": {"b": 1, "a": [true, {"y": 2, "x": null}]}, "alpha": "x"})"),
                          file);
  EXPECT_EQ(slurp(file),
            "{\n"
            "  \"alpha\": \"x\",\n"
            "  \"zeta\": {\n"
            "    \"a\": [\n"
            "      true,\n"
            "      {\n"
            "        \"x\": null,\n"
            "        \"y\": 2\n"
            "      }\n"
            "    ],\n"
            "    \"b\": 1\n"
            "  }\n"
            "}\n");
}

TEST(SettingsStore, WriterKeepsEveryOtherKeyExactly) {
  TempDir dir;
  const fs::path file = dir / "settings.json";
  const json before = json::parse(R"({
    "directNetwork": {"enabled": false, "port": 7444, "token": ""},
    "wolPeers": {"peer-a": {"mac": "aa:bb:cc:dd:ee:ff", "seen": 1.5e9, "interfaces": [{"name": "en0"}]}},
    "virtualDisplay": {"width": 1920, "height": 1080},
    "originalModes": {}, "appliedModes": {"1": {"modeID": 7}},
    "skippedUpdateVersion": "1.2.3",
    "somethingNewer": [1, "two", {"three": 3}]
  })");
  spit(file, before.dump());
  mk::modifySettings(file, [](json& s) { mk::setDirectConfig(s, {true, 9000, "0123456789abcdef0123456789abcdef"}); });
  json after = json::parse(slurp(file));
  // Only directNetwork is replaced in the copy, so any other key that is dropped or altered breaks
  // the equality.
  json expected = before;
  expected["directNetwork"] = {{"enabled", true}, {"port", 9000}, {"token", "0123456789abcdef0123456789abcdef"}};
  EXPECT_EQ(after, expected);
  EXPECT_FALSE(fs::exists(dir / "settings.json.corrupt"));
}

TEST(SettingsStore, MalformedContentIsReadAsEmptyAndKeptAsCorruptCopy) {
  // Two kinds of bad content: bytes that do not parse, such as the cut-off object or the empty
  // file, and valid JSON whose top level is not an object, such as 42 or null.
  const std::vector<std::string> contents = {"[1,2]", "{\"a\": ", "", "\"text\"", "null", "42", "\xff\xfe"};
  for (const auto& old : contents) {
    SCOPED_TRACE(old);
    TempDir dir;
    const fs::path file = dir / "settings.json";
    spit(file, old);
    EXPECT_EQ(mk::readSettings(file), json::object());
    setKey(file, "wolPeers", json::object({{"k", 1}}));
    EXPECT_EQ(json::parse(slurp(file)), json::parse(R"({"wolPeers": {"k": 1}})"));
    EXPECT_EQ(slurp(dir / "settings.json.corrupt"), old);
    // For the empty content this is also the proof that the copy exists, since slurp gives "" for
    // a missing file too.
    EXPECT_EQ(modeOf(dir / "settings.json.corrupt"), 0600u);
  }
}

TEST(SettingsStore, ReadErrorOtherThanMissingAbortsChangeAndWritesNothing) {
  // A folder where the file should be: opening works, reading fails.
  TempDir dir;
  const fs::path file = dir / "settings.json";
  fs::create_directory(file);
  bool called = false;
  EXPECT_THROW(mk::modifySettings(file, [&](json&) { called = true; }), std::system_error);
  // The error has to come before the callback runs; otherwise a caller would edit an empty object
  // in place of the real settings.
  EXPECT_FALSE(called);
  EXPECT_TRUE(fs::is_directory(file));
  EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"settings.json", "settings.json.lock"}));
  EXPECT_EQ(mk::readSettings(file), json::object());  // readers see it as empty
}

TEST(SettingsStore, UnreadableFileMakesTheWriteFailAndStayUnchanged) {
  TempDir dir;
  const fs::path folder = dir / "Marrowkite";
  const fs::path file = folder / "settings.json";
  const std::string original = R"({"directNetwork": {"enabled": true, "port": 8000, "token": "keep"}})";
  fs::create_directory(folder);
  spit(file, original);
  ASSERT_EQ(chmod(file.c_str(), 0), 0);

  // The change must run as a user to whom mode 000 means something; root reads anything, so a root test
  // drops to "nobody" in a child process first.
  const bool root = geteuid() == 0;
  const uid_t nobody = 65534;
  if (root) {
    // "nobody" needs search permission on the outer folder and ownership of the inner one.
    // Otherwise creating the lock file could fail with EACCES and the test would pass without
    // reaching the unreadable file.
    ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
    ASSERT_EQ(chown(folder.c_str(), nobody, nobody), 0);
    ASSERT_EQ(chown(file.c_str(), nobody, nobody), 0);
  }
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child must leave through _exit on every path: returning would carry on with the test run
  // in a second process.
  if (pid == 0) {
    // Groups go first and the user last, because once root is given up the other two calls are no
    // longer permitted.
    if (root && (setgroups(0, nullptr) != 0 || setresgid(nobody, nobody, nobody) != 0 ||
                 setresuid(nobody, nobody, nobody) != 0))
      _exit(77);
    try {
      mk::modifySettings(file, [](json& s) { s["directNetwork"] = "replaced"; });
      _exit(1);
    } catch (const std::system_error& e) {
      _exit(e.code().value() == EACCES ? 0 : 2);
    } catch (...) {
      _exit(3);
    }
  }
  int rc = waitExit(pid);
  if (rc == 77) GTEST_SKIP() << "cannot drop privileges here";
  EXPECT_EQ(rc, 0) << "1: the write went through, 2: another error, 3: not a system error";
  ASSERT_EQ(chmod(file.c_str(), 0600), 0);
  EXPECT_EQ(slurp(file), original);
  // No corrupt copy either: a file that cannot be read is not treated as malformed.
  EXPECT_EQ(namesIn(folder), (std::set<std::string>{"settings.json", "settings.json.lock"}));
}

TEST(SettingsStore, TwoProcessesDoingReadModifyWritesLoseNoKey) {
  TempDir dir;
  const fs::path file = dir / "settings.json";
  const int rounds = 200;
  std::vector<pid_t> children;
  for (int child = 0; child < 2; ++child) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      try {
        for (int i = 0; i < rounds; ++i)
          mk::modifySettings(file, [&](json& s) {
            s["child" + std::to_string(child) + "-" + std::to_string(i)] = i;
            // A shared counter reveals lost updates: if both children read 5 and both write 6, the
            // total ends below 400.
            s["count"] = s.value("count", 0) + 1;
          });
        _exit(0);
      } catch (...) {
        _exit(1);
      }
    }
    // Reached by the parent only. Waiting starts after both forks, so the two children can
    // overlap.
    children.push_back(pid);
  }
  for (pid_t pid : children) EXPECT_EQ(waitExit(pid), 0);
  json result = mk::readSettings(file);
  EXPECT_EQ(result.value("count", 0), 2 * rounds);
  for (int child = 0; child < 2; ++child)
    for (int i = 0; i < rounds; ++i)
      EXPECT_TRUE(result.contains("child" + std::to_string(child) + "-" + std::to_string(i))) << child << "-" << i;
  EXPECT_FALSE(fs::exists(dir / "settings.json.corrupt"));  // no reader ever saw a half-written file
}

TEST(SettingsStore, FailedChangeOrWriteReleasesTheLockAndWritesNothing) {
  TempDir dir;
  const fs::path file = dir / "settings.json";
  setKey(file, "a", 1);
  const std::string before = slurp(file);
  EXPECT_THROW(mk::modifySettings(file, [](json&) { throw std::runtime_error("owner failed"); }), std::runtime_error);
  // The lone lead byte of a two-byte UTF-8 sequence is accepted as a string value and throws only
  // when the document is serialised, after the callback has succeeded.
  EXPECT_THROW(setKey(file, "bad", "\xc3"), json::exception);  // not serialisable
  EXPECT_EQ(slurp(file), before);
  spit(dir / "blocker", "x");
  // A regular file stands where the parent folder should be, which fails even for root.
  EXPECT_THROW(mk::writeSettingsLocked(json::object(), dir / "blocker/settings.json"), std::system_error);
  // The lock was released every time: the next change goes through.
  setKey(file, "b", 2);
  EXPECT_EQ(json::parse(slurp(file)), json::parse(R"({"a": 1, "b": 2})"));
  EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"blocker", "settings.json", "settings.json.lock"}));
}

TEST(SettingsStore, SkippedUpdateVersionOnlyAsText) {
  TempDir dir;
  const fs::path file = dir / "settings.json";
  EXPECT_EQ(mk::readSkippedUpdateVersion(file), std::nullopt);  // no file
  struct Case {
    std::string content;
    std::optional<std::string> version;
  };
  // A number is not turned into text, and a top level that is not an object simply has no version.
  const std::vector<Case> cases = {
      {R"({"skippedUpdateVersion": "2.0.1"})", "2.0.1"},
      {R"({"skippedUpdateVersion": 2})", std::nullopt},
      {R"({"skippedUpdateVersion": null})", std::nullopt},
      {R"({"other": "2.0.1"})", std::nullopt},
      {R"(["2.0.1"])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    spit(file, c.content);
    EXPECT_EQ(mk::readSkippedUpdateVersion(file), c.version);
  }
}

TEST(SettingsStore, StaleTemporariesOfKilledWritesAreRemovedAndNothingElse) {
  TempDir dir;
  const fs::path file = dir / "settings.json";
  // A folder without any temporary is left exactly as it is: no lock file appears.
  EXPECT_EQ(mk::removeStaleSettingsTemporaries(file), 0u);
  EXPECT_TRUE(fs::is_empty(dir.path()));

  spit(file, "{}\n");
  spit(dir / "outside", "target");
  // The removed names are a dot, the settings name, optionally ".corrupt", and a suffix of six
  // letters or digits. The near misses break one part each: "lock" has four characters, "toolong"
  // seven, "ab-d_f" has punctuation.
  struct Entry {
    const char* name;
    bool removed;
  } entries[] = {
      {".settings.json.aB3xY9", true},          // a write killed midway
      {".settings.json.corrupt.Qw12Er", true},  // the same for the corrupt copy
      {".settings.json.Zz9Zz9", false},         // a write still going on (locked below)
      {".settings.json.lock", false},
      {".settings.json.toolong", false},
      {".settings.json.ab-d_f", false},
      {".other.json.aB3xY9", false},
      {"settings.json.aB3xY9", false},
  };
  for (const auto& e : entries) spit(dir / e.name, R"({"directNetwork": {"token": "secret"}})");
  // The link and the folder below have suffixes of the right form, so only their file type can
  // spare them.
  fs::create_symlink(dir / "outside", dir / ".settings.json.Ln0000");
  fs::create_directory(dir / ".settings.json.Dir000");
  int writer = open((dir / ".settings.json.Zz9Zz9").c_str(), O_RDWR);
  ASSERT_GE(writer, 0);
  // flock belongs to the open file description, so it also holds against another open of the same
  // file within this process.
  ASSERT_EQ(flock(writer, LOCK_EX), 0);

  // The two are aB3xY9 and corrupt.Qw12Er; Zz9Zz9 has a matching name too but is locked.
  EXPECT_EQ(mk::removeStaleSettingsTemporaries(file), 2u);
  for (const auto& e : entries) EXPECT_EQ(fs::exists(dir / e.name), !e.removed) << e.name;
  EXPECT_TRUE(fs::is_symlink(dir / ".settings.json.Ln0000")) << "a link is not followed nor removed";
  EXPECT_EQ(slurp(dir / "outside"), "target");
  EXPECT_TRUE(fs::is_directory(dir / ".settings.json.Dir000"));
  EXPECT_EQ(slurp(file), "{}\n");
  // Closing the only descriptor drops the lock, which makes Zz9Zz9 stale for the next sweep.
  close(writer);

  // Once its writer is gone, the last one goes too; a write afterwards leaves nothing behind either.
  EXPECT_EQ(mk::removeStaleSettingsTemporaries(file), 1u);
  mk::modifySettings(file, [](json& s) { s["k"] = 1; });
  EXPECT_EQ(mk::removeStaleSettingsTemporaries(file), 0u);
}
