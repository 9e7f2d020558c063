// Real curl as the client of the host HTTP front: keep-alive, "Expect: 100-continue" answered early, chunked
// upload bodies and HTTP/1.0 refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "host_front_fixture.h"
#include "test_process.h"

using nlohmann::json;
using namespace mk;
using namespace mk::test;

namespace {
// exitCode stays -1 when the output file can't be opened or the child doesn't start, so a check
// for 0 fails in those cases too.
struct CurlResult {
  int exitCode = -1;
  std::string out, err;
};

// Reads in binary so that bytes arrive unchanged; a file that can't be opened gives an empty
// string.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs curl to its end and collects both streams. The common options go in front of the caller's:
// "--noproxy *" keeps proxy settings in the environment from diverting the loopback request, and
// "--max-time 30" turns a hang into a nonzero exit code.
CurlResult curl(const TempDir& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"curl", "--silent", "--show-error", "--noproxy", "*", "--max-time", "30"});
  auto outPath = dir / "curl.out", errPath = dir / "curl.err";
  CurlResult r;
  // stderr to its own file, stdout (the body) to another.
  const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return r;
  // The pair {out, 1} makes the file the child's stdout. Both files are truncated, since calls in
  // one test share the same directory and names.
  ChildProcess p(args, {.output = errPath.string(), .truncate = true, .fds = {{out, 1}}});
  ::close(out);
  if (p.pid() <= 0) return r;
  // The files are read only after the child has ended, when their contents are complete.
  r.exitCode = p.wait();
  r.out = slurp(outPath);
  r.err = slurp(errPath);
  return r;
}
}  // namespace

class CurlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip raised in SetUp also keeps the test body from running.
    if (system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  }
  std::string url(const std::string& path) { return "http://" + front.localHost() + path; }
  std::string origin() { return "Origin: http://" + front.localHost(); }
  Front front;
  TempDir files;
};

TEST_F(CurlTest, KeepAliveReusesTheConnection) {
  // All three URLs go to one curl process, since only then can a connection be reused. The notice
  // about it is on stderr because of --verbose, and the three bodies follow one another in out.
  auto r = curl(files, {"--verbose", url("/api/echo?n=1"), url("/api/echo?n=2"), url("/app.js")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("Re-using existing connection"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("\"n\":\"1\""), std::string::npos);
  EXPECT_NE(r.out.find("\"n\":\"2\""), std::string::npos);
  EXPECT_NE(r.out.find("console.log(1)"), std::string::npos);
}

TEST_F(CurlTest, ExpectContinueAnsweredEarly) {
  writeFile(files / "big.bin", std::string(2 * 1024 * 1024, 'q'));
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::string code, error;
  };
  // Both rows send the same 2 MiB file. The first gets 403 and not 413, so the origin is checked
  // before the declared size.
  const std::vector<Case> cases = {
      {"no origin: 403 before the body", {}, "403", "Open this action from Marrowkite."},
      {"declared body over the limit: 413", {"-H", origin()}, "413", "Request body too large."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--verbose", "-H", "Expect: 100-continue", "--data-binary",
                                     "@" + (files / "big.bin").string(), "-w", "\n%{http_code}"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back(url("/api/echo"));
    auto r = curl(files, args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The -w option puts a newline and the status after the body, so the text behind the last
    // newline is the code, such as "403".
    EXPECT_EQ(r.out.substr(r.out.rfind('\n') + 1), c.code);
    EXPECT_NE(r.out.find(c.error), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("HTTP/1.1 100"), std::string::npos) << "no interim answer for a refused body";
  }
  // Neither refused upload reached the router.
  EXPECT_EQ(front.routed("/api/echo"), 0u);
  // Accepted: the interim answer comes when the body is read.
  writeFile(files / "small.bin", std::string(1000, 's'));
  auto ok = curl(files, {"--verbose", "-H", "Expect: 100-continue", "-H", origin(), "--data-binary",
                         "@" + (files / "small.bin").string(), url("/api/echo")});
  ASSERT_EQ(ok.exitCode, 0) << ok.err;
  EXPECT_NE(ok.err.find("HTTP/1.1 100"), std::string::npos) << ok.err;
  EXPECT_EQ(json::parse(ok.out)["bodySize"], 1000);
}

TEST_F(CurlTest, ChunkedUploadBody) {
  std::string content;
  for (int i = 0; i < 300000; ++i) content.push_back(static_cast<char>('a' + i % 23));
  writeFile(files / "up.bin", content);
  // Given this header, curl sends chunks and no Content-Length. The size the route reports must
  // therefore be that of the decoded body, 300000 bytes without the chunk framing.
  auto r = curl(files, {"-H", "Transfer-Encoding: chunked", "-H", origin(), "--data-binary",
                        "@" + (files / "up.bin").string(), url("/api/echo")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto j = json::parse(r.out);
  EXPECT_EQ(j["bodySize"], content.size());
  EXPECT_EQ(j["method"], "POST");
}

TEST_F(CurlTest, HTTP10IsRefused) {
  auto r = curl(files, {"--http1.0", "-w", "\n%{http_code}", url("/")});
  // curl exits with 0 on a 400 answer because --fail is not given, so the status has to be read
  // from the output.
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.substr(r.out.rfind('\n') + 1), "400");
  EXPECT_NE(r.out.find("Invalid HTTP request."), std::string::npos);
}
