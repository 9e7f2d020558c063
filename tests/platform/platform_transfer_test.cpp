// The transfer service on an in-memory clipboard and real folders: which notice each clipboard content gives,
// the watch in virtual time, download tokens, writes and staged files, and the upload-destination rules
// (names, permitted folders, reservations, links in the way, unique file names).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/platform_transfer.h"
#include "sys/errors.h"
#include "test_support.h"

namespace {

using mk::MemoryPasteboard;
using mk::PasteboardItem;
using mk::PlatformError;
using mk::PlatformTransfer;
using nlohmann::json;
namespace fs = std::filesystem;
namespace pt = mk::pasteboard_type;
using namespace std::chrono_literals;

// Creates the missing parent folders first, so a test can name a nested path in one call. The
// stream is a temporary, so the file is flushed and closed by the end of the statement and can be
// read straight after; an existing file is truncated.
void writeFile(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Turns the outcome of a call into a number: 0 when it returns normally, otherwise the status the
// PlatformError carries. Other exception types pass through and fail the test. The message is
// written only when an error was caught, so a string reused from an earlier call keeps its old
// text.
int statusOf(const std::function<void()>& fn, std::string* message = nullptr) {
  try {
    fn();
  } catch (const PlatformError& e) {
    if (message) *message = e.what();
    return e.status();
  }
  return 0;
}

class TransferTest : public testing::Test {
 protected:
  void SetUp() override {
    PlatformTransfer::Options o;
    // The service asks for the clipboard through a callable that hands out the fixture's own
    // board, so a test can inspect board->items() directly after the service wrote to it.
    o.pasteboard = [this] { return board; };
    o.clock = &clock;
    // Both executors belong to ctx, so coroutines and timers make progress only while a test runs
    // ctx, on the test's own thread.
    o.executor = mk::Executor(ctx.get_executor());
    o.requestExecutor = mk::Executor(ctx.get_executor());
    o.temporaryDirectory = [this] { return tmp.path(); };
    // A counter replaces random tokens: the first one drawn in a test is TOKEN-1. It serves the
    // download tokens as well as the prefix uniqueFileURL falls back to, and it starts at 0 in
    // each test because the fixture is built anew.
    o.makeToken = [this] { return "TOKEN-" + std::to_string(++tokens); };
    transfer = PlatformTransfer::create(o);
    transfer->setOnClipboardEvent([this](const std::string& text) { notices.push_back(json::parse(text)); });
    // Only the path is worked out here; the folder is not created. One test relies on it being
    // absent at first.
    staging = tmp / PlatformTransfer::kClipboardFolderName;
  }

  // Another program puts this on the clipboard; the next poll reports it.
  std::vector<json> copyAndPoll(std::vector<PasteboardItem> items) {
    // Dropping the earlier notices first makes the returned list hold just what this one change of
    // the clipboard caused.
    notices.clear();
    board->write(std::move(items));
    poll();
    return notices;
  }

  // One look, run to its end on ctx while the watch's own timer may be waiting there too.
  void poll() {
    bool done = false;
    asio::co_spawn(ctx, transfer->pollClipboard(), [&](std::exception_ptr) { done = true; });
    // An io_context that ran out of work is stopped, and run_one would then return at once without
    // running anything; restart clears that state. Stepping with run_one until the flag is set,
    // instead of calling run, avoids waiting for a watch timer that may still be pending.
    ctx.restart();
    while (!done) ctx.run_one();
  }
  std::optional<std::string> clipboardText() {
    // The outer optional says whether the coroutine has finished, the inner one is its answer.
    // Both are needed because "no text" is a valid answer and must not be mistaken for "not
    // finished yet".
    std::optional<std::optional<std::string>> text;
    asio::co_spawn(ctx, transfer->clipboardText(),
                   [&](std::exception_ptr, std::optional<std::string> t) { text = std::move(t); });
    ctx.restart();
    while (!text) ctx.run_one();
    return *text;
  }

  // Declared before transfer and so destroyed after it: the clock pointer and the executors given
  // out in SetUp stay valid while the fixture holds the service.
  asio::io_context ctx;
  mk::VirtualClock clock;
  mk::test::TempDir tmp;
  fs::path staging;
  std::shared_ptr<MemoryPasteboard> board = std::make_shared<MemoryPasteboard>();
  std::shared_ptr<PlatformTransfer> transfer;
  std::vector<json> notices;
  int tokens = 0;
};

PasteboardItem text(std::string s) { return {std::string(pt::kPlainText), std::move(s)}; }
PasteboardItem html(std::string s) { return {std::string(pt::kHTML), std::move(s)}; }

TEST_F(TransferTest, EachClipboardContentGivesItsNotice) {
  const json inlineText = {{"type", "clipboard-text"}, {"text", "hello"}};
  const json fetch = {{"type", "clipboard-text"}, {"fetch", true}};
  const json rich = {{"type", "clipboard-rich"}};
  struct Case {
    const char* what;
    std::vector<PasteboardItem> items;
    // Empty when the content must give no notice at all.
    std::optional<json> notice;
  };
  // The cases sit on both sides of two limits: 65,536 bytes is the largest text sent inline, and
  // 2,097,152 bytes (2 MiB) the largest that is announced for fetching. The last case is below the
  // first limit with 50,000 bytes, but at six bytes for each escaped character it takes 300,000 in
  // JSON.
  const std::vector<Case> cases = {
      {"plain text", {text("hello")}, inlineText},
      {"65,536 bytes inline", {text(std::string(65536, 'a'))},
       json{{"type", "clipboard-text"}, {"text", std::string(65536, 'a')}}},
      {"65,537 bytes fetched", {text(std::string(65537, 'a'))}, fetch},
      {"2 MiB still fetched", {text(std::string(2097152, 'a'))}, fetch},
      {"one byte more: nothing", {text(std::string(2097153, 'a'))}, std::nullopt},
      {"bytes, not characters", {text([] {
         std::string s;
         // The euro sign takes three bytes in UTF-8, so 30,000 of them make 90,000 bytes. That is
         // over 65,536 although the number of characters is not, which shows that bytes are
         // counted.
         for (int i = 0; i < 30000; ++i) s += "\xE2\x82\xAC";
         return s;
       }())},
       fetch},
      {"text with an image is rich", {text("caption"), {std::string(pt::kPNG), "\x89PNG"}}, rich},
      {"any image type is rich", {text("x"), {"image/x-bmp", "BM"}}, rich},
      {"a PDF is rich", {{"application/pdf", "%PDF"}}, rich},
      {"upper-case IMG in HTML is rich", {html("<p><IMG src=a.png></p>"), text("a")}, rich},
      {"a data:image URL in HTML is rich", {html("<a href='data:image/png;base64,xx'>x</a>"), text("x")}, rich},
      {"HTML with text and links is text", {html("<a href='https://e.org'>hello</a>"), text("hello")}, inlineText},
      {"empty text beside other types is rich", {text(""), {"application/x-thing", "x"}}, rich},
      {"other content without text is rich", {{"application/x-thing", "x"}}, rich},
      {"an empty clipboard: nothing", {}, std::nullopt},
      // Control characters grow sixfold in JSON: such a notice would not fit a data-channel message.
      {"inline text too large for one message is fetched", {text(std::string(50000, '\x01'))}, fetch},
  };
  for (const auto& c : cases) {
    auto got = copyAndPoll(c.items);
    if (!c.notice) {
      EXPECT_TRUE(got.empty()) << c.what << ": " << (got.empty() ? "" : got[0].dump());
    } else {
      // Has to be an ASSERT: with an empty list the next line would index past the end.
      ASSERT_EQ(got.size(), 1u) << c.what;
      EXPECT_EQ(got[0], *c.notice) << c.what;
    }
  }
}

TEST_F(TransferTest, TheWatchReportsOnlyChangesAfterItStartedAndNeverOwnWrites) {
  // Written before the watch starts, so its change count is the one the watch begins from and it
  // must not be reported.
  board->write({text("copied before any viewer")});
  transfer->setClipboardWatching(true);
  // The stop condition is never true, so a tick is meant to use up its 600 ms of virtual time. The
  // expectations below need at least one look at the clipboard within that span.
  auto tick = [&] { mk::test::runVirtual(ctx, clock, [] { return false; }, 600ms); };
  tick();
  tick();
  EXPECT_TRUE(notices.empty());

  board->write({text("first")});
  tick();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["text"], "first");
  tick();
  tick();
  EXPECT_EQ(notices.size(), 1u) << "an unchanged count is no news";

  // Writing raises the board's change count like any other copy. The service therefore has to
  // remember the count of its own write, or the browser would get back the text it has just sent.
  transfer->setClipboard(std::string("from the browser"), std::nullopt);
  tick();
  EXPECT_EQ(notices.size(), 1u) << "our own write is not echoed";
  EXPECT_EQ(clipboardText(), "from the browser");

  // Switched on again while watching: the timer and the seen count stay.
  board->write({text("second")});
  transfer->setClipboardWatching(true);
  tick();
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[1]["text"], "second");

