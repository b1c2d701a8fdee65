#pragma once

// Configured inbounds and how they open their sockets.

#include <memory>
#include <string>
#include <vector>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/constant/tunnel.h"

namespace core::constant {

// An inbound's option record.
class InboundConfig {
public:
    virtual ~InboundConfig() = default;
    // True when both would build the same inbound, so an unchanged inbound keeps running.
    virtual bool Equal(const InboundConfig& other) const = 0;
    virtual std::string Name() const = 0;
};
using InboundConfigPtr = std::shared_ptr<const InboundConfig>;

// One configured inbound.
class InboundListener {
public:
    virtual ~InboundListener() = default;
    virtual std::string Address() const = 0;
    virtual Error Close() = 0;
    virtual InboundConfigPtr Config() const = 0;
    // Starts listening and delivers every accepted connection and datagram to the tunnel.
    virtual Error Listen(TunnelPtr tunnel) = 0;
    virtual std::string Name() const = 0;
    // ip:port (IPv6 in brackets), one per port joined by "," for a port range.
    virtual std::string RawAddress() const = 0;
};
using InboundListenerPtr = std::shared_ptr<InboundListener>;

// How an inbound opens its sockets, so that a caller can substitute its own.
class InboundListenConfig {
public:
    virtual ~InboundListenConfig() = default;
    virtual Result<net::ListenerPtr> Listen(runtime::ContextPtr ctx, const std::string& network,
                                            const std::string& address) = 0;
    virtual Result<net::PacketConnPtr> ListenPacket(runtime::ContextPtr ctx, const std::string& network,
                                                    const std::string& address) = 0;
};

// A protocol server that listens on several addresses.
class MultiAddrListener {
public:
    virtual ~MultiAddrListener() = default;
    virtual std::vector<net::AddrPtr> AddrList() const = 0;
    virtual Error Close() = 0;
    // Its server configuration as JSON text.
    virtual std::string Config() const = 0;
};

}  // namespace core::constant
