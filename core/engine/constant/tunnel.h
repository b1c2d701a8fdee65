#pragma once

// Where inbounds deliver their traffic: the tunnel, inbound UDP packets, UDP flows and their table,
// and the context of one accepted TCP connection.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/utils/uuid.h"
#include "core/engine/constant/conn.h"
#include "core/engine/constant/metadata.h"

namespace core::net {
class BufferedConn;
}

namespace core::constant {

// The write-back half of a packet (the `WriteBack` operation as an interface of its own; a C++
// class cannot share its name with its method).
class WriteBackTarget {
public:
    virtual ~WriteBackTarget() = default;
    // Sends a reply to the client as coming from addr, in the inbound's own framing.
    virtual Task<net::IoResult> WriteBack(std::span<const uint8_t> b, net::AddrPtr addr) = 0;
};
using WriteBackPtr = std::shared_ptr<WriteBackTarget>;

// One datagram received by an inbound.
class UDPPacket : public WriteBackTarget {
public:
    virtual std::span<const uint8_t> Data() const = 0;
    // Releases the packet's buffer; called whether the packet was sent on or not.
    virtual void Drop() = 0;
    // The client's address.
    virtual net::AddrPtr LocalAddr() const = 0;
};
using UDPPacketPtr = std::shared_ptr<UDPPacket>;

// Optional capability of a packet: the inbound's own local address that received it.
class UDPPacketInAddr {
public:
    virtual ~UDPPacketInAddr() = default;
    virtual net::AddrPtr InAddr() const = 0;
};

// A packet with its metadata and a key that is stable for one client address and inbound.
class PacketAdapter : public UDPPacket {
public:
    // Valid while the adapter lives.
    virtual std::string_view Key() const = 0;
    virtual MetadataPtr Metadata() const = 0;
};
using PacketAdapterPtr = std::shared_ptr<PacketAdapter>;

// Pairs an inbound packet with its metadata; the key, taken once, is the packet's LocalAddr text,
// with its network when that is not UDP and the inbound's own address when the packet has one.
PacketAdapterPtr NewPacketAdapter(UDPPacketPtr packet, MetadataPtr metadata);

// What a listener's read loop tells of a datagram before its metadata is made, so that the tunnel
// makes the metadata only for a flow's first datagram and for one to another destination: the
// flow's later datagrams from the same listener to that destination carry the first one's.
struct UDPIntake {
    // The listener; its datagrams of one client take the same additions. Null reuses nothing.
    const void* listener = nullptr;
    // The destination as the client wrote it (the SOCKS address form).
    std::span<const uint8_t> destination;
    // The datagram's full metadata, from context; called only while the datagram is forwarded.
    MetadataPtr (*make)(const void* context, const UDPPacketPtr& packet) = nullptr;
    const void* context = nullptr;
};

// Replies of one UDP flow go to the client endpoint of its newest packet.
class WriteBackProxy : public WriteBackTarget {
public:
    // Atomically replaces the target.
    virtual void UpdateWriteBack(WriteBackPtr target) = 0;
};
using WriteBackProxyPtr = std::shared_ptr<WriteBackProxy>;

// The sending half of one UDP flow.
class PacketSender {
public:
    virtual ~PacketSender() = default;
    // Records that the requested destination was sent to the resolved address, and the reverse;
    // the first mapping for a key stays.
    virtual void AddMapping(const constant::Metadata& originMetadata, const constant::Metadata& metadata) = 0;
    // Stops the flow and drops every packet still queued.
    virtual void Close() = 0;
    // Lets a sniffing wrapper finish reading the domain before the flow is matched.
    virtual Task<Error> DoSniff(MetadataPtr metadata) = 0;
    // Runs the flow's loop until Close.
    virtual Task<void> Process(PacketConnPtr conn, WriteBackProxyPtr proxy) = 0;
    // Maps a reply's source back to the requested destination when a mapping exists.
    virtual netip::Addr RestoreReadFrom(const netip::Addr& addr) = 0;
    // Queues without blocking; drops the packet when closed or full.
    virtual void Send(PacketAdapterPtr packet) = 0;
};
using PacketSenderPtr = std::shared_ptr<PacketSender>;

// The lock that serialises the creation of one per-destination socket of a flow.
class LocalConnLock {
public:
    virtual ~LocalConnLock() = default;
    virtual Task<void> Lock() = 0;
    virtual void Unlock() = 0;
};
using LocalConnLockPtr = std::shared_ptr<LocalConnLock>;

// The table of live UDP flows; every operation is safe from any task.
class NatTable {
public:
    virtual ~NatTable() = default;
    virtual bool AddForLocalConn(std::string_view lAddr, std::string_view addr, net::PacketConnPtr conn) = 0;
    virtual void Delete(std::string_view key) = 0;
    virtual void DeleteForLocalConn(std::string_view lAddr, std::string_view addr) = 0;
    virtual void DeleteLockForLocalConn(std::string_view lAddr, std::string_view key) = 0;
    virtual net::PacketConnPtr GetForLocalConn(std::string_view lAddr, std::string_view addr) = 0;
    // The existing sender (loaded true), or the one the factory made, called exactly once per key.
    virtual std::pair<PacketSenderPtr, bool> GetOrCreate(std::string_view key,
                                                         const std::function<PacketSenderPtr()>& maker) = 0;
    // Null when the flow does not exist.
    virtual std::pair<LocalConnLockPtr, bool> GetOrCreateLockForLocalConn(std::string_view lAddr,
                                                                          std::string_view key) = 0;
    virtual void RangeForLocalConn(std::string_view lAddr,
                                   const std::function<bool(std::string_view, const net::PacketConnPtr&)>& visit) = 0;
};

// Where every inbound delivers its traffic.
class Tunnel {
public:
    virtual ~Tunnel() = default;
    // Takes the connection and serves it to the end; an inbound awaits it on a task of its own per
    // connection. The tunnel closes the connection when done.
    virtual Task<void> HandleTCPConn(net::ConnPtr conn, MetadataPtr metadata) = 0;
    // Matches and dials as HandleTCPConn does, for an inbound that then speaks to the destination
    // itself (the HTTP proxy's plain requests): the tracked outbound, or null when none is dialled.
    // The default serves an in-memory pipe with HandleTCPConn and hands back its near end.
    virtual Task<net::ConnPtr> DialTCPConn(MetadataPtr metadata);
    // Never blocks: queues to a UDP worker, or drops the packet when that worker's queue is full.
    virtual void HandleUDPPacket(UDPPacketPtr packet, MetadataPtr metadata) = 0;
    // The same for a listener's read loop, which awaits it before it reads on: it returns once the
    // packet is queued or dropped, and while the packet's flow has no room it waits, so the
    // datagrams that come meanwhile are dropped by the kernel before any work.
    virtual Task<void> ForwardUDPPacket(UDPPacketPtr packet, MetadataPtr metadata);
    // ForwardUDPPacket of a datagram whose metadata the intake makes. The default makes it at once;
    // the intake must stay valid until the returned task ends.
    virtual Task<void> ForwardUDPIntake(UDPPacketPtr packet, const UDPIntake& intake);
    virtual constant::NatTable& NatTable() = 0;
};
using TunnelPtr = std::shared_ptr<Tunnel>;

// One accepted TCP connection as the tunnel sees it.
class ConnContext {
public:
    virtual ~ConnContext() = default;
    virtual std::shared_ptr<net::BufferedConn> Conn() const = 0;
    virtual utils::UUID ID() const = 0;
    virtual MetadataPtr Metadata() const = 0;
};
using ConnContextPtr = std::shared_ptr<ConnContext>;

}  // namespace core::constant