  // Switching off and on again, unlike a repeated switch-on, takes a new starting count. The text
  // copied in between counts as already seen.
  transfer->setClipboardWatching(false);
  EXPECT_FALSE(transfer->isWatching());
  board->write({text("while nobody watches")});
  tick();
  transfer->setClipboardWatching(true);
  tick();
  EXPECT_EQ(notices.size(), 2u) << "changes made while off are never announced";
  transfer->setClipboardWatching(false);
}

TEST_F(TransferTest, CopiedFilesAreOfferedByTokenAndTheNinthEvictsTheFirst) {
  const fs::path file = tmp / "report one.pdf";
  writeFile(file, "PDF!");
  // The list has a comment line and a file that does not exist, so no entry is left to offer. No
  // token is drawn for it either, as the next copy still gets TOKEN-1.
  auto got = copyAndPoll({{std::string(pt::kFileURLs), "# comment\r\nfile:///nowhere/else\r\n"},
                          text("not this")});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["type"], "clipboard-text") << "a missing file offers nothing; the text is sent instead";

  // The path is percent-decoded before the file is looked up, so %20 finds the name with a space.
  // The size of 4 is the length of "PDF!".
  got = copyAndPoll({{std::string(pt::kFileURLs), "file://" + tmp.path().string() + "/report%20one.pdf\r\n"}});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (json{{"type", "clipboard-file"}, {"name", "report one.pdf"}, {"size", 4}, {"token", "TOKEN-1"}}));
  auto entry = transfer->downloadEntry("TOKEN-1");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->url, file);
  EXPECT_FALSE(transfer->downloadEntry("token-1")) << "tokens are case-sensitive";

  writeFile(tmp / "empty", "");
  fs::create_directories(tmp / "folder");
  // An empty file and a folder exist but cannot be offered as a download. With no text beside
  // them, the result is the notice for other content.
  for (const char* name : {"empty", "folder"}) {
    got = copyAndPoll({{std::string(pt::kFileURLs), "file://" + (tmp / name).string() + "\r\n"}});
    ASSERT_EQ(got.size(), 1u) << name;
    EXPECT_EQ(got[0]["type"], "clipboard-rich") << name << ": no offer, the type analysis goes on";
  }

  // The two refused entries above used no token, so these eight copies get TOKEN-2 to TOKEN-9.
  // With TOKEN-1 that makes nine offers while eight are kept, so the oldest goes, although all
  // nine are for the same file.
  for (int i = 0; i < 8; ++i) copyAndPoll({{std::string(pt::kFileURLs), "file://" + file.string()}});
  EXPECT_FALSE(transfer->downloadEntry("TOKEN-1"));
  for (int i = 2; i <= 9; ++i) EXPECT_TRUE(transfer->downloadEntry("TOKEN-" + std::to_string(i))) << i;
}

