#pragma once

// The inner inbound: connections and datagram sockets the core makes for itself (its own HTTP
// requests, servers' fallback dials) handed to the tunnel like any inbound traffic, so the rules
// decide how they leave the machine.

#include <string_view>
#include <utility>

#include "core/engine/common/net/conn.h"
#include "core/engine/constant/tunnel.h"

namespace core::inner {

// "tunnel uninitialized": HandleTcp or HandleUdp without a tunnel.
extern const Error ErrTunnelUninitialized;
// "short buffer": a reply longer than the reader's buffer (the rest is lost).
extern const Error ErrShortBuffer;

// The tunnel that serves inner connections; null until the tunnel starts.
void SetTunnel(constant::TunnelPtr tunnel);
constant::TunnelPtr Tunnel();
// What the configuration apply calls once the tunnel admits inner connections.
inline void New(constant::TunnelPtr tunnel) { SetTunnel(std::move(tunnel)); }

// Gives the tunnel one end of a pipe with metadata of type "Inner", source process "korvan" and
// the special proxy (when not empty), destined for the address (host:port); returns the other end.
Result<net::ConnPtr> HandleTcp(const constant::TunnelPtr& tunnel, std::string_view address,
                               std::string_view specialProxy);

// A datagram socket of the core's own whose every datagram goes to the tunnel as an inner one
// (through the special proxy, when not empty); replies come back through ReadFrom. The address
// given back is the target's. Networks "udp", "udp4", "udp6"; the target must be host:port.
// Each connection's local address is "inner-udp-N", so the tunnel keeps a session per socket.
Result<std::pair<net::PacketConnPtr, net::AddrPtr>> HandleUdp(const constant::TunnelPtr& tunnel,
                                                              std::string_view network,
                                                              std::string_view target,
                                                              std::string_view specialProxy);

}  // namespace core::inner
