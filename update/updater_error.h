#pragma once
// The one error value the updater raises itself: the domain "MarrowkiteUpdater", a code and the user-facing
// message that reaches alerts, logs and the state document. Failures of the platform (transport, file
// system, starting a tool) pass through as their own exceptions.
#include <stdexcept>
#include <string>

namespace mk {

class UpdaterError : public std::runtime_error {
 public:
  static constexpr const char* kDomain = "MarrowkiteUpdater";
  UpdaterError(int code, std::string message) : std::runtime_error(std::move(message)), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// A transport failure of one request (no answer, TLS refused, time-out), with the transport's own text.
class UpdateTransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace mk
