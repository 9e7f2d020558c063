#pragma once
// The Tailscale access value and its tailnet nodes. Until Tailscale access is built on this platform the host
// controller never holds one, so every reader sees it absent.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace mk {

struct TSAccess {
  struct Node {
    std::string id;                      // "ID"
    std::vector<std::string> addresses;  // "TailscaleIPs"
    bool online = false;                 // "Online"
    std::optional<std::string> lastSeen; // "LastSeen"
    std::string os;                      // "OS"
    std::string dnsName;                 // "DNSName"
    // "https://" + the DNS name trimmed of "." at both ends + ":7443"; none when the trimmed name is empty.
    std::optional<std::string> remoteURL() const;
  };

  // A Tailscale access failure: a user-facing message and whether trying again may help.
  class AccessError : public std::runtime_error {
   public:
    AccessError(std::string message, bool retry) : std::runtime_error(std::move(message)), retry_(retry) {}
    bool retry() const { return retry_; }

   private:
    bool retry_;
  };

  std::string url;                     // this host's HTTPS link on the tailnet
  std::vector<std::string> addresses;  // this host's own Tailscale addresses
  std::vector<Node> nodes;

  static bool isRetryable(const std::exception& e) {
    auto* a = dynamic_cast<const AccessError*>(&e);
    return a && a->retry();
  }
};

}  // namespace mk