TEST_F(TransferTest, WritesHonourTheLimitAndTheEmptyTextRules) {
  EXPECT_EQ(statusOf([&] { transfer->setClipboard(std::string(2097152, 'a'), std::nullopt); }), 0);
  std::string message;
  // Read after the accepted write, so the comparison below covers just the two refused ones.
  const int64_t before = board->changeCount();
  EXPECT_EQ(statusOf([&] { transfer->setClipboard(std::string(2097153, 'a'), std::nullopt); }, &message), 413);
  EXPECT_EQ(message, "Clipboard content exceeds 2 MB limit.");
  // The limit holds for text and HTML together: 1,500,000 bytes each would pass alone, but the sum
  // of 3,000,000 is over 2,097,152.
  EXPECT_EQ(statusOf([&] { transfer->setClipboard(std::string(1500000, 'a'), std::string(1500000, 'b')); }), 413);
  EXPECT_EQ(board->changeCount(), before) << "a refused write leaves the clipboard alone";

  // Empty text beside HTML is left out, so only the HTML item is written. When both are empty, one
  // empty plain-text item is written, which replaces the former content instead of leaving it in
  // place.
  transfer->setClipboard(std::string(), std::string("<b>x</b>"));
  ASSERT_EQ(board->items().size(), 1u);
  EXPECT_EQ(board->items()[0].type, pt::kHTML);
  transfer->setClipboard(std::string(), std::string());
  ASSERT_EQ(board->items().size(), 1u);
  EXPECT_EQ(board->items()[0].type, pt::kPlainText);
  EXPECT_EQ(board->items()[0].data, "");

  // Reading has the same limit as writing. Text one byte over it gives no answer at all rather
  // than a shortened one.
  board->write({text(std::string(2097153, 'a'))});
  EXPECT_EQ(clipboardText(), std::nullopt);
}

