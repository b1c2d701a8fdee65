#pragma once

// Plain sockets without options: listeners, and a direct TCP dial for tests and loopback helpers.
// The outbound dialer (interface binding, dual-stack racing, socket options) builds its own sockets.

#include "core/engine/common/net/conn.h"
#include "core/engine/common/runtime/context.h"

namespace core::net {

// Listens on ap ("127.0.0.1:0" style); the port 0 picks a free one.
Result<ListenerPtr> ListenTCP(const netip::AddrPort& ap);
Result<PacketConnPtr> ListenUDP(const netip::AddrPort& ap);
// Connects to ap, ending early with the context's error when it ends.
Task<Result<ConnPtr>> DialTCP(runtime::ContextPtr ctx, netip::AddrPort ap);

}  // namespace core::net
