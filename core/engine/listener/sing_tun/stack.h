#pragma once

// What the TUN inbound needs of a network stack behind its device, so that any stack kind plugs in:
// the stack terminates what the device carries and hands accepted streams, datagrams (with a
// writer for the replies) and the question whether to answer a ping to the handler.

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/engine/common/buf/buf.h"
#include "core/engine/common/errors/errors.h"
#include "core/engine/common/net/conn.h"
#include "core/engine/common/netip/netip.h"
#include "core/engine/constant/tun.h"
#include "core/engine/listener/sing/sing.h"

namespace platform::tun {
class Device;
}

namespace core::sing_tun {

using runtime::Task;

class PingConn;

class StackHandler {
  public:
    virtual ~StackHandler() = default;
    // A stream the stack accepted, served to its end.
    virtual Task<Error> NewConnection(net::ConnPtr conn, netip::AddrPort source,
                                      netip::AddrPort destination) = 0;
    // One datagram; reply sends datagrams back to its source. Never blocks.
    virtual void NewPacket(buf::Buffer payload, netip::AddrPort source, netip::AddrPort destination,
                           sing::PacketWriterPtr reply) = 0;
    // Asked before the first packet of a ping flow ("icmp"): no path when the stack answers the
    // echo requests itself, else the direct ICMP path they are relayed through.
    virtual Result<std::shared_ptr<PingConn>> PrepareConnection(std::string_view network, netip::Addr source,
                                                                netip::Addr destination) = 0;
};
using StackHandlerPtr = std::shared_ptr<StackHandler>;

class Stack {
  public:
    virtual ~Stack() = default;
    virtual Error Start() = 0;
    // Stops the stack; accepted streams go on until they end.
    virtual Error Close() = 0;
};

struct StackOptions {
    platform::tun::Device* Device = nullptr;  // outlives the stack
    StackHandlerPtr Handler;
    std::vector<netip::Prefix> Inet4Address, Inet6Address;
    uint32_t MTU = 9000;
    int64_t UDPTimeout = 300;  // seconds
    int64_t ICMPTimeout = 10;  // seconds
    bool EndpointIndependentNat = false;
};

// "system": TCP terminated by the kernel through address translation, UDP and pings in the stack;
// "mixed": TCP the same way, UDP through platform/netstack's userspace stack; "gvisor": everything
// in the userspace stack.
Result<std::unique_ptr<Stack>> NewStack(constant::TUNStack kind, StackOptions options);

}  // namespace core::sing_tun