TEST_F(TransferTest, StagedNamesResolveOnlyThroughRealFoldersOfTheStagingFolder) {
  EXPECT_EQ(statusOf([&] { transfer->resolveClipboardFiles({"a.txt"}); }), 400) << "no staging folder yet";
  writeFile(staging / "t1" / "a.txt", "a");
  writeFile(staging / "t1" / "dir" / "b.txt", "b");
  writeFile(staging / "plain", "p");
  fs::create_directory_symlink(staging / "t1", staging / "link");
  // Five of the seven names drop out: one leads through a link, one uses a file as a folder, one
  // leaves the staging folder with "..", one does not exist and one has an empty component. A bad
  // name is skipped without spoiling the others, and the good ones keep their order.
  auto got = transfer->resolveClipboardFiles(
      {"t1/a.txt", "link/a.txt", "plain/x", "t1/dir", "../t1/a.txt", "t1/missing", "t1//a.txt"});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].fileURL, staging / "t1" / "a.txt");
  EXPECT_TRUE(got[0].isFile);
  EXPECT_EQ(got[1].fileURL, staging / "t1" / "dir");
  EXPECT_FALSE(got[1].isFile);
  std::string message;
  // An error comes only when no name is left after the skipping; above, two good names were enough
  // for success.
  EXPECT_EQ(statusOf([&] { transfer->resolveClipboardFiles({"link/a.txt", "nothing"}); }, &message), 400);
  EXPECT_EQ(message, "No valid clipboard files.");
}

TEST_F(TransferTest, FilesGoOnTheClipboardAsURLsAndOneImageAlsoAsItself) {
  // A \x escape takes in all hex digits that follow it, so the text after one must start with
  // another character. Here the "r" of "rest" ends \xE0.
  const std::string jpeg = "\xFF\xD8\xFF\xE0rest-of-a-jpeg";
  writeFile(staging / "PHOTO.JPG", jpeg);
  writeFile(staging / "other.png", "\x89PNG\r\n\x1a\nrest");
  writeFile(staging / "fake.png", "not an image");
  auto files = transfer->resolveClipboardFiles({"PHOTO.JPG"});
  transfer->writeFilesToPasteboard(files);
  auto items = board->items();
  // The image comes first and the file list second. The type is found although the extension is in
  // capitals, and the data is the file's exact content.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].type, "image/jpeg");
  EXPECT_EQ(items[0].data, jpeg);
  EXPECT_EQ(items[1].type, pt::kFileURLs);
  EXPECT_EQ(items[1].data, "file://" + (staging / "PHOTO.JPG").string() + "\r\n");

  // With two files neither is added as an image, though both are. The single item lists them in
  // the order asked for, each line ended by CR LF, the last one too.
  transfer->writeFilesToPasteboard(transfer->resolveClipboardFiles({"PHOTO.JPG", "other.png"}));
  ASSERT_EQ(board->items().size(), 1u);
  EXPECT_EQ(board->items()[0].data, "file://" + (staging / "PHOTO.JPG").string() + "\r\nfile://" +
                                        (staging / "other.png").string() + "\r\n");
  // The extension alone is not enough: the content does not begin like an image, so only the file
  // list is written.
  transfer->writeFilesToPasteboard(transfer->resolveClipboardFiles({"fake.png"}));
  ASSERT_EQ(board->items().size(), 1u);
  EXPECT_EQ(board->items()[0].type, pt::kFileURLs);

  // Written on the browser's behalf: the next poll has nothing to say.
  notices.clear();
  poll();
  EXPECT_TRUE(notices.empty());
  const int64_t count = board->changeCount();
  // An empty list returns without a write. Otherwise the user's clipboard would be replaced by
  // nothing.
  transfer->writeFilesToPasteboard({});
  EXPECT_EQ(board->changeCount(), count);
}

