/*
 * Answers the command line's peer and wake calls by running the network layer's coroutines to
 * their end on an event loop made for that one call, so callers see plain blocking functions.
 * Discovery errors reach the caller as exceptions. A wake turns its errors into a returned string
 * instead, and looks for relays only when no target is on a local network.
 */
#include "ui/cli/tailnet_peers.h"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <exception>

#include "net/peer_discovery.h"
#include "net/relay_wake.h"
#include "net/wake_on_lan.h"
#include "net/wol_peer.h"
#include "sys/settings_store.h"

namespace mk::cli {

namespace {

template <typename T>
T runToEnd(asio::awaitable<T> task) {
  asio::io_context ctx;
  // Keeps run() from returning while the task waits on something this loop does not know of, such
  // as another thread. The completion handler must release it, or run() would never end.
  auto guard = asio::make_work_guard(ctx);
  std::optional<T> result;
  std::exception_ptr error;
  asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) error = e;
    else result = std::move(value);
    guard.reset();
  });
  ctx.run();
  // Rethrown only after the loop has ended; past this point the handler has filled the result, so
  // reading it is valid.
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

}  // namespace

std::vector<TSAccess::Node> TailnetPeerServices::fetchTailnetNodes() { return runToEnd(mk::fetchTailnetNodes()); }

std::vector<DesktopPeer> TailnetPeerServices::findDesktopPeers(const std::filesystem::path& settingsFile) {
  return runToEnd(mk::findDesktopPeers({}, std::nullopt, settingsFile));
}

std::vector<LANInterface> TailnetPeerServices::lanTargetsForWake(const std::string& target,
                                                                 const std::filesystem::path& settingsFile) {
  return mk::lanTargetsForWake(target, resolveWakeTarget(target, settingsFile));
}

std::variant<std::monostate, WakeResult, std::string> TailnetPeerServices::wakeFromCommandLine(
    const std::vector<LANInterface>& entries, const std::optional<std::string>& broadcast,
    const std::string& senderName) {
  try {
    const auto local = lanInterfaces();
    bool onLocalLAN = false;
    for (const auto& e : entries) onLocalLAN = onLocalLAN || isOnLocalLAN(local, e.subnet, e.ip);
    std::vector<DesktopPeer> relays;
    // One local target is enough to skip discovery. With no entries the flag stays false and
    // discovery runs.
    if (!onLocalLAN) {
      try {
        relays = runToEnd(mk::findDesktopPeers({}, std::nullopt, settingsFileURL()));
      } catch (const std::exception&) {
        // Without discovery there is nobody to relay through; the wake still tries and says why it failed.
      }
    }
    const mk::WakeResult r = runToEnd(relayWake(entries, broadcast, std::move(relays), senderName, local));
    return WakeResult{r.via, r.mac};
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

void TailnetPeerServices::sendWakeOnLAN(const std::string& mac, const std::optional<std::string>& broadcast) {
  mk::sendWakeOnLAN(mac, broadcast);
}

}  // namespace mk::cli
