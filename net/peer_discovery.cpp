/*
 * Finds the desktop machines of the tailnet and reports which of them answer, how fast and by
 * which route. findDesktopPeers moves the work to a serial queue, where discover lists the nodes,
 * probes the desktop ones concurrently and merges the answers with a fresh node list. A node that
 * does not answer falls back to its cached wake data or recent name, or is left out when neither
 * exists. Wake data of online peers is written to the settings file at the end, which is where the
 * next discovery reads its cache from.
 */
#include "net/peer_discovery.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "sys/runtime.h"
#include "sys/text.h"
#include "sys/text_checks.h"
#include "sys/settings_store.h"

namespace mk {

namespace {

using nlohmann::json;

// Given to each request separately, so a probe that measures twice can wait for two of these.
constexpr auto kProbeTimeout = std::chrono::seconds(2);
// A first answer slower than this is measured again over the connection it set up.
constexpr int kWarmMeasureAboveMs = 100;

// Milliseconds rounded to the nearest whole number, halves away from zero.
int64_t roundedMs(uint64_t ns) { return std::llround(static_cast<double>(ns) / 1e6); }

// The match is exact and case-sensitive; nodes with another system are never probed.
bool desktopOS(const std::string& os) { return os == "macOS" || os == "windows" || os == "linux"; }

double secondsSince1970(Clock& clock) {
  return std::chrono::duration<double>(clock.wallNow().time_since_epoch()).count();
}

// Errors from either source reach the caller: discover lets the first listing fail the whole
// search but tolerates a failed second one.
asio::awaitable<std::vector<TSAccess::Node>> listNodes(const PeerDiscoveryOptions& options) {
  if (options.fetchNodes) {
    auto op = options.fetchNodes();
    co_return co_await std::move(op);
  }
  auto op = fetchTailnetNodes(options.tailscale);
  co_return co_await std::move(op);
}

using ResultChannel = asio::experimental::channel<void(asio::error_code, std::optional<DesktopPeer>)>;

asio::awaitable<std::vector<DesktopPeer>> probeDesktopPeers(std::vector<TSAccess::Node> candidates,
                                                            std::map<std::string, CachedPeerWOL> wakeCache,
                                                            PeerProgress onProgress,
                                                            std::map<std::string, std::string> recentNames,
                                                            PeerClient client) {
  auto ex = co_await asio::this_coro::executor;
  // Room for one result per candidate, so a finished probe can send without waiting for the
  // collecting loop.
  auto channel = std::make_shared<ResultChannel>(ex, candidates.size());
  // Every probe starts before any result is collected.
  for (const auto& node : candidates) {
    std::optional<CachedPeerWOL> cached;
    if (auto it = wakeCache.find(node.id); it != wakeCache.end()) cached = it->second;
    // The lambda captures nothing and takes everything as parameters, because those are kept in
    // the coroutine frame; captures would die with the lambda object at the end of this loop pass
    // while the probe still runs.
    auto probe = [](TSAccess::Node node, std::optional<CachedPeerWOL> cached, bool streaming,
                    std::map<std::string, std::string> names, PeerClient client,
                    std::shared_ptr<ResultChannel> channel) -> asio::awaitable<void> {
      std::optional<DesktopPeer> peer;
      try {
        auto op = probeDesktopPeer(std::move(node), std::move(cached), streaming, std::move(names), client);
        peer = co_await std::move(op);
      } catch (const std::exception&) {
      }
      // A failed probe must send too, as an empty result: the loop below waits for exactly one
      // message per candidate and would otherwise never end.
      co_await channel->async_send(asio::error_code(), std::move(peer), asio::use_awaitable);
    };
    asio::co_spawn(ex, probe(node, cached, static_cast<bool>(onProgress), recentNames, client, channel),
                   asio::detached);
  }
  std::vector<DesktopPeer> collected;
  for (size_t i = 0; i < candidates.size(); ++i) {
    std::optional<DesktopPeer> peer = co_await channel->async_receive(asio::use_awaitable);
    if (!peer) continue;
    collected.push_back(std::move(*peer));
    // Hands over a sorted snapshot of everything collected so far, not just the new peer. An
    // offline result triggers no call but appears in the next snapshot.
    if (collected.back().online && onProgress) onProgress(sortDesktopPeers(collected));
  }
  co_return collected;
}

asio::awaitable<std::vector<DesktopPeer>> discover(std::map<std::string, std::string> recentNames,
                                                   std::optional<std::vector<TSAccess::Node>> given,
                                                   std::filesystem::path settingsFile, PeerProgress onProgress,
                                                   PeerDiscoveryOptions options) {
  std::vector<TSAccess::Node> nodes;
  if (given) {
    nodes = std::move(*given);
  } else {
    auto op = listNodes(options);
    nodes = co_await std::move(op);
  }
  std::vector<TSAccess::Node> candidates;
  for (const auto& n : nodes)
    if (desktopOS(n.os)) candidates.push_back(n);
  auto wakeCache = loadWOLPeerCache(settingsFile);
  auto op = probeDesktopPeers(candidates, std::move(wakeCache), onProgress, recentNames, options.client);
  std::vector<DesktopPeer> results = co_await std::move(op);

  const bool anyOnline = std::any_of(results.begin(), results.end(), [](const DesktopPeer& p) { return p.online; });
  // Tailscale can move a connection from a relay to a direct path once traffic flows, so the nodes
  // are listed again after the probes. With no peer online this would change nothing, as
  // mergeDesktopPeers uses the list only for online peers.
  if (anyOnline) {
    try {
      auto fresh = listNodes(options);
      nodes = co_await std::move(fresh);
    } catch (const std::exception&) {
      // The first list stands in.
    }
  }
  co_return mergeDesktopPeers(results, nodes, settingsFile, secondsSince1970(options.client.timer()));
}

}  // namespace

// Orders names as people expect: digits compare by value, so "Mac 2" comes before "Mac 10", and
// "mac" equals "Mac". The collator is built once, on first use, and kept for the life of the
// process, so a later change of default locale has no effect.
int localizedStandardCompare(const std::string& a, const std::string& b) {
  static const icu::Collator* collator = [] {
    UErrorCode status = U_ZERO_ERROR;
    // The POSIX locale (no LANG) collates by code point; names then sort as in the root locale.
    icu::Locale locale = icu::Locale::getDefault();
    if (std::string(locale.getName()) == "en_US_POSIX" || std::string(locale.getLanguage()).empty())
      locale = icu::Locale::getRoot();
    icu::Collator* c = icu::Collator::createInstance(locale, status);
    if (U_FAILURE(status) || !c) {
      delete c;
      // ICU calls do nothing when handed a failed status, so it must be reset before the second
      // attempt.
      status = U_ZERO_ERROR;
      c = icu::Collator::createInstance(icu::Locale::getRoot(), status);
    }
    if (c) {
      status = U_ZERO_ERROR;
      c->setStrength(icu::Collator::SECONDARY);  // case does not count, accents do
      c->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    }
    return c;
  }();
  // Without a collator, or when a comparison fails, plain byte order still gives a usable sort.
  if (!collator) return a < b ? -1 : (b < a ? 1 : 0);
  UErrorCode status = U_ZERO_ERROR;
  UCollationResult r = collator->compareUTF8(icu::StringPiece(a), icu::StringPiece(b), status);
  if (U_FAILURE(status)) return a < b ? -1 : (b < a ? 1 : 0);
  return r == UCOL_LESS ? -1 : (r == UCOL_GREATER ? 1 : 0);
}

std::vector<DesktopPeer> sortDesktopPeers(std::vector<DesktopPeer> peers) {
  if (peers.size() < 2) return peers;
  // Online peers come first, then names in order; the stable sort keeps peers with equal names in
  // their incoming order.
  std::stable_sort(peers.begin(), peers.end(), [](const DesktopPeer& a, const DesktopPeer& b) {
    if (a.online != b.online) return a.online;
    return localizedStandardCompare(a.name, b.name) < 0;
  });
  return peers;
}

// A current address means "direct" even on an idle node, while a relay counts only on an active
// one: relay "fra" gives "relay:fra" when active and no label when idle.
std::optional<std::string> routeLabel(const TSAccess::Node& node) {
  if (node.curAddr && !trim(*node.curAddr, kWhitespace).empty()) return std::string("direct");
  if (node.active.value_or(false) && node.relay) {
    std::string relay(trim(*node.relay, kWhitespace));
    if (!relay.empty()) return "relay:" + relay;
  }
  return std::nullopt;
}

std::optional<DesktopPeer> offlineDesktopPeer(const TSAccess::Node& node, const std::optional<CachedPeerWOL>& cached,
                                              const std::map<std::string, std::string>& recentNames) {
  DesktopPeer p;
  auto recent = recentNames.find(node.id);
  if (!cached) {
    // A node with neither wake data nor a recent name is not shown at all, so unknown offline
    // machines stay out of the list.
    if (recent == recentNames.end()) return std::nullopt;
    p.name = recent->second;
  } else {
    // The recent name wins over the one stored with the wake data.
    p.name = recent != recentNames.end() ? recent->second : cached->name;
    p.deviceType = cached->deviceType;
    p.lan = cached->lan;
  }
  p.id = node.id;
  p.online = false;
  p.url = node.remoteURL();
  if (node.lastSeen) p.lastSeen = parseISO8601Timestamp(std::string_view(*node.lastSeen));
  return p;
}

std::optional<DesktopPeer> desktopPeerFromDeviceResponse(const PeerReply& reply, const TSAccess::Node& node,
                                                         const std::string& probedURL,
                                                         const std::optional<CachedPeerWOL>& cached, int latencyMs) {
  if (reply.status != 200) return std::nullopt;
  // With exceptions turned off, malformed JSON yields a discarded value, tested on the next line.
  json doc = json::parse(reply.body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto service = doc.find("service");
  // Another web server may answer at the same address; only this service name makes the reply a
  // peer.
  if (service == doc.end() || !service->is_string() || service->get<std::string>() != "marrowkite") return std::nullopt;
  auto name = doc.find("name");
  if (name == doc.end() || !name->is_string()) return std::nullopt;
  DesktopPeer p;
  p.id = node.id;
  p.name = name->get<std::string>();
  p.online = true;
  p.latencyMs = latencyMs;
  p.route = routeLabel(node);
  if (auto v = doc.find("viewing"); v != doc.end() && v->is_boolean()) p.viewing = v->get<bool>();
  if (auto d = doc.find("deviceType"); d != doc.end() && d->is_string()) p.deviceType = d->get<std::string>();
  p.url = probedURL;
  // One element that is not an object makes the whole list ignored, whereas an object with invalid
  // fields is only skipped on its own.
  if (auto lan = doc.find("lan"); lan != doc.end() && lan->is_array() &&
                                  std::all_of(lan->begin(), lan->end(), [](const json& e) { return e.is_object(); })) {
    for (const auto& e : *lan)
      if (auto entry = lanInterfaceFromDictionary(e)) p.lan.push_back(std::move(*entry));
  }
  // Keeps the peer wakeable when its reply holds no valid LAN entry.
  if (p.lan.empty() && cached) p.lan = cached->lan;
  return p;
}

asio::awaitable<std::optional<DesktopPeer>> probeDesktopPeer(TSAccess::Node node, std::optional<CachedPeerWOL> cached,
                                                             bool streaming,
                                                             std::map<std::string, std::string> recentNames,
                                                             PeerClient client) {
  auto url = node.remoteURL();
  // Nodes the tailnet reports as offline, or without a URL, cost no request.
  if (!node.online || !url) co_return offlineDesktopPeer(node, cached, recentNames);
  Clock& clock = client.timer();
  PeerRequest request;
  request.url = *url + "/api/device";
  request.connection = makePeerConnection();  // the second request measures over this one's connection

  const uint64_t t0 = clock.nowNs();
  auto first = client.send(request, kProbeTimeout);
  std::optional<PeerReply> reply = co_await std::move(first);
  if (!reply) co_return offlineDesktopPeer(node, cached, recentNames);
  const int64_t elapsed = roundedMs(clock.nowNs() - t0);
  auto peer = desktopPeerFromDeviceResponse(*reply, node, *url, cached,
                                            static_cast<int>(std::clamp<int64_t>(elapsed, 1, 1 << 30)));
  if (!peer) co_return offlineDesktopPeer(node, cached, recentNames);
  // The first time includes setting up the connection. At 240 ms a second request is timed over
  // the open connection; at exactly 100 ms the first figure stands. Streaming callers skip this so
  // that results reach them sooner.
  if (elapsed <= kWarmMeasureAboveMs || streaming) co_return peer;

  const uint64_t t1 = clock.nowNs();
  auto second = client.send(request, kProbeTimeout);
  std::optional<PeerReply> again = co_await std::move(second);
  // A failed second request leaves the peer online with its first latency. The clamp turns a time
  // that rounds to 0 into 1 ms.
  if (again && again->status == 200)
    peer->latencyMs = static_cast<int>(std::clamp<int64_t>(roundedMs(clock.nowNs() - t1), 1, 1 << 30));
  co_return peer;
}

void persistPeerWakeData(const std::vector<DesktopPeer>& peers, const std::filesystem::path& settingsFile, double now) {
  std::vector<DesktopPeer> selected;
  // Offline peers are left out, since their LAN data came from this same cache.
  for (const auto& p : peers)
    if (p.online && !p.lan.empty()) selected.push_back(p);
  if (selected.empty()) return;
  try {
    modifySettings(settingsFile, [&](json& settings) { mergeWolPeers(settings, selected, now); });
  } catch (const std::exception&) {
    // The discovery result stands even when its wake data could not be stored.
  }
}

// Brings probe results up to date with the given node list, then sorts and stores them. Peers that
// are offline or absent from the list pass through unchanged.
std::vector<DesktopPeer> mergeDesktopPeers(const std::vector<DesktopPeer>& peers,
                                           const std::vector<TSAccess::Node>& nodes,
                                           const std::filesystem::path& settingsFile, double now) {
  std::map<std::string, const TSAccess::Node*> byID;
  // The map points into nodes, which must stay unchanged during the merge; of two nodes with one
  // id the later wins.
  for (const auto& n : nodes) byID[n.id] = &n;
  std::vector<DesktopPeer> merged;
  for (DesktopPeer p : peers) {
    if (p.online)
      if (auto it = byID.find(p.id); it != byID.end()) {
        // Only a known route replaces the old one: "relay:fra" from the probe becomes "direct" if
        // the list now says so, but stays when the list gives no label.
        if (auto route = routeLabel(*it->second)) p.route = route;
        if (!p.url) p.url = it->second->remoteURL();
        p.lastSeen.reset();
      }
    merged.push_back(std::move(p));
  }
  merged = sortDesktopPeers(std::move(merged));
  persistPeerWakeData(merged, settingsFile, now);
  return merged;
}

// onProgress is called on the queue created here, not on the caller's executor, so a callback that
// touches the caller's state must switch over itself. An exception from discover is rethrown to
// the awaiting caller.
asio::awaitable<std::vector<DesktopPeer>> findDesktopPeers(std::map<std::string, std::string> recentNames,
                                                           std::optional<std::vector<TSAccess::Node>> nodes,
                                                           std::filesystem::path settingsFile, PeerProgress onProgress,
                                                           PeerDiscoveryOptions options) {
  // Off the caller's executor: the probes' bookkeeping and the settings file work run on a queue of their
  // own.
  auto op = asio::co_spawn(makeSerialQueue("com.quorvex.marrowkite.peers"),
                           discover(std::move(recentNames), std::move(nodes), std::move(settingsFile),
                                    std::move(onProgress), std::move(options)),
                           asio::use_awaitable);
  co_return co_await std::move(op);
}

}  // namespace mk