// Staged files can be large: they go to the user's cache folder on disk, never to $XDG_RUNTIME_DIR, a small
// tmpfs meant for sockets.
TEST(TransferStaging, TheStagingFolderIsInThePrivateCacheFolder) {
  mk::test::TempDir dir;
  fs::create_directories(dir / "run");
  mk::test::ScopedEnv cache("XDG_CACHE_HOME", (dir / "cache").c_str());
  mk::test::ScopedEnv runtime("XDG_RUNTIME_DIR", (dir / "run").c_str());
  // temporaryDirectory stays unset here, unlike in the fixture, so the service has to choose the
  // folder from the environment. Both variables are set before create, so they count whether they
  // are read there or later.
  PlatformTransfer::Options o;
  o.pasteboard = [] { return std::make_shared<MemoryPasteboard>(); };
  auto transfer = PlatformTransfer::create(o);
  EXPECT_EQ(transfer->clipboardDirectory(), dir / "cache" / "Marrowkite" / PlatformTransfer::kClipboardFolderName);
  struct stat st {};
  // lstat does not follow a link, so the mode checked is that of the entry itself. 0700 gives
  // access to the owner alone, and the mask removes the file-type bits before comparing.
  ASSERT_EQ(lstat((dir / "cache" / "Marrowkite").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_empty(dir / "run"));
}

TEST_F(TransferTest, CleaningRemovesOnlyItemsOlderThanADay) {
  writeFile(staging / "old" / "a.txt", "a");
  writeFile(staging / "new.txt", "n");
  writeFile(staging / ".hidden", "h");
  const double now = std::chrono::duration<double>(clock.wallNow().time_since_epoch()).count();
  // Sets the times of the entry itself, without following a link. It must run after the files are
  // written, because creating a file inside a folder renews that folder's modification time.
  auto age = [&](const fs::path& p, double secondsAgo) {
    timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(now - secondsAgo);
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
  };
  // A day is 86,400 seconds, so this folder is one second too old and new.txt below is 400 seconds
  // short of it. Only the folder's own time is set back, not that of a.txt inside, and it is still
  // removed whole. The hidden file is old enough but stays because of its leading dot.
  age(staging / "old", 86401);
  age(staging / "new.txt", 86000);
  age(staging / ".hidden", 90000);
  transfer->cleanClipboardDirectory();
  EXPECT_FALSE(fs::exists(staging / "old"));
  EXPECT_TRUE(fs::exists(staging / "new.txt"));
  EXPECT_TRUE(fs::exists(staging / ".hidden"));
}

// ---- names ----

TEST(TransferNames, TransferIDs) {
  // The longest accepted ID has 48 characters. Letters, digits, "_" and "-" pass, while a dot, a
  // space or an empty ID is refused.
  struct Case {
    std::string id;
    bool valid;
  } cases[] = {{std::string(48, 'a'), true}, {"Ab_9-z", true}, {std::string(49, 'a'), false},
               {"a b", false},              {"a.b", false},  {"", false}};
  for (const auto& c : cases) EXPECT_EQ(PlatformTransfer::isValidTransferID(c.id), c.valid) << c.id;
}

TEST(TransferNames, RelativePaths) {
  using V = std::vector<std::string>;
  struct Case {
    std::string path;
    bool decode;
    // Empty when the path is refused as a whole; a bad component is not dropped or repaired.
    std::optional<V> components;
  } cases[] = {
      {"a/b/c.txt", false, V{"a", "b", "c.txt"}},
      {"a%2Fb", true, V{"a", "b"}},
      {"a%2Fb", false, V{"a%2Fb"}},
      {"a//b", false, std::nullopt},
      {"/a", false, std::nullopt},
      {"a/", false, std::nullopt},
      {"a/../b", false, std::nullopt},
      {"./a", false, std::nullopt},
      {"a\\b", false, std::nullopt},
      {"a:b/c", false, std::nullopt},
      {"a%00b", true, std::nullopt},
      {"a%0Ab", true, std::nullopt},
      {"a%zz", true, std::nullopt},
      {"", false, std::nullopt},
      {std::string(256, 'n'), false, std::nullopt},
      {std::string(255, 'n'), false, V{std::string(255, 'n')}},
  };
  // Decoding comes before splitting: "a%2Fb" becomes "a/b" and gives two components, but stays a
  // single name when decoding is off. The checks for control characters see the decoded text too,
  // so "%00" and "%0A" are refused.
  for (const auto& c : cases) EXPECT_EQ(PlatformTransfer::validRelativePath(c.path, c.decode), c.components) << c.path;
  std::string deep;
  // Builds "d/d/.../d" with 33 components. Cutting the first two characters, one "d/", leaves 32,
  // the deepest path allowed.
  for (int i = 0; i < 33; ++i) deep += (i ? "/" : "") + std::string("d");
  EXPECT_FALSE(PlatformTransfer::validRelativePath(deep, false));
  EXPECT_TRUE(PlatformTransfer::validRelativePath(deep.substr(2), false));
  // Only a component that is exactly ".." counts; "..b" is an ordinary name.
  EXPECT_TRUE(PlatformTransfer::hasParentReference("/a/../b"));
  EXPECT_FALSE(PlatformTransfer::hasParentReference("/a/..b/c"));
}

TEST(TransferNames, SanitisedFileNames) {
  // The number passed below is the time used in the substitute name. Decoding comes before the
  // test for special names, so "%2E%2E" is treated like "..", while text that cannot be decoded,
  // such as "bad%zz", is kept as it is. Of a path only the last component remains.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"   ", "file-1700000000"},
      {".", "file-1700000000"},
      {"..", "file-1700000000"},
      {"%2E%2E", "file-1700000000"},
      {"/", "_"},
      {"a:b.txt", "a_b.txt"},
      {"dir/sub/name.txt", "name.txt"},
      {"name.txt/", "name.txt"},
      {"  spaced.txt \n", "spaced.txt"},
      {"Gr%C3%BC%C3%9Fe.txt", "Grüße.txt"},
      {"bad%zz", "bad%zz"},
      {"tab%09in%7Fside", "tab_in_side"},
  };
  for (const auto& c : cases) EXPECT_EQ(PlatformTransfer::sanitizedFileName(c.in, 1700000000), c.out) << c.in;
}

