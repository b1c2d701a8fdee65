#pragma once

// The socket layer's dial and listen settings: a per-socket control hook that runs on each new
// socket before it connects or binds, keep-alive, multipath TCP, a local address to bind, and the
// TCP Fast Open connect. Addresses given here are IP literals with a port; names are resolved
// above this layer.

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/net/rawconn.h"
#include "core/engine/common/runtime/context.h"

namespace core::net {

// Runs on each new socket with the network of its family ("tcp4", "udp6", ...) and an address text
// (the remote address of a dial, the local address of a listen) before the socket connects or
// binds. Its error aborts the dial or listen.
using ControlFunc =
    std::function<Error(const std::string& network, const std::string& address, RawSocket fd)>;

// Runs first, then next; stops at the first error. Either may be empty.
ControlFunc ChainControl(ControlFunc first, ControlFunc next);

// TCP keep-alive probes. With Enable, a zero Idle or Interval means 15 s and a zero Count 9 probes;
// a negative value leaves the system's setting alone.
struct KeepAliveConfig {
    bool Enable = false;
    std::chrono::nanoseconds Idle{0};
    std::chrono::nanoseconds Interval{0};
    int Count = 0;
};

// Turns keep-alive on or off on a TCP socket. keepAlive is the classic period: used when cfg is not
// enabled; zero means 15 s and a negative period switches keep-alive off.
Error SetKeepAlive(RawSocket fd, std::chrono::nanoseconds keepAlive, const KeepAliveConfig& cfg);

// Dial settings (a value; copy it to derive settings).
class Dialer {
  public:
    // The local address to bind before connecting; none for any.
    AddrPtr LocalAddr;
    ControlFunc Control;
    std::chrono::nanoseconds KeepAlive{0};
    net::KeepAliveConfig KeepAliveConfig;

    void SetMultipathTCP(bool use) { multipath_ = use; }
    // Off unless asked for. Where the system has no multipath TCP, plain TCP is used.
    bool MultipathTCP() const { return multipath_; }

    // network: "tcp", "tcp4", "tcp6", "udp", "udp4", "udp6"; address: IP literal and port. A UDP dial
    // gives a connected datagram socket as a stream-like connection. Ends early, with the
    // context's error as the cause, when ctx ends.
    Task<Result<ConnPtr>> DialContext(runtime::ContextPtr ctx, std::string network,
                                      std::string address) const;

    // A TCP connect whose opening segment carries data where the system supports Fast Open (an
    // ordinary connect followed by a write otherwise, and for networks other than TCP). Empty data
    // gives an ordinary connect.
    Task<Result<ConnPtr>> DialTFO(runtime::ContextPtr ctx, std::string network, std::string address,
                                  std::vector<uint8_t> data) const;

  private:
    bool multipath_ = false;
};

// Listen settings.
class ListenConfig {
  public:
    ControlFunc Control;
    // For TCP listeners: the keep-alive of accepted connections, as in Dialer.
    std::chrono::nanoseconds KeepAlive{0};
    net::KeepAliveConfig KeepAliveConfig;
    // For TCP listeners: Fast Open on the listening socket, and multipath TCP where the system has
    // it (plain TCP where it does not).
    bool FastOpen = false;
    bool MultipathTCP = false;

    // network: "tcp", "tcp4", "tcp6" with an address as ListenPacket takes it, or "unix" with the
    // path of a socket file that does not exist yet.
    Result<ListenerPtr> Listen(std::string network, std::string address) const;

    // network: "udp", "udp4", "udp6"; address: empty or ":port" for the any-address (both families
    // for "udp"), else an IP literal and port.
    Result<PacketConnPtr> ListenPacket(std::string network, std::string address) const;
};

}  // namespace core::net
