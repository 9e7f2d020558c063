// Clipboard and files between a real browser and the built host, driven through the viewer page itself:
// xclip copies on the host's X server reach the page (inline text, fetched text, rich content, a file offered
// for download), text sent from the page is what xclip reads, files picked on the page land in the chosen
// folder on the host and files dropped onto the picture where the host's drop target says.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "page_scripts.h"
#include "test_process.h"
#include "viewer_session_harness.h"

namespace mk::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ClipboardFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = ViewerSessionHarness::unavailableReason()) GTEST_SKIP() << *why;
    if (runProgram({"sh", "-c", "command -v xclip >/dev/null"}) != 0) GTEST_SKIP() << "no xclip";
    std::string error;
    ASSERT_TRUE(h.start({}, &error)) << error;
    page = h.openViewer();
    ASSERT_TRUE(h.waitForFrames(page, 1)) << h.videoStats(page).dump() << "\n" << h.hostLog();
  }

  // xclip takes the host's clipboard with the bytes of `content` as `type`.
  void hostCopies(const std::string& content, const std::string& type = "UTF8_STRING") {
    const fs::path file = local / ("copy-" + std::to_string(++copies_));
    std::ofstream(file, std::ios::binary) << content;
    ASSERT_EQ(runProgram({"env", "DISPLAY=" + h.display(), "xclip", "-selection", "clipboard", "-t", type, "-i",
                          file.string()}),
              0);
  }
  std::string hostPastes() {
    const fs::path out = local / "paste";
    runProgram({"sh", "-c", "DISPLAY=" + h.display() + " xclip -selection clipboard -o > '" + out.string() + "'"});
    return readAll(out);
  }
  json until(const std::string& js, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return h.browser().waitUntil(page, js, timeout);
  }
  void screenshot(const std::string& name) {
    const std::string png = h.browser().screenshotPNG(page);
    if (const char* dir = std::getenv("MK_SCREENSHOT_DIR")) std::ofstream(fs::path(dir) / name, std::ios::binary) << png;
  }
  // A real click (a user gesture) on the element's centre.
  void click(const std::string& selector) {
    json r = h.evaluate(page, centreOf(selector));
    h.browser().click(page, r[0].get<double>(), r[1].get<double>(), "left");
  }
  // Drops `file` on the middle of the page the way a desktop's drag does.
  void dropOnPage(const fs::path& file) {
    for (const char* type : {"dragEnter", "dragOver", "drop"})
      h.cdp().call("Input.dispatchDragEvent", fileDrag(type, 300, 300, {file.string()}), page.session);
  }

  ViewerSessionHarness h;
  Browser::Page page;
  TempDir localDir;
  fs::path local = localDir.path();
  int copies_ = 0;
};

TEST_F(ClipboardFilesTest, HostCopiesReachThePageAsTheirNotices) {
  h.evaluate(page, "document.getElementById('transfer-toggle').click(), true");
  hostCopies("Grüße from the host");
  until("document.getElementById('host-clip-text').value === 'Grüße from the host'");
  EXPECT_EQ(h.evaluate(page, "document.getElementById('host-clip').hidden"), false);
  // Over the plain-http LAN link the page copies it to this device on a click.
  click("#host-clip-copy");
  until("document.getElementById('clip-status').textContent === 'Copied.'");

  // Above the inline limit the page fetches the text itself.
  std::string large(100000, 'L');
  large.back() = '!';
  hostCopies(large);
  until("document.getElementById('host-clip-text').value.length === 100000");
  EXPECT_EQ(h.evaluate(page, "document.getElementById('host-clip-text').value.endsWith('L!')"), true);

  // A picture is announced as rich content only.
  hostCopies(std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, '\0'), "image/png");
  until("!document.getElementById('host-clip-rich').hidden");
  EXPECT_EQ(h.evaluate(page, "document.getElementById('host-clip').hidden"), true);

  // A file copied on the host becomes a download link that fetches its bytes.
  const fs::path shared = h.homeDirectory() / "shared" / "notes é.txt";
  fs::create_directories(shared.parent_path());
  std::ofstream(shared, std::ios::binary) << "notes from the host";
  hostCopies("file://" + (h.homeDirectory() / "shared").string() + "/notes%20%C3%A9.txt\r\n", "text/uri-list");
  until("document.querySelectorAll('#host-files a').length === 1");
  EXPECT_EQ(h.evaluate(page, "document.querySelector('#host-files a').textContent"), "notes é.txt");
  json fetched = h.evaluate(page, R"JS(fetch(document.querySelector('#host-files a').href).then(async r => ({
      status: r.status, body: await r.text(), disposition: r.headers.get('content-disposition')})))JS");
  EXPECT_EQ(fetched["status"], 200);
  EXPECT_EQ(fetched["body"], "notes from the host");
  EXPECT_EQ(fetched["disposition"], "attachment; filename=\"notes _.txt\"; filename*=UTF-8''notes%20%C3%A9.txt");
  screenshot("transfer-host-copies.png");
}

