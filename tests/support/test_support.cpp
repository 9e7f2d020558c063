#include "test_support.h"

#include <stdlib.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace mk::test {

std::string withoutCandidates(const std::string& sdp) {
  return std::regex_replace(sdp, std::regex("a=candidate:[^\r\n]*\r?\n"), "");
}

std::string recordedOffer(const std::string& name) {
  std::ifstream in(std::string(MK_SOURCE_DIR) + "/tests/rtc/fixtures/" + name, std::ios::binary);
  if (!in) throw std::runtime_error("no recorded offer " + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return withoutCandidates(ss.str());
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "mk-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave folders without permissions behind; give them back so removal works.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  if (const char* v = getenv(name)) old_ = v;
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    setenv(name_.c_str(), old_->c_str(), 1);
  else
    unsetenv(name_.c_str());
}

}  // namespace mk::test
