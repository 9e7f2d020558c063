// Uploads and downloads through the real HTTP front and the host controller's destination resolver, over
// loopback: where files land and under which names, the upload and download refusals (one table each), links
// in the way, broken uploads leaving nothing behind, and the download headers.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "../http/http_test_client.h"
#include "host/host_controller.h"
#include "http/host_http_server.h"
#include "platform/platform_transfer.h"
#include "sys/errors.h"
#include "sys/pasteboard.h"
#include "test_process.h"
#include "test_support.h"

namespace {

using namespace mk;
using namespace mk::test;
using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

class FileRoutes : public testing::Test {
 protected:
  void SetUp() override {
    HostControllerOptions o;
    o.settingsFile = home / "settings.json";
    o.executor = Executor(asio::make_strand(sharedPool().get_executor()));
    o.pasteboard = [this] { return board; };
    o.temporaryDirectory = [this] { return home / "run"; };
    o.powerSupplyRoot = home / "power";
    host = HostController::create(o);
    HostHTTPServer::Options so;
    so.webRoot = home / "web";
    so.port = 0;
    so.createUpload = [this](UploadRequest r) { return host->resolveUploadDestination(std::move(r)); };
    so.downloadLookup = [this](std::string token) { return host->lookupDownload(std::move(token)); };
    server = std::make_shared<HostHTTPServer>(std::move(so));
    done = asio::co_spawn(sharedPool().get_executor(), server->run(), asio::use_future);
    waitFor(server->waitUntilListening());
    origin = "http://127.0.0.1:" + std::to_string(*server->listeningPort());
  }
  void TearDown() override {
    waitFor(server->stop());
    done.get();
  }

  template <typename T>
  T waitFor(asio::awaitable<T> aw) {
    return asio::co_spawn(sharedPool().get_executor(), std::move(aw), asio::use_future).get();
  }
  void waitFor(asio::awaitable<void> aw) {
    asio::co_spawn(sharedPool().get_executor(), std::move(aw), asio::use_future).get();
  }
  // On the controller's executor, where the transfer service lives.
  template <typename F>
  auto onHost(F fn) {
    return asio::co_spawn(
               host->executor(), [fn]() -> asio::awaitable<decltype(fn())> { co_return fn(); }, asio::use_future)
        .get();
  }

  std::string head(const std::string& method, const std::string& target, const std::vector<std::string>& headers,
                   std::optional<size_t> length) {
    std::string raw = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                      std::to_string(*server->listeningPort()) + "\r\n";
    for (const auto& h : headers) raw += h + "\r\n";
    if (length) raw += "Content-Length: " + std::to_string(*length) + "\r\n";
    return raw + "\r\n";
  }
  RawResponse upload(const std::vector<std::string>& headers, const std::string& body, bool withOrigin = true) {
    std::vector<std::string> all = headers;
    if (withOrigin) all.push_back("Origin: " + origin);
    RawClient client(*server->listeningPort());
    client.send(head("POST", "/api/files/upload", all, body.size()) + body);
    auto r = client.read();
    if (!r) throw std::runtime_error("no response");
    return *r;
  }
  json uploaded(const std::vector<std::string>& headers, const std::string& body) {
    auto r = upload(headers, body);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }
  RawResponse download(const std::string& query) {
    RawClient client(*server->listeningPort());
    client.send(head("GET", "/api/files/download" + query, {}, std::nullopt));
    auto r = client.read();
    if (!r) throw std::runtime_error("no response");
    return *r;
  }
  // A file copied on the host, offered to the viewers: its token.
  std::string offer(const fs::path& file) {
    std::string token;
    host->transfer();  // opened before the copy, so the copy is a change
    std::string uri = "file://";
    for (unsigned char c : file.string()) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_') {
        uri.push_back(static_cast<char>(c));
      } else {
        uri += {'%', kHex[c >> 4], kHex[c & 15]};
      }
    }
    board->write({{std::string(pasteboard_type::kFileURLs), uri + "\r\n"}});
    onHost([&] {
      host->transfer().setOnClipboardEvent([&](const std::string& t) { token = json::parse(t)["token"]; });
      return 0;
    });
    asio::co_spawn(host->executor(), host->transfer().pollClipboard(), asio::use_future).get();
    return token;
  }
  static std::string errorOf(const RawResponse& r) {
    auto j = json::parse(r.body, nullptr, false);
    return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : "";
  }
  fs::path downloads() const { return home / "Downloads"; }

  TempDir temp;
  fs::path home = fs::canonical(temp.path());
  ScopedEnv homeEnv{"HOME", home.c_str()};
  ScopedEnv configEnv{"XDG_CONFIG_HOME", (home / "config").c_str()};
  std::shared_ptr<MemoryPasteboard> board = std::make_shared<MemoryPasteboard>();
  std::shared_ptr<HostController> host;
  std::shared_ptr<HostHTTPServer> server;
  std::future<void> done;
  std::string origin;
};