// ---- folders ----

class FolderTest : public TransferTest {
 protected:
  // openFolder refuses links at any level, so the path is resolved first in case the temporary
  // folder itself is reached through one.
  PlatformTransfer::Folder open(const fs::path& p) { return PlatformTransfer::openFolder(fs::canonical(p)); }
  // Returns the resolved path, the form under which registerProbedFolder reports a folder and the
  // use counts are looked up.
  std::string realDir(const std::string& name) {
    fs::create_directories(tmp / name);
    return fs::canonical(tmp / name).string();
  }
};

TEST_F(FolderTest, UniqueNamesNeverOverwriteAnything) {
  auto folder = open(tmp.path());
  // The number goes before the last extension only, so "archive.tar.gz" becomes "archive.tar
  // (1).gz". A leading dot does not start an extension, so ".bashrc" gets the number at its end.
  struct Case {
    std::string existing, wanted, created;
  } cases[] = {{"report.pdf", "report.pdf", "report (1).pdf"},
               {"archive.tar.gz", "archive.tar.gz", "archive.tar (1).gz"},
               {"README", "README", "README (1)"},
               {".bashrc", ".bashrc", ".bashrc (1)"}};
  for (const auto& c : cases) {
    writeFile(tmp / c.existing, "old");
    auto f = transfer->uniqueFileURL(folder, c.wanted);
    EXPECT_EQ(f.url, tmp / c.created);
    // The service has already created the file and returns it open. Writing through this handle
    // leaves no gap in which something else could take the chosen name.
    EXPECT_TRUE(f.handle);
  }
  // A link in the way is never written through.
  writeFile(tmp / "target.txt", "keep");
  fs::create_symlink(tmp / "target.txt", tmp / "x.txt");
  auto f = transfer->uniqueFileURL(folder, "x.txt");
  EXPECT_EQ(f.url, tmp / "x (1).txt");
  ASSERT_EQ(::write(f.handle.get(), "new", 3), 3);
  std::ifstream in(tmp / "target.txt");
  std::string kept;
  in >> kept;
  EXPECT_EQ(kept, "keep");
  // All 999 variants taken: a UUID prefix.
  for (int n = 1; n <= 999; ++n) writeFile(tmp / ("full (" + std::to_string(n) + ")"), "");
  writeFile(tmp / "full", "");
  // With the plain name and the 999 numbered ones in use, the service draws a token. It is TOKEN-1
  // because the names chosen earlier in this test needed none.
  EXPECT_EQ(transfer->uniqueFileURL(folder, "full").url, tmp / ("TOKEN-1-full"));
}

TEST_F(FolderTest, SubdirectoriesAreCreatedAndLinksInTheWayRefused) {
  auto base = open(tmp.path());
  auto made = PlatformTransfer::createSubdirectory(base, {"a", "b", "c"});
  EXPECT_EQ(made.url, tmp / "a" / "b" / "c");
  EXPECT_TRUE(fs::is_directory(tmp / "a" / "b" / "c"));
  // An empty list means the base folder itself. Folders that already exist are entered as they are
  // and not numbered, as the next line shows.
  EXPECT_EQ(PlatformTransfer::createSubdirectory(base, {}).url, tmp.path());
  EXPECT_EQ(PlatformTransfer::createSubdirectory(base, {"a", "b"}).url, tmp / "a" / "b");

  fs::create_directories(tmp / "elsewhere");
  fs::create_directory_symlink(tmp / "elsewhere", tmp / "a" / "link");
  writeFile(tmp / "a" / "file", "x");
  std::string message;
  // The link is refused even though it leads to a real folder below the same base. The later check
  // on "elsewhere" shows that nothing was created behind the link before the error.
  EXPECT_EQ(statusOf([&] { PlatformTransfer::createSubdirectory(base, {"a", "link", "x"}); }, &message), 400);
  EXPECT_EQ(message, "Invalid destination directory.");
  EXPECT_EQ(statusOf([&] { PlatformTransfer::createSubdirectory(base, {"a", "file", "x"}); }), 400);
  EXPECT_FALSE(fs::exists(tmp / "elsewhere" / "x"));
  // Opening a folder by path refuses a link at any level too.
  EXPECT_THROW(PlatformTransfer::openFolder(fs::canonical(tmp.path()) / "a" / "link"), std::system_error);
}

