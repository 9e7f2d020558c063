// The CLIPBOARD selection against xclip on a private Xvnc: what xclip copies is counted and read (INCR for
// large content), what we write is what xclip reads (INCR served for large content), and our own writes are
// counted once, never again when the server's notice about them arrives.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <fstream>
#include <sstream>

#include "sys/errors.h"
#include "sys/x11/x11_clipboard.h"
#include "test_process.h"
#include "test_support.h"
#include "xvnc_server.h"

namespace {

using mk::PasteboardItem;
using mk::x11::Clipboard;
namespace pt = mk::pasteboard_type;
using namespace std::chrono_literals;

class ClipboardX11Test : public testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new mk::test::XvncServer("640x480"); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (server_->name().empty()) GTEST_SKIP() << "no Xvnc: " << server_->error();
  }
  static const std::string& display() { return server_->name(); }

  // xclip takes the clipboard with `content` as `type` and keeps serving it in the background.
  void copyWithXclip(const std::string& content, const std::string& type = "UTF8_STRING") {
    auto file = dir / ("in-" + std::to_string(++files_));
    std::ofstream(file, std::ios::binary) << content;
    ASSERT_EQ(mk::test::runCommand({"xclip", "-selection", "clipboard", "-t", type, "-i", file.string()},
                                   (dir / "xclip.log").string(), {{"DISPLAY", display()}}),
              0);
  }
  // What `xclip -o` reads for `type`, or nothing when it fails.
  std::optional<std::string> pasteWithXclip(const std::string& type = "UTF8_STRING") {
    auto file = dir / ("out-" + std::to_string(++files_));
    int rc = mk::test::runCommand({"xclip", "-selection", "clipboard", "-t", type, "-o"}, file.string(),
                                  {{"DISPLAY", display()}});
    if (rc != 0) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool countPassed(Clipboard& c, int64_t value) {
    return mk::test::waitUntil([&] { return c.changeCount() > value; }, 10s);
  }

  static std::string pattern(size_t n) {
    std::string s(n, 'x');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    return s;
  }

  mk::test::TempDir dir;
  int files_ = 0;
  static mk::test::XvncServer* server_;
};
mk::test::XvncServer* ClipboardX11Test::server_ = nullptr;

TEST_F(ClipboardX11Test, ACopyInAnotherProgramIsCountedAndReadWithItsTypes) {
  Clipboard clipboard(display());
  const int64_t before = clipboard.changeCount();
  copyWithXclip("grüße from xclip");
  ASSERT_TRUE(countPassed(clipboard, before));
  auto types = clipboard.types();
  EXPECT_NE(std::find(types.begin(), types.end(), std::string(pt::kPlainText)), types.end());
  EXPECT_EQ(clipboard.data(pt::kPlainText, 1 << 20), "grüße from xclip");
  EXPECT_EQ(clipboard.data(pt::kHTML, 1 << 20), std::nullopt);

  const int64_t afterText = clipboard.changeCount();
  copyWithXclip("<b>bold</b>", "text/html");
  ASSERT_TRUE(countPassed(clipboard, afterText));
  EXPECT_EQ(clipboard.data(pt::kHTML, 1 << 20), "<b>bold</b>");
  types = clipboard.types();
  EXPECT_NE(std::find(types.begin(), types.end(), "text/html"), types.end());

  const int64_t afterHTML = clipboard.changeCount();
  copyWithXclip("file:///tmp/a%20b.txt\r\n", "text/uri-list");
  ASSERT_TRUE(countPassed(clipboard, afterHTML));
  EXPECT_EQ(clipboard.data(pt::kFileURLs, 1 << 20), "file:///tmp/a%20b.txt\r\n");
}

TEST_F(ClipboardX11Test, LargeContentOfAnotherOwnerIsReadInPiecesAndCutAtTheLimit) {
  Clipboard clipboard(display());
  const int64_t before = clipboard.changeCount();
  const std::string big = pattern(3 * 1024 * 1024 + 17);  // far above one request: xclip sends it by INCR
  copyWithXclip(big);
  ASSERT_TRUE(countPassed(clipboard, before));
  auto whole = clipboard.data(pt::kPlainText, SIZE_MAX);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), big.size());
  EXPECT_TRUE(*whole == big);
  // Above the limit only limit + 1 bytes come back, and the next read still works.
  auto cut = clipboard.data(pt::kPlainText, 2097152);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->size(), 2097153u);
  EXPECT_EQ(cut->substr(0, 100), big.substr(0, 100));
  auto again = clipboard.data(pt::kPlainText, SIZE_MAX);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), big.size());
}

