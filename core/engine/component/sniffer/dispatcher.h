#pragma once

// Finds a connection's real domain from its first bytes (TLS ClientHello, HTTP request, QUIC
// Initial) and writes it into the connection's metadata. The tunnel calls TCPSniff on each new
// stream and UDPSniff when it makes the sender of a new UDP flow, while sniffing is on.

#include <memory>

#include "core/engine/common/net/conn.h"
#include "core/engine/constant/metadata.h"
#include "core/engine/constant/tunnel.h"

namespace core::net {
class BufferedConn;
}

namespace core::sniffer {

using runtime::Task;

class Dispatcher {
public:
    virtual ~Dispatcher() = default;
    // The tunnel sniffs only while this is true.
    virtual bool Enable() const = 0;
    // Peeks (never consumes) the stream's first bytes; true when a sniffed name was applied to the
    // metadata. A failure never fails the connection.
    virtual Task<bool> TCPSniff(const std::shared_ptr<net::BufferedConn>& conn,
                                const constant::MetadataPtr& metadata) = 0;
    // The sender the UDP flow is to use: the given one, or a sniffing wrapper around it.
    virtual constant::PacketSenderPtr UDPSniff(const constant::PacketAdapterPtr& packet,
                                               constant::PacketSenderPtr sender) = 0;
};
using DispatcherPtr = std::shared_ptr<Dispatcher>;

}  // namespace core::sniffer