TEST_F(FolderTest, AFolderUploadKeepsItsReservedTopFolder) {
  auto base = open(tmp.path());
  fs::create_directories(tmp / "Photos");
  // The first argument is the key of the reservation, its parts separated by the character \x1f.
  // "Photos" exists, so key t1 gets "Photos (1)" and gets it again on the next call, which keeps
  // the files of one upload together. Key t2 is another upload and gets "Photos (2)".
  EXPECT_EQ(transfer->reserveDirectory("desktop\x1ft1\x1fPhotos", "Photos", base), "Photos (1)");
  EXPECT_EQ(transfer->reserveDirectory("desktop\x1ft1\x1fPhotos", "Photos", base), "Photos (1)");
  EXPECT_EQ(transfer->reserveDirectory("desktop\x1ft2\x1fPhotos", "Photos", base), "Photos (2)");
  // An hour later the reservation is gone and a new folder is made.
  clock.advance(std::chrono::seconds(3601));
  EXPECT_EQ(transfer->reserveDirectory("desktop\x1ft1\x1fPhotos", "Photos", base), "Photos (3)");
  // A link of that name is never taken for the folder.
  fs::create_directory_symlink(tmp / "Photos", tmp / "Linked");
  EXPECT_EQ(transfer->reserveDirectory("desktop\x1ft3\x1fLinked", "Linked", base), "Linked (1)");
}

TEST_F(FolderTest, OnlyRecentlyProbedFoldersArePermitted) {
  const std::string dir = realDir("dropped");
  std::string message;
  // The folder exists and is writable; it is refused with 403 only because it was not probed.
  EXPECT_EQ(statusOf([&] { transfer->validateDestinationFolder(dir, false); }, &message), 403);
  EXPECT_EQ(message, "Destination folder is not permitted.");

  EXPECT_EQ(transfer->registerProbedFolder(dir), dir);
  EXPECT_EQ(transfer->validateDestinationFolder(dir + "/", false).url, dir) << "a trailing slash is dropped";

  // 901 s after its last use it is no longer permitted.
  clock.advance(std::chrono::seconds(901));
  EXPECT_EQ(statusOf([&] { transfer->validateDestinationFolder(dir, false); }), 403);

  // A held lease keeps it usable however old; releasing twice counts once.
  transfer->registerProbedFolder(dir);
  auto leased = transfer->validateDestinationFolder(dir, true);
  auto second = transfer->validateDestinationFolder(dir, true);
  EXPECT_EQ(transfer->folderUseCount(dir), 2);
  clock.advance(std::chrono::seconds(5000));
  // 5,000 seconds is far beyond the 900 a folder stays permitted without use, yet the two leases
  // keep it valid. This call takes no lease, so the count stays at 2.
  EXPECT_EQ(statusOf([&] { transfer->validateDestinationFolder(dir, false); }), 0);
  leased.releaseLease();
  // The second release of the same object must not count, or it would use up the lease that the
  // other upload still holds.
  leased.releaseLease();
  EXPECT_EQ(transfer->folderUseCount(dir), 1);
  second.releaseLease();
  EXPECT_EQ(transfer->folderUseCount(dir), 0);
  EXPECT_TRUE(transfer->isFolderPermitted(dir)) << "900 s more after the last lease ends";
}

