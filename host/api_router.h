#pragma once
// The host API router: one HostResponse for every admitted request under /api/ that the HTTP front does not
// answer itself. It holds no state; every operation is reached through the host controller.
#include <asio/awaitable.hpp>

#include <memory>

#include "http/host_http_server.h"
#include "http/host_response.h"

namespace mk {

class HostController;

// Moves to the controller's executor (the main actor) and runs there to the end. Never fails: every
// failure becomes the API error reply.
asio::awaitable<HostResponse> handleAPIRequest(std::shared_ptr<HostController> host, HostRequest request);

}  // namespace mk
