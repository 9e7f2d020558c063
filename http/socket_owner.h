#pragma once
// Which local user owns the other end of a TCP connection made on this machine, through the kernel's socket
// diagnostics (NETLINK_SOCK_DIAG). Used to refuse other users' processes on the loopback listener.
#include <asio/ip/tcp.hpp>

#include <optional>
#include <sys/types.h>

namespace mk {

// `local` and `remote` are the endpoints of our accepted socket; the peer's socket is the one bound to
// `remote` and connected to `local`. Nothing when the kernel knows no such socket (the peer is elsewhere or
// already gone) or the lookup fails.
std::optional<uid_t> tcpPeerOwnerUid(const asio::ip::tcp::endpoint& local, const asio::ip::tcp::endpoint& remote);

}  // namespace mk
