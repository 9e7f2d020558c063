/*
 * Answers path queries from a table of node ID to path that is refilled from the tailnet's node
 * list once it is too old. Each query goes through path, which runs lookup on the strand; the
 * table and its timestamp have no other guard, so lookup must not be run elsewhere.
 */
#include "net/ts_path_cache.h"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "sys/text.h"
#include "sys/text_checks.h"

namespace mk {

TSAccess::PathCache::PathCache(Clock& clock, Fetch fetch)
    : clock_(clock), fetch_(std::move(fetch)), strand_(makeSerialQueue("com.quorvex.marrowkite.tailscale.paths")) {
  if (!fetch_) fetch_ = [] { return fetchTailnetNodes(); };
}

TSAccess::PathCache& TSAccess::PathCache::shared() {
  static PathCache* cache = new PathCache();  // never released: lookups may still be queued at exit
  return *cache;
}

std::optional<std::string> TSAccess::PathCache::pathOf(const TSAccess::Node& node) {
  if (node.curAddr && !trim(*node.curAddr, kWhitespace).empty()) return std::string("direct");
  if (node.relay) {
    std::string relay(trim(*node.relay, kWhitespace));
    if (!relay.empty()) return "relay:" + relay;
  }
  return std::nullopt;
}

asio::awaitable<std::optional<std::string>> TSAccess::PathCache::path(std::string nodeID) {
  // This only creates the coroutine; its body starts once co_spawn runs it on the strand.
  auto found = lookup(std::move(nodeID));
  co_return co_await asio::co_spawn(strand_, std::move(found), asio::use_awaitable);
}

asio::awaitable<std::optional<std::string>> TSAccess::PathCache::lookup(std::string nodeID) {
  const uint64_t maxAge = static_cast<uint64_t>(std::chrono::duration_cast<Nanos>(kMaxAge).count());
  if (!fetchedAt_ || clock_.nowNs() - *fetchedAt_ >= maxAge) {
    // Re-entrant here: another lookup may start its own fetch meanwhile; the last rebuild to finish wins.
    std::optional<std::vector<TSAccess::Node>> nodes;
    try {
      nodes = co_await fetch_();
    } catch (const std::exception&) {
    }
    if (nodes) {
      std::map<std::string, std::string> table;
      // Nodes without a path get no entry, so they answer like unknown IDs.
      for (const auto& n : *nodes)
        if (auto p = pathOf(n)) table[n.id] = *p;
      paths_ = std::move(table);
      // Stamped after the fetch, so a slow tool run does not use up the table's lifetime.
      fetchedAt_ = clock_.nowNs();
    }
  }
  auto it = paths_.find(nodeID);
  if (it == paths_.end()) co_return std::nullopt;
  co_return it->second;
}

}  // namespace mk
