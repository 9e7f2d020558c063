/*
 * Wakes a machine from here when one of its LAN entries is on a local LAN, and otherwise asks
 * online peers over HTTPS to send the packet. The command-line entry runs discovery for relay
 * candidates if no target is local, then hands over to the common wake routine. That routine tries
 * the local send first, then walks targets and candidates in their given order until one relay
 * succeeds. A failed relay request is thrown as an error, which the walk takes as the signal to
 * move on.
 */
#include "net/relay_wake.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "sys/errors.h"
#include "sys/platform_description.h"

namespace mk {

asio::awaitable<std::string> relayWakeRequest(std::string peerURL, std::string mac,
                                              std::optional<std::string> broadcast, PeerClient client) {
  nlohmann::json body{{"mac", mac}};
  // An empty broadcast is treated like a missing one: the field is left out of the body.
  if (broadcast && !broadcast->empty()) body["broadcast"] = *broadcast;
  PeerRequest r;
  r.method = "POST";
  r.url = peerURL + "/api/wake";
  r.origin = peerURL;
  r.jsonBody = body.dump();
  r.session = &relayURLSession();
  auto op = client.send(std::move(r), std::chrono::seconds(5));
  std::optional<PeerReply> reply = co_await std::move(op);
  const std::string host = urlHost(peerURL).value_or("");
  if (!reply) throw PlatformError("Could not reach " + (host.empty() ? std::string("the relay host") : host) + ".", 502);
  // With exceptions off, a malformed body gives a discarded value; it becomes an empty object, so
  // the status alone then decides the outcome.
  nlohmann::json doc = nlohmann::json::parse(reply->body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) doc = nlohmann::json::object();
  if (reply->status == 200) {
    if (auto via = doc.find("via"); via != doc.end() && via->is_string() && !via->get<std::string>().empty())
      co_return via->get<std::string>();
    co_return host.empty() ? std::string("peer") : host;
  }
  // The peer's own error text is passed on, but under 502 whatever status the peer sent.
  if (auto error = doc.find("error"); error != doc.end() && error->is_string())
    throw PlatformError(error->get<std::string>(), 502);
  throw PlatformError("Relay host returned HTTP " + std::to_string(reply->status) + ".", 502);
}

asio::awaitable<WakeResult> relayWake(std::vector<LANInterface> targets, std::optional<std::string> broadcastOverride,
                                      std::vector<DesktopPeer> candidates, std::string label,
                                      std::optional<std::vector<LANInterface>> local, WakeSender sender,
                                      RelayRequest relay, PeerClient client) {
  if (auto sent = wakeOnLocalLAN(targets, broadcastOverride, label, local, sender))
    co_return WakeResult{sent->mac, sent->via, false};

  const bool hasOverride = broadcastOverride && !broadcastOverride->empty();
  for (const auto& entry : targets) {
    std::optional<std::string> broadcast;
    if (hasOverride)
      broadcast = *broadcastOverride;
    else if (!entry.broadcast.empty())
      broadcast = entry.broadcast;
    for (const auto& peer : candidates) {
      // Checked before the URL is dereferenced below; one matching LAN entry is then enough to
      // make the peer a candidate.
      if (!peer.online || !peer.url) continue;
      bool onLAN = false;
      for (const auto& l : peer.lan)
        if (sameLAN(entry.subnet, entry.ip, l.ip, l.subnet)) {
          onLAN = true;
          break;
        }
      if (!onLAN) continue;
      std::optional<std::string> via;
      try {
        if (relay) {
          auto op = relay(*peer.url, entry.mac, broadcast);
          via = co_await std::move(op);
        } else {
          auto op = relayWakeRequest(*peer.url, entry.mac, broadcast, client);
          via = co_await std::move(op);
        }
      } catch (const std::exception&) {
        continue;  // the next candidate may do better
      }
      // `via` is set here, since a failed request has already moved on; an empty answer falls back
      // to the peer's name.
      co_return WakeResult{entry.mac, via->empty() ? peer.name : *via, true};
    }
  }

  std::string lans;
  for (const auto& entry : targets) {
    if (!lans.empty()) lans += ", ";
    lans += entry.subnet.empty() ? entry.ip : entry.subnet;
  }
  throw PlatformError("Not on " + lans + " and no online Marrowkite peer on that LAN is available to relay Wake-on-LAN.",
                      409);
}

asio::awaitable<WakeResult> wakeFromCommandLine(std::vector<LANInterface> targets,
                                                std::optional<std::string> broadcastOverride,
                                                std::filesystem::path settingsFile, PeerDiscoveryOptions options,
                                                std::optional<std::vector<LANInterface>> local, WakeSender sender) {
  // Read once and passed on to relayWake, so that the decision to run discovery and the local send
  // rest on the same interface list.
  const std::vector<LANInterface> interfaces = local ? *local : lanInterfaces();
  const bool onLocalLAN = std::any_of(targets.begin(), targets.end(), [&](const LANInterface& t) {
    return isOnLocalLAN(interfaces, t.subnet, t.ip);
  });
  std::vector<DesktopPeer> candidates;
  if (!onLocalLAN) {
    try {
      auto op = findDesktopPeers({}, std::nullopt, settingsFile, {}, options);
      candidates = co_await std::move(op);
    } catch (const std::exception&) {
      // No relay candidates; the wake still says why it could not be sent.
    }
  }
  // The empty relay argument makes relayWake use relayWakeRequest with the client that discovery
  // was given.
  auto op = relayWake(std::move(targets), std::move(broadcastOverride), std::move(candidates), platform::kThisComputer,
                      interfaces, std::move(sender), {}, options.client);
  co_return co_await std::move(op);
}

}  // namespace mk
