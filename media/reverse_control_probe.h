#pragma once
// Asks a viewer's own host whether it is viewing this host at the moment (GET), or tells it to stop (POST,
// for a direction switch). Any failure to ask counts as "not viewing": the probe never blocks a session
// because of the network.
#include <asio/awaitable.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "media/media_service.h"
#include "sys/clock.h"

namespace mk {

// ReverseControlActive (media/media_service.h): the peer reports that it is viewing this host.

// How requests to other hosts are made. TLS verification is always on; tests trust their own CA and point a
// peer's name at a loopback port.
struct PeerRequestOptions {
  std::string caFile;                  // empty: the system's trust store
  std::vector<std::string> connectTo;  // "host:port:connect-host:connect-port" overrides
  Nanos timeout = std::chrono::seconds(3);
};

struct PeerReply {
  long status = 0;
  std::string body;
};

// One https request to another host: no proxy, no redirects, TLS verified, reply at most 64 KiB. Gives
// nothing on any transport failure, time-out (on `clock`) or oversized reply. `origin` is sent as the Origin
// header when not empty; `post` sends an empty POST.
asio::awaitable<std::optional<PeerReply>> peerRequest(Clock& clock, std::string url, bool post, std::string origin,
                                                      PeerRequestOptions options);

// The viewer's node as the session start knows it: its operating system ("OS" of the tailnet status) and
// its web URL ("https://" + DNS name + ":7443"), if any.
struct ReverseControlPeer {
  std::string os;
  std::optional<std::string> remoteURL;
};

// Throws ReverseControlActive only when the peer answered {"viewing": true} and `post` is false.
asio::awaitable<void> probeReverseControl(Clock& clock, ReverseControlPeer peer, bool post,
                                          PeerRequestOptions options = {});

}  // namespace mk
