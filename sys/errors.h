#pragma once
// Error values shared across subsystems. Each carries one user-facing English sentence ending in a full stop.
#include <exception>
#include <stdexcept>
#include <string>

namespace mk {

// A desktop-control or request failure with an HTTP-like status (400 bad input, 409 while a change is in
// progress, 500 on failure, ...); the router maps it to the API error reply.
class PlatformError : public std::runtime_error {
 public:
  PlatformError(std::string message, int status = 500) : std::runtime_error(std::move(message)), status_(status) {}
  int status() const { return status_; }
  const char* message() const { return what(); }

 private:
  int status_;
};

// A failure raised by the media pipeline itself.
class MediaError : public std::runtime_error {
 public:
  explicit MediaError(std::string message) : std::runtime_error(std::move(message)) {}
};

// The message a failure carries: its what(), or `fallback` when it is none or not a std::exception.
inline std::string describe(const std::exception_ptr& e, const char* fallback = "Unknown error.") {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
  }
  return fallback;
}

}  // namespace mk
