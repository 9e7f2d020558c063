#include "test_support.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>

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

ScopedLocale::ScopedLocale(const char* name) {
  if (const char* now = setlocale(LC_ALL, nullptr)) old_ = now;
  active_ = setlocale(LC_ALL, name) != nullptr;
}

ScopedLocale::~ScopedLocale() {
  if (!old_.empty()) setlocale(LC_ALL, old_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    setenv(name_.c_str(), old_->c_str(), 1);
  else
    unsetenv(name_.c_str());
}

DescriptorHog::DescriptorHog(size_t limit) {
  rlimit old{};
  if (getrlimit(RLIMIT_NOFILE, &old) != 0) return;
  old_ = std::make_pair(uint64_t(old.rlim_cur), uint64_t(old.rlim_max));
  rlimit low = old;
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, limit);
  setrlimit(RLIMIT_NOFILE, &low);
}

DescriptorHog::~DescriptorHog() { release(); }

void DescriptorHog::fill(size_t spare) {
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
  for (size_t i = 0; i < spare && !held_.empty(); ++i) {
    ::close(held_.back());
    held_.pop_back();
  }
}

void DescriptorHog::release() {
  for (int fd : held_) ::close(fd);
  held_.clear();
  if (old_) {
    rlimit old{rlim_t(old_->first), rlim_t(old_->second)};
    setrlimit(RLIMIT_NOFILE, &old);
    old_.reset();
  }
}

}  // namespace mk::test
