// The connection path cache on the virtual clock, with the node list given in memory.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "net/ts_path_cache.h"
#include "test_support.h"

using namespace mk;
using namespace std::chrono_literals;

namespace {

TSAccess::Node node(std::string id, std::optional<std::string> curAddr, std::optional<std::string> relay) {
  TSAccess::Node n;
  n.id = std::move(id);
  n.curAddr = std::move(curAddr);
  n.relay = std::move(relay);
  return n;
}

}  // namespace

TEST(PathCache, PathOfANode) {
  // A current address wins over a relay. Text is trimmed first, so a blank address counts as none
  // and "  fra \n" becomes relay:fra; an empty relay gives no path.
  struct Case {
    std::optional<std::string> curAddr, relay, want;
  } cases[] = {
      {"203.0.113.5:41641", std::nullopt, "direct"},
      {"  \t", "  fra \n", "relay:fra"},
      {"203.0.113.5:41641", "fra", "direct"},
      {std::nullopt, "", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TSAccess::PathCache::pathOf(node("n", c.curAddr, c.relay)), c.want) << c.curAddr.value_or("-");
}

TEST(PathCache, RefreshesAtFiveSecondsAndKeepsTheOldTableOnFailure) {
  asio::io_context ctx;
  VirtualClock clock;
  int fetches = 0;
  bool fail = false;
  std::vector<TSAccess::Node> nodes = {node("n1", "1.2.3.4:1", std::nullopt), node("n2", std::nullopt, "nyc")};
  // Captures by reference, so later changes to nodes and fail take effect at the next fetch. The
  // exception surfaces when the cache awaits the coroutine.
  TSAccess::PathCache cache(clock, [&]() -> asio::awaitable<std::vector<TSAccess::Node>> {
    ++fetches;
    if (fail) throw TSAccess::AccessError("Connect to Tailscale.", false);
    co_return nodes;
  });
  auto path = [&](const char* id) { return test::runAwaitable(ctx, cache.path(id)); };

  EXPECT_EQ(path("n1"), "direct");  // the first call always fetches
  EXPECT_EQ(path("n2"), "relay:nyc");
  EXPECT_EQ(path("unknown"), std::nullopt);
  EXPECT_EQ(fetches, 1);

  clock.advance(4999ms);
  nodes = {node("n1", std::nullopt, "fra")};
  // At 4999 ms the old table still answers, although the node list has already changed.
  EXPECT_EQ(path("n1"), "direct");
  EXPECT_EQ(fetches, 1);
  clock.advance(1ms);  // exactly 5 s old
  EXPECT_EQ(path("n1"), "relay:fra");
  EXPECT_EQ(path("n2"), std::nullopt) << "the table is replaced whole";
  EXPECT_EQ(fetches, 2);

  // A failed fetch does not renew the table's age, so both calls below fetch again, taking the
  // count from 2 to 4.
  fail = true;
  clock.advance(10s);
  EXPECT_EQ(path("n1"), "relay:fra") << "a failed fetch keeps the old answers";
  EXPECT_EQ(path("n1"), "relay:fra");
  EXPECT_EQ(fetches, 4) << "and the next call tries again";
  fail = false;
  EXPECT_EQ(path("n1"), "relay:fra");
  EXPECT_EQ(fetches, 5);
  // The clock has not moved since the successful fetch, so the table is fresh and the count stays
  // at 5.
  EXPECT_EQ(path("n1"), "relay:fra");
  EXPECT_EQ(fetches, 5);
}