TEST_F(FolderTest, FolderTextsAreCheckedBeforeTheCache) {
  const std::string dir = realDir("real");
  fs::create_directory_symlink(dir, tmp / "link");
  fs::create_directories(tmp / "linkedParent");
  // Only the last component is a link, since its parent is resolved here. The refusal is therefore
  // about the link and not about the way to it.
  const std::string linkText = (fs::canonical(tmp.path()) / "link").string();
  EXPECT_FALSE(transfer->registerProbedFolder(linkText)) << "a link to a folder is refused";
  EXPECT_FALSE(transfer->registerProbedFolder("relative/path"));
  EXPECT_FALSE(transfer->registerProbedFolder(dir + "/../real"));

  struct Case {
    std::string folder;
    int status;
  } cases[] = {
      {"", 400}, {"relative", 400}, {dir + "/../real", 400}, {dir + "%zz", 400}, {dir + "%00", 400},
      {dir + "%0A", 400}, {"/a\\b", 400}, {linkText, 400}, {"/no/such/folder", 400}, {"/" + std::string(2048, 'a'), 400},
  };
  // With the folder registered, the bad spellings of it below fail for their text alone. They give
  // 400 and not 403, so the text is checked before the permission.
  transfer->registerProbedFolder(dir);
  for (const auto& c : cases) {
    std::string message;
    EXPECT_EQ(statusOf([&] { transfer->validateDestinationFolder(c.folder, false); }, &message), c.status) << c.folder;
    EXPECT_EQ(message, "Invalid destination folder.") << c.folder;
  }
  // A path through a linked parent is resolved and accepted under its resolved form.
  fs::create_directories(fs::path(dir) / "inner");
  transfer->registerProbedFolder(dir + "/inner");
  // Here the link is in the middle of the path, which is allowed: it resolves to "real/inner", the
  // folder registered above. A link as the last component was refused.
  EXPECT_EQ(transfer->validateDestinationFolder(linkText + "/inner", false).url, fs::path(dir) / "inner");
  // Percent-encoded text is decoded first.
  fs::create_directories(tmp / "with space");
  const std::string spaced = fs::canonical(tmp / "with space").string();
  transfer->registerProbedFolder(spaced);
  // Cutting the four letters of "real" leaves the common parent with its slash, to which the
  // encoded name is added.
  EXPECT_EQ(statusOf([&] { transfer->validateDestinationFolder(dir.substr(0, dir.size() - 4) + "with%20space", false); }), 0);
  // Not writable: 403.
  if (geteuid() != 0) {
    // Skipped for root, whom the mode bits do not stop from writing. The folder is registered
    // before its write permission is removed, so the 403 comes from the mode and not from a
    // missing probe.
    const std::string locked = realDir("locked");
    transfer->registerProbedFolder(locked);
    chmod(locked.c_str(), 0500);
    EXPECT_EQ(statusOf([&] { transfer->validateDestinationFolder(locked, false); }), 403);
  }
}

TEST_F(FolderTest, EvictionKeepsLeasedFoldersAndDropsExpiredOnesFirst) {
  std::vector<std::string> d;
  // Makes d0 to d118; the last one is needed to push an entry out at the very end.
  for (int i = 0; i < 119; ++i) d.push_back(realDir("d" + std::to_string(i)));
  for (int i = 10; i < 20; ++i) transfer->registerProbedFolder(d[i]);
  clock.advance(1000s);  // d10..d19 have expired
  for (int i = 20; i < 64; ++i) {
    transfer->registerProbedFolder(d[i]);
    clock.advance(1s);
  }
  // Holds the validated folders, and with them their leases, to the end of the test. None of them
  // is released on the way.
  std::vector<PlatformTransfer::ValidatedFolder> leases;
  for (int i = 0; i < 10; ++i) {
    transfer->registerProbedFolder(d[i]);
    leases.push_back(transfer->validateDestinationFolder(d[i], true));
  }
  clock.advance(2000s);  // everything has expired now, but d0..d9 are leased

  // Before this call there are 10 + 44 + 10 = 64 entries: d10 to d19, d20 to d63 and the leased d0
  // to d9. The 54 idle ones have expired and go, which leaves ten leased entries and d64.
  transfer->registerProbedFolder(d[64]);  // 64 entries: every expired idle one goes
  // -1 means that the folder is not in the cache, 0 that it is there without a lease.
  EXPECT_EQ(transfer->folderUseCount(d[10]), -1);
  EXPECT_EQ(transfer->folderUseCount(d[20]), -1);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(transfer->folderUseCount(d[i]), 1) << i;

  for (int i = 65; i < 80; ++i) {
    transfer->registerProbedFolder(d[i]);
    clock.advance(1s);
  }
  EXPECT_EQ(transfer->folderUseCount(d[65]), 0) << "nothing expired and room was left: all kept";
  EXPECT_TRUE(transfer->isFolderPermitted(d[79]));
  // Filled to 64 with live entries: the next one evicts the idle entry that expires first.
  for (int i = 80; i < 118; ++i) transfer->registerProbedFolder(d[i]);
  // 11 entries, then 15 (d65 to d79) and 38 (d80 to d117) make 64 again. The cache is full but has
  // lost nothing, so d64 is still there.
  EXPECT_EQ(transfer->folderUseCount(d[64]), 0);
  // This time no idle entry has expired, so a live one has to make room. Just one goes: d64 is
  // gone and d65 stays.
  transfer->registerProbedFolder(d[118]);
  EXPECT_EQ(transfer->folderUseCount(d[64]), -1);
  EXPECT_EQ(transfer->folderUseCount(d[65]), 0);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(transfer->isFolderPermitted(d[i])) << "leased folders are never evicted";
}

}  // namespace
