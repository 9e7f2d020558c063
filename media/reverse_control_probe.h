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
#include "net/peer_http.h"
#include "sys/clock.h"

namespace mk {

// ReverseControlActive (media/media_service.h): the peer reports that it is viewing this host.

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
