#pragma once

// Connections over the operating system's sockets. Include only where sockets are made.
//
// A socket connection lives on one loop: an accepted one is bound to the loop of its first
// operation (where its handler runs), any other to the loop that made it. Reads and writes run there
// without a lock, completing in place when the socket is ready and waiting for readiness otherwise;
// an idle connection holds no buffer of its own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <sys/socket.h>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/net/rawconn.h"
#include "core/engine/common/runtime/context.h"

namespace core::net {

// The socket address of ap for a socket of family af (AF_INET, or AF_INET6 where IPv4 maps in).
std::pair<sockaddr_storage, socklen_t> ToSockaddr(const netip::AddrPort& ap, int af);
// The address and port of a socket address; an IPv4-mapped IPv6 address comes back as IPv4.
netip::AddrPort FromSockaddr(const sockaddr* sa, socklen_t len);
// The scope id of an IPv6 zone (a number or an interface name); 0 for none or an unknown name.
uint32_t ScopeID(std::string_view zone);

// Take ownership of a connected socket descriptor.
ConnPtr NewTCPConn(int fd);
// What an accepted socket has from its listener: TCP_NODELAY (set on the listener, which its
// accepted sockets inherit), and the local address when every accepted socket has the listener's.
struct AcceptedFrom {
    bool noDelay = false;
    std::optional<netip::AddrPort> local;
};
// Takes a socket accept4 made non-blocking, with the peer address it gave.
ConnPtr NewAcceptedTCPConn(int fd, const sockaddr* peer, socklen_t len, const AcceptedFrom& from = {});
ConnPtr NewUnixConn(int fd, std::string localName = {}, std::string remoteName = {});
// Takes a datagram socket; it lives on the calling loop.
PacketConnPtr NewUDPConn(int fd);

// Connects fd, a TCP socket the caller made and set up, to remote, ending early when ctx ends. The
// connection lives on the calling loop. The error is the bare cause ("connect: ..." or ctx's error)
// for the caller to wrap; fd is closed on failure. af is the socket's family when the caller made
// the socket non-blocking itself, else 0 (the family is asked of the socket).
Task<Result<ConnPtr>> ConnectTCP(runtime::ContextPtr ctx, int fd, netip::AddrPort remote, int af = 0);

}  // namespace core::net