TEST_F(FileRoutes, UploadsLandInTheirDestinationUnderFreeNames) {
  auto plain = uploaded({}, "hello");
  EXPECT_EQ(plain, (json{{"name", "file"}, {"path", "file"}, {"destination", "downloads"}, {"size", 5}}));
  EXPECT_EQ(readAll(downloads() / "file"), "hello");

  auto desk = uploaded({"X-Destination: Desktop", "X-Filename: note.txt"}, "");
  EXPECT_EQ(desk["destination"], "desktop");
  EXPECT_EQ(desk["size"], 0);
  EXPECT_TRUE(fs::is_regular_file(home / "Desktop" / "note.txt"));

  uploaded({"X-Filename: report.pdf"}, "one");
  auto second = uploaded({"X-Filename: report.pdf"}, "two");
  EXPECT_EQ(second["name"], "report (1).pdf");
  EXPECT_EQ(readAll(downloads() / "report.pdf"), "one");
  EXPECT_EQ(readAll(downloads() / "report (1).pdf"), "two");

  auto spaced = uploaded({"X-Filename: Gr%C3%BC%C3%9Fe%0A%3Ax.txt"}, "x");
  EXPECT_EQ(spaced["name"], "Grüße__x.txt") << "decoded; a line break and a colon become \"_\"";

  // A large body streams into the file whole.
  std::string big(5 * 1024 * 1024 + 11, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + i / 977);
  auto large = uploaded({"X-Filename: big.bin"}, big);
  EXPECT_EQ(large["size"], big.size());
  EXPECT_TRUE(readAll(downloads() / "big.bin") == big);
}

