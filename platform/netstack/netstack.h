#pragma once

// A userspace TCP/IP stack for a TUN device: it is fed raw IPv4 and IPv6 packets, terminates TCP
// connections and UDP flows to ANY destination address (routed addresses included), answers echo
// requests, and writes the packets it makes through an output callback or the device it runs on.
// Accepted streams are `net::Conn`s and UDP flows `net::PacketConn`s, handed to a Handler.
//
// A stack lives on one loop (the one that made it): Input, Flush, Tick and the handler's calls run
// there, and its connections complete their operations there (a call from another loop hops
// there). Timers are one periodic tick per stack, never a timer per segment.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/net/conn.h"
#include "core/engine/common/netip/netip.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/runtime.h"

namespace platform::netstack {

using core::Error;
using core::Result;
using core::netip::Addr;
using core::netip::AddrPort;
using core::runtime::Task;
using Clock = std::chrono::steady_clock;

// What the stack hands on. Every call comes on the stack's loop and must not wait: a handler that
// serves a connection starts a task of its own.
class Handler {
  public:
    virtual ~Handler() = default;
    // A TCP connection from source to destination has completed its handshake.
    virtual void NewConnection(core::net::ConnPtr conn, AddrPort source, AddrPort destination) = 0;
    // The first datagram of a UDP flow from source arrived for destination. The flow reads the
    // datagrams of that source (to that destination, or to any with endpoint-independent NAT;
    // ReadFrom gives the destination of each) and writes answers with WriteTo, whose address
    // becomes the answer's source. It ends after the UDP timeout without traffic.
    virtual void NewPacketConnection(core::net::PacketConnPtr flow, AddrPort source,
                                     AddrPort destination) = 0;
    // Whether the stack answers an echo request (ICMP or ICMPv6) to destination itself; false when
    // the handler took the request (message: the ICMP header and data, its checksum checked) to
    // relay it elsewhere, or drops it.
    virtual bool AnswerPing(const Addr& source, const Addr& destination, std::span<const uint8_t> message) {
        return true;
    }
};

// The TCP congestion controller every connection of a stack runs.
enum class Congestion { kReno, kCubic, kBbr, kBbr3 };

// "reno", "cubic", "bbr" or "bbr3" (lower case); nothing for any other name.
std::optional<Congestion> CongestionByName(std::string_view name);

// A packet the stack made, ready for the device.
using OutputFunc = std::function<void(std::span<const uint8_t> packet)>;

struct Options {
    uint32_t mtu = 9000;
    std::chrono::seconds udpTimeout{300};
    std::chrono::seconds icmpTimeout{10};
    // One UDP flow per source instead of per source and destination.
    bool endpointIndependentNat = false;
    // Per connection: what the reader may leave unread (the receive window follows it) and what a
    // writer may have unacknowledged.
    size_t receiveBuffer = 1 << 20;
    size_t sendBuffer = 1 << 20;
    // Bounds against floods: handshakes in progress, connections, UDP flows, datagrams queued per
    // flow, out-of-order segments kept per connection.
    size_t maxHalfOpen = 4096;
    size_t maxConnections = 65536;
    size_t maxUdpFlows = 16384;
    size_t udpQueue = 256;
    size_t maxOutOfOrder = 64;
    // Keep-alive probes after this much silence (zero: none), every interval, given up after count.
    std::chrono::milliseconds keepAliveIdle{std::chrono::seconds(60)};
    std::chrono::milliseconds keepAliveInterval{std::chrono::seconds(15)};
    int keepAliveCount = 4;
    std::chrono::milliseconds timeWait{std::chrono::seconds(1)};
    std::chrono::milliseconds minRto{200};
    Congestion congestion = Congestion::kReno;
    // A tunnel end's own addresses: when set, the stack takes only packets to these prefixes (the
    // rest is counted and dropped, never forwarded), accepts no connection and no flow, and
    // delivers UDP only to the sockets that DialUDP and ListenUDP opened.
    std::vector<core::netip::Prefix> localPrefixes;
    // Where packets go; unset while the stack runs on a device (AttachDevice).
    OutputFunc output;
    // The stack's clock; tests pass their own and call Tick themselves (the periodic tick is then
    // not started).
    std::function<Clock::time_point()> clock;
};

// Counters, for tests and diagnostics (the stack's loop only).
struct Stats {
    uint64_t packetsIn = 0, packetsOut = 0;
    uint64_t malformed = 0;  // bad lengths, versions, headers
    uint64_t badChecksum = 0;
    uint64_t fragments = 0;    // dropped: no reassembly
    uint64_t unsupported = 0;  // other protocols
    uint64_t synDropped = 0;   // over maxHalfOpen or maxConnections
    uint64_t resetsSent = 0;
    uint64_t retransmits = 0;
    uint64_t fastRetransmits = 0;
    uint64_t outOfOrderDropped = 0;
    uint64_t udpDropped = 0;
    uint64_t echoReplies = 0;
    uint64_t deviceDropped = 0;  // the device would not take a packet
    uint64_t foreign = 0;        // a tunnel end's: not for its own prefixes
    uint64_t queueDropped = 0;   // a tunnel end's: Read fell behind
};

class Stack {
  public:
    virtual ~Stack() = default;
    // Handles one IP packet (the stack's loop only). Packets that fail a check are dropped and
    // counted.
    virtual void Input(std::span<const uint8_t> packet) = 0;
    // Sends what a batch of Input left pending (acknowledgements, window updates).
    virtual void Flush() = 0;
    // Runs the timers; the periodic tick calls it unless Options::clock is set.
    virtual void Tick() = 0;
    // Opens a TCP connection outward from local (port 0: an ephemeral one) to remote.
    virtual Task<Result<core::net::ConnPtr>> DialTCP(core::runtime::ContextPtr ctx, AddrPort local,
                                                     AddrPort remote) = 0;
    // A UDP socket at local (port 0: an ephemeral one) that sends to any address, or, with remote
    // set, only to remote and only from it.
    virtual Task<Result<core::net::PacketConnPtr>> OpenUDP(AddrPort local, std::optional<AddrPort> remote) = 0;
    // Runs the stack on a TUN descriptor (IFF_TUN | IFF_NO_PI, made non-blocking here): packets are
    // read in batches and written to it. The descriptor stays the caller's; Close stops using it.
    // vnetHeader: the size of the virtio-net header in front of every packet (IFF_VNET_HDR with
    // checksum and TCP segmentation offload), 0 without: reads may then be TCP super-packets whose
    // checksum the device vouches for, and writes carry an empty header.
    virtual Error AttachDevice(int fd, size_t vnetHeader = 0) = 0;
    // Resets every connection, ends every flow and stops the tick and the device.
    virtual void Close() = 0;
    virtual const Stats& Counters() const = 0;
    virtual size_t ConnectionCount() const = 0;
    virtual size_t FlowCount() const = 0;
};
using StackPtr = std::shared_ptr<Stack>;

// Makes a stack on the current loop (HomeLoop() off the loops).
Result<StackPtr> NewStack(Options options, std::shared_ptr<Handler> handler);

// The stack as the inner end of a VPN tunnel: packets leave through batched Read and come in
// through Write, and connections are dialed outward from the tunnel's own addresses. Every
// operation may be called from any loop; the stack's own work runs on the loop that made it.
struct TunnelOptions {
    std::vector<core::netip::Prefix> prefixes;
    uint32_t mtu = 1408;
    // Keep-alive on every TCP connection: first probe after this much silence (zero: none), every
    // interval, given up after count.
    std::chrono::milliseconds keepAliveIdle{0};
    std::chrono::milliseconds keepAliveInterval{std::chrono::seconds(15)};
    int keepAliveCount = 9;
    Congestion congestion = Congestion::kReno;
    // Packets made but not yet read; more are dropped.
    size_t queue = 1024;
    // Out-of-order segments kept per connection: a whole receive window's worth, as the stack
    // sends no selective acknowledgements and a sender beyond the tunnel learns of one hole at a
    // time; the bytes stay bounded by the receive buffer.
    size_t maxOutOfOrder = 2048;
    // The loop the stack lives on; null: the current one.
    core::runtime::Loop* loop = nullptr;
};

class Tunnel {
  public:
    virtual ~Tunnel() = default;
    // The most packets one Read or Write handles.
    virtual size_t BatchSize() const = 0;
    // Waits for the packets the stack made: packet i into bufs[i] from offset on, its length into
    // sizes[i]; the count, or ErrClosed once closed.
    virtual Task<Result<size_t>> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                      size_t offset) = 0;
    // Hands packets from the tunnel (each from offset on) to the stack.
    virtual Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) = 0;
    // An unspecified local address (or port) lets the stack pick its own address of the remote's
    // family (and an ephemeral port).
    virtual Task<Result<core::net::ConnPtr>> DialTCP(core::runtime::ContextPtr ctx, AddrPort local, AddrPort remote) = 0;
    virtual Task<Result<core::net::PacketConnPtr>> DialUDP(core::runtime::ContextPtr ctx, AddrPort local,
                                                           AddrPort remote) = 0;
    virtual Task<Result<core::net::PacketConnPtr>> ListenUDP(core::runtime::ContextPtr ctx, AddrPort local) = 0;
    virtual uint32_t MTU() const = 0;
    // The controller its TCP connections run.
    virtual Congestion CongestionControl() const = 0;
    virtual Error Close() = 0;
    // The stack's counters (its loop only).
    virtual const Stats& Counters() const = 0;
};
using TunnelPtr = std::shared_ptr<Tunnel>;

// Makes a tunnel end on the current loop (HomeLoop() off the loops).
Result<TunnelPtr> NewTunnel(TunnelOptions options);

// Opens /dev/net/tun as the device name (IFF_TUN | IFF_NO_PI); the descriptor, or the error.
Result<int> OpenTun(const std::string& name);

}  // namespace platform::netstack
