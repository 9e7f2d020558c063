#pragma once
// Who the Direct Network listener lets in: the configuration admitted against, the token check of a share
// link or passcode, the session cookie that later requests carry, and the per-address window of failed
// attempts. Pure apart from the clock; not synchronised (its owner holds a lock around each call).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>

#include "sys/clock.h"
#include "sys/direct_config.h"

namespace mk {

class DirectAdmission {
 public:
  enum class Verdict { admitted, refused, rateLimited };

  // Failed attempts one address may make within the window before it is turned away.
  static constexpr size_t kFailureLimit = 5;
  static constexpr auto kFailureWindow = std::chrono::seconds(60);

  explicit DirectAdmission(const Clock& clock) : clock_(clock) {}

  const DirectNetworkConfig& config() const { return config_; }
  // A new configuration in force; every recorded failure is forgotten.
  void configure(DirectNetworkConfig config);
  // On, with a token: the listener admits anyone at all.
  bool isOpen() const { return config_.enabled && !config_.token.empty(); }

  // A token presented by `client` (share link or passcode). A full failure window refuses it unseen; a
  // wrong one counts against the client; the right one clears the client's failures.
  Verdict checkToken(const std::string& client, std::string_view presented);
  // Whether `client` has used up its failed attempts for now.
  bool isRateLimited(const std::string& client);

  // Whether a Cookie header carries the session cookie of the current token.
  bool cookieAccepted(const std::string* cookieHeader) const;
  // The Set-Cookie value that admits later requests under `token`.
  static std::string cookieFor(const std::string& token);

 private:
  void prune(std::deque<uint64_t>& failures, uint64_t now) const;

  const Clock& clock_;
  DirectNetworkConfig config_;
  std::map<std::string, std::deque<uint64_t>> failures_;  // monotonic ns of each failed attempt
};

}  // namespace mk