TEST_F(FileRoutes, AFolderUploadMeetsInOneReservedFolder) {
  fs::create_directories(downloads() / "Photos");
  auto a = uploaded({"X-Transfer-Id: t-1", "X-Relative-Path: Photos/a.jpg"}, "a");
  auto dir = uploaded({"X-Transfer-Id: t-1", "X-Relative-Path: Photos/sub", "X-Entry-Type: Directory"}, "ignored");
  auto b = uploaded({"X-Transfer-Id: t-1", "X-Relative-Path: Photos/sub/b.jpg"}, "b");
  EXPECT_EQ(a["path"], "Photos (1)/a.jpg");
  EXPECT_EQ(dir, (json{{"name", "sub"}, {"path", "Photos (1)/sub"}, {"destination", "downloads"}, {"size", 0}}));
  EXPECT_EQ(b["path"], "Photos (1)/sub/b.jpg");
  EXPECT_EQ(readAll(downloads() / "Photos (1)" / "sub" / "b.jpg"), "b");
  EXPECT_TRUE(fs::is_empty(downloads() / "Photos"));

  // Clipboard uploads: one folder per transfer, under the private staging folder.
  auto c1 = uploaded({"X-Destination: clipboard", "X-Transfer-Id: c1", "X-Filename: same.txt"}, "1");
  auto c2 = uploaded({"X-Destination: clipboard", "X-Transfer-Id: c2", "X-Filename: same.txt"}, "2");
  EXPECT_EQ(c1["path"], "c1/same.txt");
  EXPECT_EQ(c2["path"], "c2/same.txt");
  const fs::path staging = home / "run" / "MarrowkiteClipboard";
  EXPECT_EQ(readAll(staging / "c2" / "same.txt"), "2");
  struct stat st {};
  ASSERT_EQ(lstat(staging.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(FileRoutes, UploadsIntoADroppedOntoFolderHoldALeaseWhileTheyRun) {
  fs::create_directories(home / "Projects");
  const std::string folder = (home / "Projects").string();
  auto refused = upload({"X-Destination: folder", "X-Destination-Path: " + folder}, "x");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(errorOf(refused), "Destination folder is not permitted.");
  onHost([&] { return host->transfer().registerProbedFolder(folder); });
  auto ok = uploaded({"X-Destination: folder", "X-Destination-Path: " + folder, "X-Filename: in.txt"}, "in");
  EXPECT_EQ(ok["destination"], "folder");
  EXPECT_EQ(readAll(home / "Projects" / "in.txt"), "in");
  EXPECT_EQ(onHost([&] { return host->transfer().folderUseCount(folder); }), 0) << "the lease is given back";
}

TEST_F(FileRoutes, UploadRefusals) {
  fs::create_directories(downloads() / "Real");
  fs::create_directory_symlink(home / "elsewhere", downloads() / "Linked");
  fs::create_directories(home / "elsewhere");
  const fs::path staging = home / "run" / "MarrowkiteClipboard";
  struct Case {
    const char* what;
    std::vector<std::string> headers;
    bool origin;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no Origin", {}, false, 403, "Open this action from Marrowkite."},
      {"bad transfer id", {"X-Transfer-Id: a.b"}, true, 400, "Invalid transfer ID."},
      {"parent reference", {"X-Relative-Path: a/../b"}, true, 400, "Invalid relative path."},
      {"trailing slash", {"X-Relative-Path: a/"}, true, 400, "Invalid relative path."},
      {"bad percent encoding", {"X-Relative-Path: a%zz"}, true, 400, "Invalid relative path."},
      {"NUL in a relative path", {"X-Relative-Path: a%00b"}, true, 400, "Invalid relative path."},
      {"NUL in a file name", {"X-Filename: a%00b.txt"}, true, 400, "Invalid file name."},
      {"folder without path", {"X-Destination: folder"}, true, 400, "Missing destination folder."},
      {"relative folder", {"X-Destination: folder", "X-Destination-Path: tmp"}, true, 400,
       "Invalid destination folder."},
      {"unprobed folder", {"X-Destination: folder", "X-Destination-Path: /tmp"}, true, 403,
       "Destination folder is not permitted."},
      {"a link in the way", {"X-Relative-Path: Linked/x.txt"}, true, 400, "Invalid destination directory."},
      {"a file in the way", {"X-Relative-Path: file/x.txt"}, true, 400, "Invalid destination directory."},
  };
  writeFile(downloads() / "file", "keep");
  for (const auto& c : cases) {
    auto r = upload(c.headers, "body", c.origin);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_EQ(r.body, json({{"error", c.error}}).dump()) << c.what;
  }
  EXPECT_TRUE(fs::is_empty(home / "elsewhere")) << "nothing was written through the link";
  EXPECT_EQ(readAll(downloads() / "file"), "keep");

  // The staging folder must be a private folder of our own, never a link.
  fs::create_directories(home / "run");
  fs::create_directory_symlink(home / "elsewhere", staging);
  auto r = upload({"X-Destination: clipboard"}, "x");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(errorOf(r), "Invalid clipboard directory.");
}

TEST_F(FileRoutes, ABrokenUploadLeavesNoPartialFile) {
  // The body says 1 MiB; the connection closes after 300 kB.
  {
    RawClient client(*server->listeningPort());
    client.send(head("POST", "/api/files/upload", {"Origin: " + origin, "X-Filename: cut.bin"}, 1 << 20) +
                std::string(300000, 'x'));
    ASSERT_TRUE(waitUntil([&] { return fs::exists(downloads() / "cut.bin"); }, 10s));
  }
  EXPECT_TRUE(waitUntil([&] { return !fs::exists(downloads() / "cut.bin"); }, 10s));
  // A bad chunk ends another one with the framing error's answer.
  RawClient chunked(*server->listeningPort());
  chunked.send(head("POST", "/api/files/upload",
                    {"Origin: " + origin, "X-Filename: bad.bin", "Transfer-Encoding: chunked"}, std::nullopt) +
               "10000\r\n" + std::string(65536, 'y') + "\r\nzz\r\n");
  auto r = chunked.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(errorOf(*r), "Invalid HTTP request body.");
  EXPECT_TRUE(waitUntil([&] { return fs::exists(downloads()) && fs::is_empty(downloads()); }, 10s))
      << "both partial files were removed";

  // A broken upload of a folder's file takes away the folders it made for it, and only those.
  fs::create_directories(downloads() / "Kept");
  // (With a transfer id the top folder is reserved, and made, by this upload too.)
  for (const auto& headers : {std::vector<std::string>{"X-Transfer-Id: t-9", "X-Relative-Path: Album/2024/cut.bin"},
                              std::vector<std::string>{"X-Relative-Path: Kept/new/cut.bin"}}) {
    std::vector<std::string> all = headers;
    all.insert(all.end(), {"Origin: " + origin, "Transfer-Encoding: chunked"});
    RawClient client(*server->listeningPort());
    client.send(head("POST", "/api/files/upload", all, std::nullopt) + "10\r\n0123456789abcdef\r\nzz\r\n");
    auto broken = client.read();
    ASSERT_TRUE(broken) << headers.back();
    EXPECT_EQ(broken->status, 400) << headers.back();
  }
  EXPECT_FALSE(fs::exists(downloads() / "Album")) << "the reserved top folder and the one below it are gone";
  EXPECT_TRUE(fs::is_directory(downloads() / "Kept"));
  EXPECT_TRUE(fs::is_empty(downloads() / "Kept")) << "the folder made inside it is gone";
}

// A name longer than the file system takes is saved shortened, its extension kept and still unique, instead
// of a failure that echoes the whole name.
TEST_F(FileRoutes, ANameLongerThanTheFileSystemTakesIsShortened) {
  const std::string stem(296, 'n');
  const std::string name = stem + ".txt";  // 300 bytes
  auto first = uploaded({"X-Filename: " + name}, "one");
  auto second = uploaded({"X-Filename: " + name}, "two");
  const std::string a = first["name"], b = second["name"];
  EXPECT_EQ(a, stem.substr(0, 251) + ".txt");
  EXPECT_EQ(b, stem.substr(0, 247) + " (1).txt");
  EXPECT_EQ(readAll(downloads() / a), "one");
  EXPECT_EQ(readAll(downloads() / b), "two");

  // Cut between characters, never inside one: 150 two-byte letters.
  std::string encoded;
  for (int i = 0; i < 150; ++i) encoded += "%C3%A9";
  auto letters = uploaded({"X-Filename: " + encoded + ".pdf"}, "x");
  const std::string shortened = letters["name"];
  EXPECT_LE(shortened.size(), 255u);
  EXPECT_TRUE(shortened.ends_with("\xc3\xa9.pdf")) << shortened;
  EXPECT_EQ(readAll(downloads() / shortened), "x");
}

TEST_F(FileRoutes, DownloadsCarryTheirHeadersAndRefuseWhatIsGone) {
  const fs::path file = home / "shared" / "a \"quoted\" Grüße\nline.txt";
  writeFile(file, "download me");
  const std::string token = offer(file);
  ASSERT_FALSE(token.empty());
  auto r = download("?token=" + token);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "download me");
  EXPECT_EQ(r.headers["content-type"], "application/octet-stream");
  EXPECT_EQ(r.headers["cache-control"], "no-store");
  EXPECT_EQ(r.headers["x-frame-options"], "DENY");
  EXPECT_EQ(r.headers["content-disposition"],
            "attachment; filename=\"a _quoted_ Gr__e_line.txt\"; filename*=UTF-8''a%20%22quoted%22%20Gr%C3%BC%C3%9Fe%0Aline.txt");
  EXPECT_EQ(r.headers.count("x-content-type-options"), 0u) << "exactly the download's own headers";

  const fs::path folder = home / "shared" / "folder";
  fs::create_directories(folder);
  writeFile(home / "shared" / "gone.txt", "soon gone");
  const std::string goneToken = offer(home / "shared" / "gone.txt");
  fs::remove(home / "shared" / "gone.txt");
  struct Case {
    const char* what;
    std::string query;
  } cases[] = {{"no token", ""}, {"empty token", "?token="}, {"unknown token", "?token=nope"},
               {"deleted after it was offered", "?token=" + goneToken}};
  for (const auto& c : cases) {
    auto g = download(c.query);
    EXPECT_EQ(g.status, 404) << c.what;
    EXPECT_EQ(errorOf(g), "File is no longer available.") << c.what;
  }
}

}  // namespace
