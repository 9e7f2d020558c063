// Linked into every test executable. In a sanitizer build the programs a test starts (the built host above
// all) are instrumented too, but their reports would end in a log that nothing reads, and a host that dies
// of one is often killed at the end of the test anyway. So the children write their reports into files of
// this test process instead, and the test during which a report appeared fails with its text.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#ifdef MK_TEST_ASAN
namespace {

namespace fs = std::filesystem;

// This process's own options were read when it started; only the children see the log path.
void appendOption(const char* variable, const std::string& option) {
  const char* old = getenv(variable);
  std::string value = old && *old ? std::string(old) + ":" + option : option;
  setenv(variable, value.c_str(), 1);
}

class ChildReports : public ::testing::EmptyTestEventListener {
 public:
  explicit ChildReports(fs::path dir) : dir_(std::move(dir)) {}
  ~ChildReports() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Fails the current test (or the program, between tests) with every report written since the last look.
  void collect() {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir_, ec)) {
      std::ifstream in(entry.path());
      std::stringstream text;
      text << in.rdbuf();
      fs::remove(entry.path(), ec);
      if (text.str().empty()) continue;
      ADD_FAILURE() << "a program this test started reported (" << entry.path().filename().string()
                    << "):\n"
                    << text.str();
    }
  }

  void OnTestEnd(const ::testing::TestInfo&) override { collect(); }

 private:
  fs::path dir_;
};

// Puts the collector in front of the result printer, so that a test it fails is printed as failed.
class ChildReportsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "mk-sanitizer-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return;
    const std::string logPath = "log_path=" + pattern + "/report";
    appendOption("ASAN_OPTIONS", logPath);
    appendOption("UBSAN_OPTIONS", logPath);
    auto& listeners = ::testing::UnitTest::GetInstance()->listeners();
    auto* printer = listeners.Release(listeners.default_result_printer());
    reports_ = new ChildReports(pattern);
    listeners.Append(reports_);
    if (printer) listeners.Append(printer);
  }
  // Children of the whole suite (or ones that ended late) still fail the program.
  void TearDown() override {
    if (reports_) reports_->collect();
  }

 private:
  ChildReports* reports_ = nullptr;  // owned by the listener list
};

[[maybe_unused]] const auto* const environment = ::testing::AddGlobalTestEnvironment(new ChildReportsEnvironment);

}  // namespace

#endif

// Leaks that are the libraries' own, not the tests': libx265 keeps some of its frame-filter buffers after
// x265_encoder_close; libX11 allocates the name of a Unicode keysym ("U00E9") anew on every call and never
// frees it, although it says the name is static; Qt's session bus connection keeps a libdbus buffer to the end.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libx265.so\nleak:XKeysymToString\nleak:libdbus-1.so\n";
}
