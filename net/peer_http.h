#pragma once
// Requests from this host to other hosts on the tailnet (discovery probes, relayed wakes, the reverse-control
// probe): https only, TLS verified, no proxy, no redirects, replies capped at 64 KiB, no cache. Requests of
// one session share DNS answers and TLS sessions; requests made through one PeerConnection, one after
// another, reuse its connection.
#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sys/clock.h"

namespace mk {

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

class PeerSession;
class PeerConnection;
// A connection kept for a series of requests to one peer (one at a time).
std::shared_ptr<PeerConnection> makePeerConnection();
// The session of discovery probes and the reverse-control probe.
PeerSession& peerURLSession();
// The session of relayed wake requests.
PeerSession& relayURLSession();

struct PeerRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::string origin;                   // sent as "Origin" when not empty
  std::optional<std::string> jsonBody;  // sent with "Content-Type: application/json"; POST without: empty body
  PeerSession* session = nullptr;       // default: peerURLSession()
  std::shared_ptr<PeerConnection> connection;  // default: a connection of its own
};

// One request: gives nothing on any transport failure, time-out (on `clock`, and libcurl's own) or oversized
// reply.
asio::awaitable<std::optional<PeerReply>> peerRequest(Clock& clock, PeerRequest request, PeerRequestOptions options);

// Who makes the requests of one operation: the clock that times them, the options, and the transport
// (default: peerRequest; tests exchange it to run in memory).
using PeerTransport =
    std::function<asio::awaitable<std::optional<PeerReply>>(PeerRequest request, PeerRequestOptions options)>;
struct PeerClient {
  Clock* clock = nullptr;  // default: the steady clock
  PeerRequestOptions requests;
  PeerTransport transport;

  Clock& timer() const { return clock ? *clock : Clock::steady(); }
  // One request with its own time-out.
  asio::awaitable<std::optional<PeerReply>> send(PeerRequest request, Nanos timeout) const;
};

// The host of an https URL ("https://name:7443" gives "name"), or nothing.
std::optional<std::string> urlHost(const std::string& url);
// "https://host[:port]" of a plain https URL (no user, query or fragment; path empty or "/"), or nothing.
std::optional<std::string> httpsOrigin(const std::string& url);

}  // namespace mk
