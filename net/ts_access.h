#pragma once
// Tailscale through its command-line tool only: finding the tool, running it, reading "status --json",
// checking that status for the HTTPS serve route, listing the tailnet's nodes and identifying the tailnet
// device a viewer's request came from. The serve route itself is in ts_serve.cpp, the connection path cache
// in ts_path_cache.h. Every operation here blocks while the tool runs: call them from background threads
// (the asynchronous forms do that).
#include <asio/awaitable.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sys/clock.h"

namespace mk {

class ProcessCanceller;

// Where the tool is looked for and how long one run may take.
struct TailscaleCLI {
  // The directories searched first, as in PATH; none: this process's PATH at the call.
  std::optional<std::string> searchPath;
  // Tried after the search path, in order; none: kDefaultTailscalePaths.
  std::optional<std::vector<std::string>> fixedPaths;
  // A run that takes longer is killed and reaped and fails with a retryable error.
  Nanos timeout = std::chrono::seconds(30);
};

inline const std::vector<std::string> kDefaultTailscalePaths = {
    "/Applications/Tailscale.app/Contents/MacOS/Tailscale", "/opt/homebrew/bin/tailscale",
    "/usr/local/bin/tailscale", "/usr/bin/tailscale"};

struct TSAccess {
  struct Node {
    std::string id;                          // "ID"
    std::vector<std::string> addresses;      // "TailscaleIPs"; empty when absent
    bool online = false;                     // "Online"
    std::optional<std::string> lastSeen;     // "LastSeen"
    std::string os;                          // "OS"
    std::string dnsName;                     // "DNSName", may end in "."
    std::optional<bool> active;              // "Active"
    std::optional<std::string> curAddr;      // "CurAddr"
    std::optional<std::string> relay;        // "Relay"
    // "https://" + the DNS name trimmed of "." at both ends + ":7443"; none when the trimmed name is empty
    // or is not a plain host name (letters, digits, "-", "_" and ".").
    std::optional<std::string> remoteURL() const;
    // The host of remoteURL(): the trimmed DNS name.
    std::optional<std::string> remoteHost() const;
    bool operator==(const Node&) const = default;
  };

  // A Tailscale access failure: a user-facing message and whether trying again may help.
  class AccessError : public std::runtime_error {
   public:
    AccessError(std::string message, bool retry) : std::runtime_error(std::move(message)), retry_(retry) {}
    const char* message() const { return what(); }
    bool retry() const { return retry_; }
    bool operator==(const AccessError& o) const { return std::string_view(what()) == o.what() && retry_ == o.retry_; }

   private:
    bool retry_;
  };

  // The parsed status document.
  struct State {
    std::string backendState;
    std::optional<Node> selfNode;
    std::optional<std::map<std::string, Node>> peerMap;
    std::optional<std::vector<std::string>> certDomains;
  };

  // The status accepted for the serve route.
  struct ValidatedStatus {
    std::string url;
    std::string host;
    std::vector<std::string> addresses;
    std::vector<std::string> certDomains;
    std::vector<Node> peerNodes;
  };

  // Who is viewing: this machine's Tailscale addresses (IPv4 first) and the viewer's node.
  struct Link {
    std::vector<std::string> localAddresses;
    Node viewer;
  };

  class PathCache;

  std::string url;                     // this host's HTTPS link on the tailnet, the remote origin
  std::vector<std::string> addresses;  // this host's own Tailscale addresses
  std::vector<Node> peerNodes;         // the tailnet's other nodes as found at set-up

  static constexpr int kServePort = 7443;
  // What a refusal of the tool to this user ("Access denied", as for a user who is not its operator) is
  // reported as: the one command that mends it. Retried like any tool failure, so the fix takes by itself.
  static constexpr const char* kOperatorNeeded =
      "Tailscale refused this user. Run `sudo tailscale set --operator=$USER` once; Marrowkite then connects "
      "by itself.";
  static const std::string& localAPIHostPort();  // "127.0.0.1:17581"
  static const std::string& localAPIURL();       // "http://127.0.0.1:17581"

  // The first candidate (the search path's "tailscale" entries, then the fixed paths) that is an executable
  // file and exits 0 for "--version"; AccessError "Connect Tailscale to continue." when none is.
  static std::string tailscalePath(const TailscaleCLI& cli = {}, const ProcessCanceller* canceller = nullptr);
  // Runs the tool with TERM=dumb and /dev/null as input; gives its standard output when it exits 0.
  static std::string run(const TailscaleCLI& cli, const std::string& path, const std::vector<std::string>& args,
                         const ProcessCanceller* canceller = nullptr);
  // PlatformError 400 "Invalid JSON object." unless an object; AccessError without a string "BackendState".
  static State parseStatus(std::string_view bytes);
  // "status --json" parsed, with a running backend required.
  static State runningStatus(const TailscaleCLI& cli, const std::string& path,
                             const ProcessCanceller* canceller = nullptr);
  static ValidatedStatus validateForServe(std::string_view bytes);
  // The nodes of the "Peer" object of a running backend; no address or certificate check.
  static std::vector<Node> peers(const TailscaleCLI& cli = {}, const ProcessCanceller* canceller = nullptr);
  static Link identifyViewer(const std::optional<std::string>& clientAddress, const TailscaleCLI& cli = {},
                             const ProcessCanceller* canceller = nullptr);

  // Checks the status, then makes sure port 7443 serves this host privately, creating the route when the
  // port is free (ts_serve.cpp).
  static TSAccess ensureServeSync(const TailscaleCLI& cli = {}, const ProcessCanceller* canceller = nullptr);
  // ensureServeSync on a thread of its own; cancelling the awaiting task kills the running tool and throws
  // operation_aborted.
  static asio::awaitable<TSAccess> ensureServe(TailscaleCLI cli = {});

  static bool isRetryable(const std::exception& e) {
    auto* a = dynamic_cast<const AccessError*>(&e);
    return a && a->retry();
  }
};

// TSAccess::peers on a thread of its own.
asio::awaitable<std::vector<TSAccess::Node>> fetchTailnetNodes(TailscaleCLI cli = {});

// The text of the admin console's DNS page in the certificate message.
inline constexpr const char* kTailscaleAdminDNSURL = "https://login.tailscale.com/admin/dns";

}  // namespace mk
