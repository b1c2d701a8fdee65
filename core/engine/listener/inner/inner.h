#pragma once

// The inner inbound: connections the core makes for itself (its own HTTP requests) handed to the
// tunnel like any inbound connection, so the rules decide how they leave the machine.

#include <string_view>

#include "core/engine/common/net/conn.h"
#include "core/engine/constant/tunnel.h"

namespace core::inner {

// "tunnel uninitialized": HandleTcp without a tunnel.
extern const Error ErrTunnelUninitialized;

// The tunnel that serves inner connections; null until the tunnel starts.
void SetTunnel(constant::TunnelPtr tunnel);
constant::TunnelPtr Tunnel();

// Gives the tunnel one end of a pipe with metadata of type "Inner", source process "korvan" and
// the special proxy (when not empty), destined for the address (host:port); returns the other end.
Result<net::ConnPtr> HandleTcp(const constant::TunnelPtr& tunnel, std::string_view address,
                               std::string_view specialProxy);

}  // namespace core::inner
