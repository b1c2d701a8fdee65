#pragma once

// The connection interfaces of the whole core: one stream interface (`Conn`), one datagram interface
// (`PacketConn`), listeners and network addresses. Reads and writes are awaitable; Close may come
// from any task and ends pending operations; deadlines follow Go's rules (absolute points in time,
// a zero time point means none, an expired deadline fails pending and later calls with a timeout).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/netip/netip.h"
#include "core/engine/common/runtime/runtime.h"

namespace core::buf {
class Buffer;
}

namespace core::net {

using runtime::Task;
using Deadline = std::chrono::steady_clock::time_point;  // Deadline{} means none

// "use of closed network connection": an operation on a connection closed by this side.
extern const Error ErrClosed;
// "i/o timeout": a deadline passed. Reports Timeout.
extern const Error ErrDeadlineExceeded;
// "operation not supported": a capability the connection does not have.
extern const Error ErrUnsupported;
// "resource temporarily unavailable": TryRead found nothing to read.
extern const Error ErrWouldBlock;
// "datagram too large": a datagram the protocol or socket cannot carry whole; it is not sent.
extern const Error ErrDatagramTooLarge;
// True for ErrDatagramTooLarge and a socket's EMSGSIZE: that one datagram is lost, not the flow.
bool IsDatagramTooLarge(const Error& err);

class Addr;
using AddrPtr = std::shared_ptr<const Addr>;

// A network address (Go's net.Addr) with the optional capabilities that metadata code reads.
class Addr {
  public:
    virtual ~Addr() = default;
    virtual std::string Network() const = 0;
    virtual std::string String() const = 0;
    // The address this one was made from, when it wraps another.
    virtual AddrPtr RawAddr() const { return nullptr; }
    // The IP and port, when the address has them (the IP may be unset when it holds a domain).
    virtual std::optional<netip::AddrPort> AddrPort() const { return std::nullopt; }
    // The domain name, for addresses that can hold one instead of an IP.
    virtual std::optional<std::string> AddrString() const { return std::nullopt; }
};

// "tcp" and "udp" addresses: an IP (with zone) and a port.
class IPAddr final : public Addr {
  public:
    IPAddr(std::string network, netip::AddrPort ap) : network_(std::move(network)), ap_(std::move(ap)) {}
    std::string Network() const override { return network_; }
    std::string String() const override;
    std::optional<netip::AddrPort> AddrPort() const override { return ap_; }
    const netip::AddrPort& Value() const { return ap_; }

  private:
    std::string network_;
    netip::AddrPort ap_;
};
AddrPtr TCPAddr(netip::AddrPort ap);
AddrPtr UDPAddr(netip::AddrPort ap);

// A destination that is either an IP or a domain name, with a port: what proxy protocols carry.
class SocksAddr final : public Addr {
  public:
    SocksAddr(netip::Addr addr, uint16_t port) : addr_(std::move(addr)), port_(port) {}
    SocksAddr(std::string fqdn, uint16_t port) : fqdn_(std::move(fqdn)), port_(port) {}
    std::string Network() const override { return "socks"; }
    std::string String() const override;
    std::optional<netip::AddrPort> AddrPort() const override { return netip::AddrPort(addr_, port_); }
    std::optional<std::string> AddrString() const override;
    const netip::Addr& IP() const { return addr_; }
    const std::string& Fqdn() const { return fqdn_; }
    uint16_t Port() const { return port_; }
    bool IsFqdn() const { return !fqdn_.empty(); }

  private:
    netip::Addr addr_;
    std::string fqdn_;
    uint16_t port_ = 0;
};

// A "unix" address: a socket path.
class UnixAddr final : public Addr {
  public:
    explicit UnixAddr(std::string name) : name_(std::move(name)) {}
    std::string Network() const override { return "unix"; }
    std::string String() const override { return name_; }

  private:
    std::string name_;
};

// What a read or write did: the bytes moved, and the error that ended it (nil on full success).
// A read at the end of the stream returns 0 bytes and ErrEOF.
struct IoResult {
    size_t n = 0;
    Error err;
};

// Concurrency: at most one Read (or WaitRead) and one Write are in flight at a time; Close, CloseWrite
// and the deadlines may be called from any thread at any time. A connection lives on one loop (Home):
// its operations complete there, and one awaited from another loop hops there and back (correct,
// but slower: run a connection's tasks on its home). No layer keeps written bytes buffered after its
// Write returns, so a half-close through the chain loses nothing.
class Conn {
  public:
    virtual ~Conn() = default;
    // Reads at most p.size() bytes; returns as soon as some are available.
    virtual Task<IoResult> Read(std::span<uint8_t> p) = 0;
    // Writes all of p, or fails with the count written before the failure.
    virtual Task<IoResult> Write(std::span<const uint8_t> p) = 0;
    virtual Error Close() = 0;
    virtual AddrPtr LocalAddr() const = 0;
    virtual AddrPtr RemoteAddr() const = 0;
    virtual Error SetDeadline(Deadline t);
    virtual Error SetReadDeadline(Deadline t) = 0;
    virtual Error SetWriteDeadline(Deadline t) = 0;
    // Ends the sending direction only (half-close); ErrUnsupported where the transport cannot.
    virtual Error CloseWrite() { return ErrUnsupported; }
    // The connection this one wraps, for walking the wrapper chain; null at the bottom.
    virtual std::shared_ptr<Conn> Upstream() const { return nullptr; }
    // Whether a stream copier may read from (write to) Upstream directly, skipping this wrapper.
    virtual bool ReaderReplaceable() const { return false; }
    virtual bool WriterReplaceable() const { return false; }

