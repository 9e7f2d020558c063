#pragma once
// How the tailnet carries a node's traffic ("direct", or "relay:" + the relay's name), from the node list of
// the Tailscale status, kept for 5 seconds so that frequent statistics requests do not run the tool each
// time. The table lives on a serial queue of its own.
#include <asio/awaitable.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "net/ts_access.h"
#include "sys/clock.h"
#include "sys/runtime.h"

namespace mk {

class TSAccess::PathCache {
 public:
  using Fetch = std::function<asio::awaitable<std::vector<TSAccess::Node>>()>;
  static constexpr auto kMaxAge = std::chrono::seconds(5);

  // `fetch` lists the tailnet's nodes (default: fetchTailnetNodes with the default tool lookup).
  explicit PathCache(Clock& clock = Clock::steady(), Fetch fetch = {});
  static PathCache& shared();

  // The node's path, or nothing when it has none or is unknown. A table 5 seconds old or older is rebuilt
  // first; when that fails the old table answers and the next call tries again.
  asio::awaitable<std::optional<std::string>> path(std::string nodeID);

  // The path of one node as its status shows it: a non-blank "CurAddr" is "direct", else a non-blank
  // "Relay" is "relay:" + the trimmed name.
  static std::optional<std::string> pathOf(const TSAccess::Node& node);

 private:
  asio::awaitable<std::optional<std::string>> lookup(std::string nodeID);

  Clock& clock_;
  Fetch fetch_;
  Strand strand_;
  std::optional<uint64_t> fetchedAt_;  // none: the distant past
  std::map<std::string, std::string> paths_;
};

}  // namespace mk
