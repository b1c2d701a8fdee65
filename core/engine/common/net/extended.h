#pragma once

// The packet-buffer side of connections: making any connection extended, the cached-bytes hook of
// the stream copier, and the searches along the wrapper chain.

#include "core/engine/common/buf/buf.h"
#include "core/engine/common/net/conn.h"

namespace core::net {

// A connection that is already extended is returned unchanged; any other is wrapped so that its
// packet-buffer reads and writes go through plain reads and writes.
ExtendedConnPtr NewExtendedConn(ConnPtr conn);

// A source that holds bytes it read earlier. The stream copier writes them out first.
class CachedReader {
  public:
    virtual ~CachedReader() = default;
    // All bytes held, as a view (not taken from the allocator) that is valid until the next
    // operation on the source; a null buffer when none are held.
    virtual buf::Buffer ReadCached() = 0;
};

// A wrapper that only counts the bytes passing through it (a tracker): the stream copier may skip it
// and tells it what it moved instead. CountRead: bytes read from it; CountWrite: bytes written to it.
class CountingConn {
  public:
    virtual ~CountingConn() = default;
    virtual void CountRead(size_t n) = 0;
    virtual void CountWrite(size_t n) = 0;
};

// A wrapper that may let the stream copier go around it later, while bytes already pass through
// it (a flow that leaves its secure layer mid-stream): the copier watches its ReaderReplaceable
// (WriterReplaceable) while the matching flag here holds, and unwraps again once it turns true.
class LaterReplaceable {
  public:
    virtual ~LaterReplaceable() = default;
    virtual bool ReaderPossiblyReplaceable() const = 0;
    virtual bool WriterPossiblyReplaceable() const = 0;
};

// A connection that may still owe its early-data handshake.
class EarlyDataConn {
  public:
    virtual ~EarlyDataConn() = default;
    virtual bool NeedHandshake() const = 0;
};

// What a zero-copy datagram read hands over: the datagram in a buffer that the caller owns and
// releases (Release, or destruction, gives its storage back). A null buffer means no data.
struct WaitReadFromResult {
    buf::Buffer buffer;
    AddrPtr addr;
    Error err;
    std::span<uint8_t> Data() const { return buffer.IsNull() ? std::span<uint8_t>() : buffer.Bytes(); }
};

// A packet connection that also reads without copying into a pooled buffer.
class EnhancePacketConn : public PacketConn {
  public:
    virtual Task<WaitReadFromResult> WaitReadFrom() = 0;
};
using EnhancePacketConnPtr = std::shared_ptr<EnhancePacketConn>;

// One datagram of a batch: the room it is read into (or the bytes sent), the count read, and the
// peer as a small value. With segmentation offload, segment is the size of each datagram coalesced
// into (read) or to be cut from (write) the buffer; 0 for one plain datagram.
struct Datagram {
    std::span<uint8_t> buffer;
    size_t n = 0;
    netip::AddrPort addr;
    uint16_t segment = 0;
};

// A datagram socket that moves many datagrams per system call (recvmmsg, sendmmsg), for QUIC, the
// TUN stack and the DNS server.
class BatchPacketConn {
  public:
    virtual ~BatchPacketConn() = default;
    // Waits for at least one datagram and reads as many as are there, at most batch.size(); each
    // entry's n, addr and segment are set. n is the count of entries read (0 with the error).
    virtual Task<IoResult> ReadBatch(std::span<Datagram> batch) = 0;
    // Sends every entry of batch, waiting while the socket's buffer is full; entries with a segment
    // are cut into datagrams of that size by the kernel where it can, by this call where it cannot.
    // n is the count of entries sent before an error stopped it.
    virtual Task<IoResult> WriteBatch(std::span<const Datagram> batch) = 0;
    // Turns receive offload on (datagrams of one sender arrive coalesced); false where the kernel
    // lacks it.
    virtual bool EnableGRO() = 0;
    // Whether the kernel cuts segmented sends itself.
    virtual bool GSO() const = 0;
};

// The capability of a packet connection to read into and write from packet buffers; destinations
// may carry a domain name (SocksAddr) instead of an IP.
class BufferPacketConn {
  public:
    virtual ~BufferPacketConn() = default;
    // Reads one datagram into the buffer's free room and returns its source.
    virtual Task<Result<AddrPtr>> ReadPacket(buf::Buffer& buffer) = 0;
    virtual Task<Error> WritePacket(buf::Buffer& buffer, AddrPtr destination) = 0;
};
using BufferPacketConnPtr = std::shared_ptr<BufferPacketConn>;

// How a read waiter shapes the buffers it hands out; mtu 0 means the default size.
struct ReadWaitOptions {
    size_t frontHeadroom = 0;
    size_t rearHeadroom = 0;
    size_t mtu = 0;
};

struct WaitReadPacketResult {
    buf::Buffer buffer;
    AddrPtr destination;
    Error err;
};

// Reads datagrams into buffers the waiter makes itself.
class PacketReadWaiter {
  public:
    virtual ~PacketReadWaiter() = default;
    // Returns whether the caller must copy out of the buffers (false: they are the caller's).
    virtual bool InitializeReadWaiter(const ReadWaitOptions& options) = 0;
    virtual Task<WaitReadPacketResult> WaitReadPacket() = 0;
};
using PacketReadWaiterPtr = std::shared_ptr<PacketReadWaiter>;

// A packet connection that can make a read waiter; null when it cannot.
class PacketReadWaitCreator {
  public:
    virtual ~PacketReadWaitCreator() = default;
    virtual PacketReadWaiterPtr CreateReadWaiter() = 0;
};

// The same for streams.
class ReadWaiter {
  public:
    virtual ~ReadWaiter() = default;
    virtual bool InitializeReadWaiter(const ReadWaitOptions& options) = 0;
    virtual Task<Result<buf::Buffer>> WaitReadBuffer() = 0;
};

// A buffer for one read as the options ask: room of mtu bytes (or size) between the headrooms.
buf::Buffer NewReadWaitBuffer(const ReadWaitOptions& options, size_t size);

// A destination as an address: SocksAddr when it holds a domain, else a UDP address.
AddrPtr PacketDestination(const AddrPtr& destination);

// A chain of wrappers longer than this is taken to loop.
inline constexpr int kMaxChain = 64;

// The innermost connection that reads (writes) may go to, following Upstream while the wrappers
// allow it.
ConnPtr UnwrapReader(ConnPtr conn);
ConnPtr UnwrapWriter(ConnPtr conn);

// Shuts down the sending side at the first object of the chain that can; the result is ignored.
// When none can, the connection is closed.
void HalfClose(const ConnPtr& conn);

}  // namespace core::net
