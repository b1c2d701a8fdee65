#pragma once

// A WireGuard device in userspace: peers keyed by public key, cryptokey routing by allowed IPs,
// sessions with their timers and rekeying, cookies under load, and AmneziaWG's junk packets,
// paddings and header values when those parameters are set. It moves IP packets between a `Tun`
// (the tunnel's inner side) and a `Bind` (the UDP side).
//
// A device lives on one loop: its receive, tunnel and timer tasks run there and share its state
// without locks; IpcSet, IpcGet, Up and Close may be called from any loop and hop there.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/net/conn.h"
#include "core/engine/common/netip/netip.h"
#include "core/engine/common/runtime/runtime.h"

namespace core::wireguard {

using runtime::Task;

// The tunnel's inner side: IP packets that the device encrypts come from Read, those it decrypts
// go to Write. Packet i sits in bufs[i] from offset on.
class Tun {
  public:
    virtual ~Tun() = default;
    virtual size_t BatchSize() const { return 1; }
    // Waits for packets; how many were written into bufs (their lengths into sizes), or an error
    // once the tunnel is closed.
    virtual Task<Result<size_t>> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                      size_t offset) = 0;
    virtual Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) = 0;
    virtual Error Close() = 0;
};

// The UDP side.
class Bind {
  public:
    virtual ~Bind() = default;
    struct Received {
        size_t n = 0;
        netip::AddrPort from;
    };
    // The next datagram into p.
    virtual Task<Result<Received>> Receive(std::span<uint8_t> p) = 0;
    // Sends p (which the bind may change in place) to endpoint.
    virtual Task<Error> Send(std::span<uint8_t> p, const netip::AddrPort& endpoint) = 0;
    // Waits for datagrams and takes those that are there, datagram i into bufs[i] (its size and
    // sender into out[i]); how many, at least one. This default takes one through Receive.
    virtual Task<Result<size_t>> ReceiveBatch(std::span<const std::span<uint8_t>> bufs, std::span<Received> out);
    // Sends every packet to endpoint, in few system calls where the socket can; the first error.
    // This default sends them one by one.
    virtual Task<Error> SendBatch(std::span<const std::span<uint8_t>> packets, const netip::AddrPort& endpoint);
    virtual Error Close() = 0;
};

// A UDP bind on packet sockets that open is asked for, at the first send or receive and again
// after a failure. In connect mode everything goes to the connect address. With reserved bytes
// on, bytes 1 to 3 of every sent packet longer than 3 bytes carry the endpoint's reserved bytes
// (the default ones without an entry), and those of received packets are zeroed.
class UdpBind final : public Bind {
  public:
    using Reserved = std::array<uint8_t, 3>;
    struct Options {
        // Opens the socket; the hint is the connect address in connect mode, unset otherwise.
        std::function<Task<Result<net::PacketConnPtr>>(netip::AddrPort hint)> open;
        // Failures of the socket, as "connect to server: ..." and "read packet: ...".
        std::function<void(const Error&)> onError;
        bool connectMode = false;
        netip::AddrPort connectAddr;
        Reserved defaultReserved{};
        bool reservedEnabled = true;
    };
    explicit UdpBind(Options options);
    ~UdpBind() override;
    void SetConnectAddr(const netip::AddrPort& ap);
    void SetReservedEnabled(bool on);
    // A new, empty per-endpoint map, then entries.
    void ResetReserved();
    void SetReserved(const netip::AddrPort& endpoint, const Reserved& reserved);

    Task<Result<Received>> Receive(std::span<uint8_t> p) override;
    Task<Error> Send(std::span<uint8_t> p, const netip::AddrPort& endpoint) override;
    // On a socket that moves many datagrams per system call (recvmmsg, sendmmsg), a batch each.
    Task<Result<size_t>> ReceiveBatch(std::span<const std::span<uint8_t>> bufs, std::span<Received> out) override;
    Task<Error> SendBatch(std::span<const std::span<uint8_t>> packets, const netip::AddrPort& endpoint) override;
    Error Close() override;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

enum class LogLevel { Debug, Error };
using Logger = std::function<void(LogLevel, const std::string&)>;

struct DeviceOptions {
    // Inner MTU: packets are padded up to it at most.
    size_t mtu = 1420;
    // AmneziaWG keys accepted by IpcSet.
    bool amnezia = false;
    Logger logger;
    // Handshake messages per second above which the device answers with cookies first.
    size_t underLoadRate = 256;
    // The loop the device lives on (the tunnel's, so that packets cross without a hop); null:
    // the current one.
    runtime::Loop* loop = nullptr;
};

// Counters, for tests and diagnostics.
struct DeviceStats {
    uint64_t initiationsSent = 0, initiationsReceived = 0, responsesReceived = 0;
    uint64_t cookieRepliesSent = 0, cookieRepliesReceived = 0;
    uint64_t handshakesCompleted = 0;
    uint64_t dropped = 0;  // malformed, unauthenticated, replayed or unroutable
    uint64_t junkSent = 0;
    uint64_t signaturesSent = 0;  // AmneziaWG's i and j packets
};

class Device {
  public:
    virtual ~Device() = default;
    // Applies a configuration text; the first bad line fails it whole before anything changes.
    virtual Task<Error> IpcSet(std::string text) = 0;
    virtual Task<std::string> IpcGet() = 0;
    // Starts moving packets; before it the device sends nothing.
    virtual Task<Error> Up() = 0;
    // Stops the device and closes its bind and tunnel.
    virtual Error Close() = 0;
    virtual Task<DeviceStats> Stats() = 0;
};
using DevicePtr = std::shared_ptr<Device>;

// Makes a device on the current loop (HomeLoop() off the loops).
DevicePtr NewDevice(std::shared_ptr<Tun> tun, std::shared_ptr<Bind> bind, DeviceOptions options);

}  // namespace core::wireguard
