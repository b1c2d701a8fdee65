#pragma once

// The outbound side's connections and the dialer seam: what adapters return and what they dial with.
// Coroutine operations take their arguments by value or by shared pointer, since they outlive the
// caller's expression.

#include <functional>
#include <memory>
#include <span>
#include <string>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/constant/metadata.h"

namespace core::constant {

using runtime::ContextPtr;
using runtime::Task;

class ProxyAdapter;

// What every proxied connection reports about its path. Implementations keep their chains in a
// ConnChains: groups append on the dialing task while a connection listing reads them.
class Connection {
public:
    virtual ~Connection() = default;
    // Appends the adapter's name to the adapter chain and its provider name (possibly empty) to
    // the provider chain, so both chains always have the same length.
    virtual void AppendToChains(const ProxyAdapter& adapter) = 0;
    virtual Chain Chains() const = 0;
    virtual Chain ProviderChains() const = 0;
    // The host or IP (without port) that the connection reached; the host of the adapter's server
    // address when the remote address cannot be read.
    virtual std::string RemoteDestination() const = 0;
};

// A proxied stream connection.
class Conn : public net::ExtendedConn, public Connection {};
using ConnPtr = std::shared_ptr<Conn>;

// The result of WaitReadFrom: a datagram read without copying. The caller calls release, when
// present, once it is done with the payload.
struct WaitReadResult {
    std::span<const uint8_t> payload;
    std::function<void()> release;
    net::AddrPtr addr;
    Error err;
};

// A proxied datagram connection.
class PacketConn : public net::PacketConn, public Connection {
public:
    // When the metadata has no DstIP, resolves its host with the adapter's own resolver and IP
    // preference and stores the address; fails as "can't resolve ip: %w".
    virtual Task<Error> ResolveUDP(ContextPtr ctx, MetadataPtr metadata) = 0;
    virtual Task<WaitReadResult> WaitReadFrom() = 0;
};
using PacketConnPtr = std::shared_ptr<PacketConn>;

// The socket-opening seam below the adapters.
class Dialer {
public:
    virtual ~Dialer() = default;
    // network is "tcp", "tcp4", "tcp6", "udp", ...; address is host:port. Ends with the context.
    virtual Task<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network, std::string address) = 0;
    // A datagram socket suited to reach rAddrPort.
    virtual Task<Result<net::PacketConnPtr>> ListenPacket(ContextPtr ctx, std::string network, std::string address,
                                                          netip::AddrPort rAddrPort) = 0;
};
using DialerPtr = std::shared_ptr<Dialer>;

}  // namespace core::constant