TEST_F(ClipboardFilesTest, TextSentFromThePageIsWhatTheHostPastes) {
  h.evaluate(page, R"JS((() => {
    document.getElementById('transfer-toggle').click();
    document.getElementById('send-clip-text').value = 'from the browser ✓';
    document.getElementById('send-clip').click();
    return true;
  })())JS");
  until("document.getElementById('clip-status').textContent === \"Sent to the host's clipboard.\"");
  EXPECT_EQ(hostPastes(), "from the browser ✓");
  // A copy on the host after it is announced as usual; "Copy here" puts it on this browser's clipboard.
  hostCopies("copied on the host");
  until("document.getElementById('host-clip-text').value === 'copied on the host'");
  click("#host-clip-copy");
  until("document.getElementById('clip-status').textContent === 'Copied.'");
  hostCopies("replaced on the host");
  until("document.getElementById('host-clip-text').value === 'replaced on the host'");

  // Ctrl+V into the picture: the browser's clipboard reaches the host's before the key does.
  h.evaluate(page, "document.getElementById('keyboard').focus(), true");
  auto key = [&](const char* type, const char* keyName, const char* code, int vk, int modifiers,
                 std::vector<std::string> commands = {}) {
    json params = {{"type", type}, {"key", keyName}, {"code", code}, {"windowsVirtualKeyCode", vk},
                   {"modifiers", modifiers}};
    if (!commands.empty()) params["commands"] = commands;
    h.cdp().call("Input.dispatchKeyEvent", params, page.session);
  };
  key("rawKeyDown", "Control", "ControlLeft", 17, 2);
  key("rawKeyDown", "v", "KeyV", 86, 2, {"paste"});
  key("keyUp", "v", "KeyV", 86, 2);
  key("keyUp", "Control", "ControlLeft", 17, 0);
  EXPECT_TRUE(waitUntil([&] { return hostPastes() == "copied on the host"; }, std::chrono::seconds(10)))
      << hostPastes();
  EXPECT_EQ(h.hostLogCount("clipboard"), 0u) << h.hostLog();
}

TEST_F(ClipboardFilesTest, PickedFilesLandInTheChosenFolderAndDroppedOnesWhereDropped) {
  std::string bytes(3 * 1024 * 1024 + 5, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13 + i / 4099);
  const fs::path picked = local / "picked.bin";
  std::ofstream(picked, std::ios::binary) << bytes;

  h.evaluate(page, "document.getElementById('transfer-toggle').click(), true");
  json doc = h.cdp().call("DOM.getDocument", json::object(), page.session);
  json input = h.cdp().call("DOM.querySelector", {{"nodeId", doc["root"]["nodeId"]}, {"selector", "#file-input"}},
                                page.session);
  h.cdp().call("DOM.setFileInputFiles", {{"files", {picked.string()}}, {"nodeId", input["nodeId"]}},
                   page.session);
  until("document.getElementById('upload-status').textContent === 'Sent 1 file to Downloads.'", std::chrono::seconds(60));
  EXPECT_EQ(h.evaluate(page, "document.getElementById('upload-progress').value"), 1);
  EXPECT_TRUE(readAll(h.homeDirectory() / "Downloads" / "picked.bin") == bytes);

  // Dropped twice onto the picture where no window is: the host's drop target there is its desktop, and the
  // second copy gets a free name, which the page tells.
  const fs::path dropped = local / "report.pdf";
  std::ofstream(dropped, std::ios::binary) << "%PDF-1.4 dropped";
  dropOnPage(dropped);
  until("document.getElementById('upload-status').textContent === 'Sent 1 file to Desktop.'");
  h.evaluate(page, "document.getElementById('upload-status').textContent = '', true");
  dropOnPage(dropped);
  until("document.getElementById('upload-status').textContent === 'Saved as report (1).pdf in Desktop'");
  EXPECT_EQ(readAll(h.homeDirectory() / "Desktop" / "report.pdf"), "%PDF-1.4 dropped");
  EXPECT_EQ(readAll(h.homeDirectory() / "Desktop" / "report (1).pdf"), "%PDF-1.4 dropped");
  screenshot("transfer-uploads.png");
}

}  // namespace
}  // namespace mk::test