    // Waits until a Read would not wait (data, the end or an error is there) without taking a
    // buffer, so that an idle reader holds none. ErrUnsupported where the connection cannot tell.
    virtual Task<Error> WaitReadable();
    // Reads what is there now without waiting: ErrWouldBlock when nothing is; ErrUnsupported where
    // the connection cannot.
    virtual IoResult TryRead(std::span<uint8_t> p);
    // The loop the connection lives on; null while it is not bound to one yet. Wrappers answer
    // with their Upstream's.
    virtual runtime::Loop* Home() const;
};
using ConnPtr = std::shared_ptr<Conn>;

// A stream connection that also reads into and writes from pooled packet buffers.
class ExtendedConn : public Conn {
  public:
    // Reads the next data into the buffer's free room (its end grows by the count read). Data and
    // an error may come together.
    virtual Task<Error> ReadBuffer(buf::Buffer& buffer) = 0;
    // Writes the buffer's content; the buffer stays the caller's. A writer may use the room before
    // and behind the content that it asks for below (to seal in place).
    virtual Task<Error> WriteBuffer(buf::Buffer& buffer) = 0;
    // The room this layer wants in front of and behind what it is given to write.
    virtual size_t FrontHeadroom() const { return 0; }
    virtual size_t RearHeadroom() const { return 0; }
};
using ExtendedConnPtr = std::shared_ptr<ExtendedConn>;

struct ReadFromResult {
    size_t n = 0;
    AddrPtr addr;
    Error err;
};

class PacketConn {
  public:
    virtual ~PacketConn() = default;
    // Reads one datagram; a datagram larger than p is cut to p's size.
    virtual Task<ReadFromResult> ReadFrom(std::span<uint8_t> p) = 0;
    // Sends p as one datagram to addr.
    virtual Task<IoResult> WriteTo(std::span<const uint8_t> p, const AddrPtr& addr) = 0;
    virtual Error Close() = 0;
    virtual AddrPtr LocalAddr() const = 0;
    virtual Error SetDeadline(Deadline t);
    virtual Error SetReadDeadline(Deadline t) = 0;
    virtual Error SetWriteDeadline(Deadline t) = 0;
    virtual std::shared_ptr<PacketConn> Upstream() const { return nullptr; }
    virtual bool ReaderReplaceable() const { return false; }
    virtual bool WriterReplaceable() const { return false; }
};
using PacketConnPtr = std::shared_ptr<PacketConn>;

class Listener {
  public:
    virtual ~Listener() = default;
    // The next accepted connection; ErrClosed after Close.
    virtual Task<Result<ConnPtr>> Accept() = 0;
    virtual Error Close() = 0;
    virtual AddrPtr Addr() const = 0;
};
using ListenerPtr = std::shared_ptr<Listener>;

// Go's *net.OpError: "read tcp 127.0.0.1:1->127.0.0.1:2: connection reset by peer".
class OpError final : public errors::ErrorNode {
  public:
    OpError(std::string op, std::string net, AddrPtr source, AddrPtr addr, Error err)
        : op_(std::move(op)),
          net_(std::move(net)),
          source_(std::move(source)),
          addr_(std::move(addr)),
          err_(std::move(err)) {}
    std::string Message() const override;
    std::span<const Error> Unwrap() const override { return {&err_, 1}; }
    bool Timeout() const override { return errors::IsTimeout(err_); }
    const std::string& Op() const { return op_; }

  private:
    std::string op_, net_;
    AddrPtr source_, addr_;
    Error err_;
};
Error NewOpError(std::string op, std::string net, AddrPtr source, AddrPtr addr, Error err);

// Reads exactly p.size() bytes; ErrUnexpectedEOF when the stream ends part-way, ErrEOF when it
// ends before the first byte (Go's io.ReadFull).
Task<IoResult> ReadFull(Conn& c, std::span<uint8_t> p);

}  // namespace core::net