TEST_F(ClipboardX11Test, OurWriteIsServedToXclipAndCountedOnlyOnce) {
  Clipboard clipboard(display());
  const int64_t before = clipboard.changeCount();
  clipboard.write({{std::string(pt::kHTML), "<i>hi</i>"}, {std::string(pt::kPlainText), "hi from the host ✓"}});
  const int64_t afterWrite = clipboard.changeCount();
  EXPECT_EQ(afterWrite, before + 1);
  EXPECT_EQ(pasteWithXclip(), "hi from the host ✓");
  EXPECT_EQ(pasteWithXclip("text/html"), "<i>hi</i>");
  auto targets = pasteWithXclip("TARGETS");
  ASSERT_TRUE(targets);
  EXPECT_NE(targets->find("UTF8_STRING"), std::string::npos);
  EXPECT_NE(targets->find("text/html"), std::string::npos);
  EXPECT_EQ(pasteWithXclip("image/png"), std::nullopt);
  // The server's notice of our own change has long arrived by now (xclip made three round trips since).
  EXPECT_EQ(clipboard.changeCount(), afterWrite);
  EXPECT_EQ(clipboard.data(pt::kPlainText, 100), "hi from the host ✓");

  // Another program takes over: counted, and our content is no longer what is read.
  copyWithXclip("theirs");
  ASSERT_TRUE(countPassed(clipboard, afterWrite));
  ASSERT_TRUE(mk::test::waitUntil([&] { return clipboard.data(pt::kPlainText, 100) == "theirs"; }, 10s));
}

TEST_F(ClipboardX11Test, LargeWritesAreServedByIncr) {
  Clipboard::Options options;
  options.incrChunk = 65536;
  Clipboard clipboard(display(), options);
  const std::string big = pattern(5 * 1024 * 1024 + 3);
  clipboard.write({{std::string(pt::kPlainText), big}});
  auto read = pasteWithXclip();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), big.size());
  EXPECT_TRUE(*read == big);
  // A second transfer to the next requestor works the same.
  auto png = std::string("\x89PNG\r\n\x1a\n", 8) + pattern(200000);
  clipboard.write({{std::string(pt::kPNG), png}, {std::string(pt::kFileURLs), "file:///tmp/x.png\r\n"}});
  EXPECT_EQ(pasteWithXclip("image/png"), png);
  EXPECT_EQ(pasteWithXclip("text/uri-list"), "file:///tmp/x.png\r\n");
  EXPECT_EQ(pasteWithXclip("x-special/gnome-copied-files"), "copy\nfile:///tmp/x.png");
}

TEST_F(ClipboardX11Test, AnEmptyWriteLeavesNoContent) {
  Clipboard clipboard(display());
  clipboard.write({{std::string(pt::kPlainText), "x"}});
  clipboard.write({});
  EXPECT_TRUE(clipboard.types().empty());
  EXPECT_EQ(clipboard.data(pt::kPlainText, 10), std::nullopt);
  EXPECT_EQ(pasteWithXclip(), std::nullopt);
}

TEST_F(ClipboardX11Test, AnOwnerThatNeverAnswersGivesNothing) {
  Clipboard::Options options;
  options.replyTimeoutMs = 200;
  Clipboard clipboard(display(), options);
  // A client takes the clipboard and then never reads its requests.
  Display* dpy = XOpenDisplay(display().c_str());
  ASSERT_TRUE(dpy);
  Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
  const int64_t before = clipboard.changeCount();
  XSetSelectionOwner(dpy, XInternAtom(dpy, "CLIPBOARD", False), w, CurrentTime);
  XSync(dpy, False);
  ASSERT_TRUE(countPassed(clipboard, before));
  EXPECT_TRUE(clipboard.types().empty());
  EXPECT_EQ(clipboard.data(pt::kPlainText, 100), std::nullopt);
  EXPECT_EQ(clipboard.data(pt::kFileURLs, 100), std::nullopt);
  XCloseDisplay(dpy);
  // Its going away is a change too, and the clipboard is empty then.
  ASSERT_TRUE(countPassed(clipboard, before + 1));
  EXPECT_TRUE(clipboard.types().empty());
}

TEST(ClipboardX11, NoDisplayIsAClearError) {
  EXPECT_THROW(Clipboard(":987654"), mk::PlatformError);
}

}  // namespace
