#pragma once
// Small helpers shared by the test suites.
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "sys/clock.h"

namespace mk::test {

// `sdp` without its a=candidate lines.
std::string withoutCandidates(const std::string& sdp);
// A recorded browser offer from tests/rtc/fixtures without its candidates: the recording's host candidates
// are on a LAN address, and a live engine given them would send its checks there.
std::string recordedOffer(const std::string& name = "chromium_offer.sdp");

// A fresh folder under the system's temporary folder, removed with its content on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable for the life of the object and restores the old value afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);  // value nullptr unsets
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The German locale of a desktop, whose decimal separator is ",". tools/test generates it (locale-gen).
inline constexpr const char* kCommaLocale = "de_DE.UTF-8";

// Switches every category of the C library's locale to `name` for the life of the object, as Qt does for
// the desktop's locale; active() is false when the system does not have that locale.
class ScopedLocale {
 public:
  explicit ScopedLocale(const char* name);
  ~ScopedLocale();
  ScopedLocale(const ScopedLocale&) = delete;
  ScopedLocale& operator=(const ScopedLocale&) = delete;
  bool active() const { return active_; }

 private:
  std::string old_;
  bool active_ = false;
};

// Uses up the process's descriptors, for tests of what happens when they run out. The soft open-files
// limit is lowered to at most `limit` first (quick to fill; each test runs in a process of its own); the
// limit and the descriptors are given back by release() or on destruction.
class DescriptorHog {
 public:
  explicit DescriptorHog(size_t limit = 1024);
  ~DescriptorHog();
  DescriptorHog(const DescriptorHog&) = delete;
  DescriptorHog& operator=(const DescriptorHog&) = delete;
  // Holds descriptors until only `spare` are left free.
  void fill(size_t spare = 0);
  void release();

 private:
  std::vector<int> held_;
  std::optional<std::pair<uint64_t, uint64_t>> old_;  // soft and hard limit before
};

// Runs handlers of `ctx` and advances `clock` to each next deadline until `done()` holds or `limit` of
// virtual time has passed. Gives whether `done()` held.
template <typename Done>
bool runVirtual(asio::io_context& ctx, VirtualClock& clock, Done done,
                Nanos limit = std::chrono::hours(1)) {
  const uint64_t end = clock.nowNs() + static_cast<uint64_t>(limit.count());
  for (;;) {
    ctx.restart();
    ctx.poll();
    if (done()) return true;
    uint64_t next = clock.nextDeadlineNs();
    if (next == 0 || next > end) return done();
    clock.advance(Nanos(next - clock.nowNs()));
  }
}

// Runs a coroutine to completion on `ctx` (real time), rethrowing its exception.
template <typename T>
T runAwaitable(asio::io_context& ctx, asio::awaitable<T> aw) {
  std::optional<T> result;
  std::exception_ptr error;
  asio::co_spawn(ctx, std::move(aw), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) result = std::move(v);
  });
  ctx.restart();
  ctx.run();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

inline void runAwaitable(asio::io_context& ctx, asio::awaitable<void> aw) {
  std::exception_ptr error;
  asio::co_spawn(ctx, std::move(aw), [&](std::exception_ptr e) { error = e; });
  ctx.restart();
  ctx.run();
  if (error) std::rethrow_exception(error);
}

}  // namespace mk::test
