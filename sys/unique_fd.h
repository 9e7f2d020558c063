/*
 * Moving hands the descriptor over and leaves -1 behind, so a single owner closes it; copying is
 * deleted.
 */
#pragma once
// An owned file descriptor, closed when the owner goes.
#include <unistd.h>

#include <utility>

namespace mk {

class UniqueFD {
 public:
  UniqueFD() = default;
  explicit UniqueFD(int fd) : fd_(fd) {}
  ~UniqueFD() { reset(); }
  UniqueFD(UniqueFD&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFD& operator=(UniqueFD&& o) noexcept {
    // Without this check a self-move would close the descriptor in reset() and be left holding -1.
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFD(const UniqueFD&) = delete;
  UniqueFD& operator=(const UniqueFD&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace mk
