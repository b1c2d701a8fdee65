#pragma once

// The one handler through which protocol servers hand their decoded streams and datagrams to the
// tunnel: it builds the connection metadata, applies the inbound's additions, and recognises the
// magic destinations with which clients ask for a multiplexed session, UDP over the stream, or
// per-datagram addresses, serving those before any routing.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine/adapter/inbound/inbound.h"
#include "core/engine/common/buf/buf.h"
#include "core/engine/common/net/conn.h"
#include "core/engine/common/utils/uuid.h"
#include "core/engine/constant/tunnel.h"
#include "core/engine/listener/config/config.h"
#include "core/engine/transport/socks5/socks5.h"

namespace core::sing {

using inbound::Addition;
using runtime::Task;

// The multiplexed session's destination, as the outbounds write it.
inline constexpr std::string_view kMuxHost = "sp.mux.arpa";
inline constexpr std::string_view kMuxCoolHost = "v1.mux.cool";
inline constexpr std::string_view kUoTLegacyHost = "sp.udp-over-tcp.arpa";
inline constexpr std::string_view kUoTHost = "sp.v2.udp-over-tcp.arpa";
inline constexpr std::string_view kPacketAddrHost = "sp.packet-addr.v2fly.arpa";

extern const Error ErrNotSpecialFqdn;             // "not special fqdn"
extern const Error ErrAddressInvalid;             // "address is invalid"
extern const Error ErrWriteBackToClosed;          // "writeBack to closed connection"
extern const Error ErrPacketAddrFqdnUnsupported;  // "packetaddr: fqdn unsupported"

struct ListenerConfig {
    constant::TunnelPtr Tunnel;
    constant::Type Type = constant::Type::HTTP;
    std::vector<Addition> Additions;
    std::chrono::nanoseconds UDPTimeout{0};  // carried for the servers
    listenerconfig::MuxOption MuxOption;
};

// What a protocol service knows of one stream or association.
struct InboundMetadata {
    std::string Protocol;
    net::SocksAddr Source{netip::Addr(), 0};
    net::SocksAddr Destination{netip::Addr(), 0};
};

// What a server passes down with a stream: its own additions, the local address the client
// reached, and the user it authenticated.
struct InboundContext {
    std::vector<Addition> Additions;
    net::AddrPtr InAddr;
    std::string User;
};

// Sends a datagram back to the client of a service's own UDP session.
class PacketWriter {
  public:
    virtual ~PacketWriter() = default;
    virtual Task<net::IoResult> WritePacket(std::span<const uint8_t> payload, const net::AddrPtr& from) = 0;
    // The local address the datagrams arrived on; null when unknown.
    virtual net::AddrPtr LocalAddr() const { return nullptr; }
};
using PacketWriterPtr = std::shared_ptr<PacketWriter>;

class ListenerHandler : public std::enable_shared_from_this<ListenerHandler> {
  public:
    // Hands one decoded stream to the tunnel; an error only for the magic destinations.
    Task<Error> NewConnection(InboundContext ctx, net::ConnPtr conn, InboundMetadata metadata);
    // Reads datagrams until the association ends, each handed to the tunnel; nil for an ordinary end.
    Task<Error> NewPacketConnection(InboundContext ctx, net::PacketConnPtr conn, InboundMetadata metadata);
    // One datagram of a service's own session table; key names the client's session.
    void NewPacket(const InboundContext& ctx, const net::SocksAddr& key, buf::Buffer payload,
                   const InboundMetadata& metadata, PacketWriterPtr writer);
    // Logs an error of the protocol service.
    void NewError(const Error& err) const;
    // The same handler for another inbound kind.
    std::shared_ptr<ListenerHandler> TypeMutation(constant::Type type) const;
    // A stream whose destination the server decoded itself; on an error of a magic destination the
    // stream is closed.
    Task<void> HandleSocket(const socks5::Addr& target, net::ConnPtr conn, std::vector<Addition> additions);
    // The same for a server that tells its client whether the destination was reached: it returns
    // once the tunnel dialled (the relay goes on in a task of its own), or with the error when
    // nothing was dialled. Magic destinations are served as HandleSocket does and count as reached.
    Task<Error> DialSocket(const socks5::Addr& target, net::ConnPtr conn, std::vector<Addition> additions);
    // Serves a stream to one of the four magic stream destinations.
    Task<Error> ParseSpecialFqdn(InboundContext ctx, net::ConnPtr conn, InboundMetadata metadata);

    const utils::UUID& ID() const { return id_; }
    constant::Type Type() const { return config_.Type; }
    uint64_t BrutalSendBps() const { return sendBps_; }
    uint64_t BrutalReceiveBps() const { return receiveBps_; }

  private:
    friend std::pair<std::shared_ptr<ListenerHandler>, Error> NewListenerHandler(ListenerConfig config);
    void handlePacket(const InboundContext& ctx, constant::UDPPacketPtr packet, const net::SocksAddr& source,
                      const net::SocksAddr& destination, net::AddrPtr inAddr);

    ListenerConfig config_;
    utils::UUID id_;
    uint64_t sendBps_ = 0, receiveBps_ = 0;
};
using ListenerHandlerPtr = std::shared_ptr<ListenerHandler>;

std::pair<ListenerHandlerPtr, Error> NewListenerHandler(ListenerConfig config);

// One datagram in the per-datagram address form (type 1 IPv4 or 2 IPv6, port, payload): its
// address and payload, or nothing when it is not of that form.
std::optional<std::pair<net::AddrPtr, std::span<const uint8_t>>> DecodePacketAddr(std::span<const uint8_t> d);

// The four stream destinations served by the handler itself.
bool IsSpecialFqdn(std::string_view host);
InboundMetadata ConvertMetadata(const constant::Metadata& metadata);
// True for a time-out, a closed connection or pipe, a reset or a cancelled context.
bool ShouldIgnorePacketError(const Error& err);

}  // namespace core::sing
