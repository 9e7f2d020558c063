#include "media/reverse_control_probe.h"

#include <nlohmann/json.hpp>

namespace mk {

asio::awaitable<void> probeReverseControl(Clock& clock, ReverseControlPeer peer, bool post,
                                          PeerRequestOptions options) {
  if (peer.os != "macOS" && peer.os != "windows" && peer.os != "linux") co_return;
  if (!peer.remoteURL) co_return;
  std::optional<std::string> origin = httpsOrigin(*peer.remoteURL);
  if (!origin) co_return;
  std::string url = *origin + "/api/control-state";
  std::string originHeader = post ? *origin : std::string();
  PeerRequest r;
  r.method = post ? "POST" : "GET";
  r.url = std::move(url);
  r.origin = std::move(originHeader);
  auto request = peerRequest(clock, std::move(r), std::move(options));
  std::optional<PeerReply> reply = co_await std::move(request);
  if (!reply || reply->status != 200) co_return;
  nlohmann::json doc = nlohmann::json::parse(reply->body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) co_return;
  auto it = doc.find("viewing");
  if (it == doc.end() || !it->is_boolean()) co_return;
  if (it->get<bool>() && !post) throw ReverseControlActive();
}

}  // namespace mk
