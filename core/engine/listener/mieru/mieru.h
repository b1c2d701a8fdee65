#pragma once

// The mieru request handler: answers the request the library read, then hands a CONNECT's stream,
// or each datagram of a UDP association, to the tunnel.

#include <vector>

#include "core/engine/adapter/inbound/inbound.h"
#include "core/engine/constant/tunnel.h"
#include "core/engine/transport/mieru/mieru.h"

namespace core::mierulistener {

using inbound::Addition;
using runtime::Task;

// Owns the stream until it hands it to the tunnel. Returns when a CONNECT was handed over, when a
// UDP association ended, or after the answer to any other command.
Task<void> Handle(mieru::AcceptedConn accepted, constant::TunnelPtr tunnel, std::vector<Addition> additions);

// The metadata of a CONNECT: the host, or the IP (an IPv4-mapped one as IPv4), the port; the user,
// source and inbound addresses of the stream; then the additions.
constant::MetadataPtr ConnectMetadata(const mieru::AcceptedConn& accepted,
                                      const std::vector<Addition>& additions);

}  // namespace core::mierulistener
