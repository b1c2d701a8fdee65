#pragma once

// The outbound dialer: every socket the core opens without a proxy. A dial resolves the host,
// chooses the order and concurrency of the attempts over the addresses (one family after the other,
// both families racing with a preferred one, or all addresses at once), gives each socket its
// settings (interface binding, routing mark, keep-alive, multipath, Fast Open) and returns the first
// connection established.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/net/dialer.h"
#include "core/engine/common/netip/netip.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/component/resolver/resolver.h"
#include "core/engine/constant/conn.h"

namespace core::dialer {

using runtime::ContextPtr;
using runtime::Task;

extern const Error ErrNoIPAddress;      // "no ip address"
extern const Error ErrInvalidNetStack;  // "invalided network stack"

// A replacement for the socket layer's connect of one address.
class NetDialer {
  public:
    virtual ~NetDialer() = default;
    virtual Task<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network,
                                                   std::string address) = 0;
};
using NetDialerPtr = std::shared_ptr<NetDialer>;

// A plain function as a NetDialer.
class NetDialerFunc final : public NetDialer {
  public:
    using Fn = std::function<Task<Result<net::ConnPtr>>(ContextPtr, std::string, std::string)>;
    explicit NetDialerFunc(Fn fn) : fn_(std::move(fn)) {}
    Task<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network, std::string address) override;

  private:
    Fn fn_;
};

// The socket layer's own settings given as a NetDialer: a dial starts from a copy of them instead
// of handing the connect over.
class SocketNetDialer final : public NetDialer {
  public:
    explicit SocketNetDialer(net::Dialer settings) : Settings(std::move(settings)) {}
    Task<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network, std::string address) override;
    net::Dialer Settings;
};

// Names the outgoing interface for a destination; empty when it knows none.
class InterfaceFinder {
  public:
    virtual ~InterfaceFinder() = default;
    virtual std::string FindInterfaceName(const netip::Addr& destination) = 0;
};
using InterfaceFinderPtr = std::shared_ptr<InterfaceFinder>;

// The option record. network: 0 both families, 4 or 6 only that one; prefer: 0 none, 4 or 6.
struct option {
    std::string interfaceName;  // empty: the process-wide one
    bool fallbackBind = false;  // bind to the interface's address instead of the device
    bool addrReuse = false;     // ListenPacket only
    int64_t routingMark = 0;    // 0: the process-wide one
    int64_t network = 0;
    int64_t prefer = 0;
    bool tfo = false;
    bool mpTcp = false;
    resolver::ResolverPtr resolver;  // none: the proxy-server resolver
    NetDialerPtr netDialer;
};

using Option = std::function<void(option&)>;

Option WithInterface(std::string name);
Option WithFallbackBind(bool flag);
Option WithAddrReuse(bool flag);
Option WithRoutingMark(int64_t mark);
Option WithResolver(resolver::ResolverPtr r);
Option WithPreferIPv4();
Option WithPreferIPv6();
Option WithOnlySingleStack(bool isIPv4);
Option WithTFO(bool flag);
Option WithMPTCP(bool flag);
Option WithNetDialer(NetDialerPtr netDialer);
Option WithOption(option o);
Option WithOptions(std::vector<Option> options);

// The all-default record with the options applied in order.
option applyOptions(const std::vector<Option>& options);

// network: "tcp", "udp", "tcp4", "tcp6", "udp4", "udp6"; address: host and port ("[v6]:port").
// The context bounds the resolution and every attempt.
Task<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network, std::string address,
                                       std::vector<Option> options = {});
// A UDP socket on the local address (empty for any) suited to reach remote.
Task<Result<net::PacketConnPtr>> ListenPacket(ContextPtr ctx, std::string network, std::string address,
                                              netip::AddrPort remote, std::vector<Option> options = {});

// A dialer with its options fixed at construction.
class Dialer final : public constant::Dialer {
  public:
    Dialer() = default;
    explicit Dialer(option opt) : Opt(std::move(opt)) {}
    Task<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network, std::string address) override;
    Task<Result<net::PacketConnPtr>> ListenPacket(ContextPtr ctx, std::string network, std::string address,
                                                  netip::AddrPort rAddrPort) override;
    option Opt;
};

Dialer NewDialer(std::vector<Option> options = {});

// The per-socket control for the direct ICMP sockets opened towards destination: binds them to the
// process-wide interface and applies the process-wide routing mark.
net::ControlFunc ICMPControl(netip::Addr destination);

void SetTcpConcurrent(bool concurrent);
bool GetTcpConcurrent();

// A process-wide value read whole at the start of each dial; changes apply to later sockets.
template <class T>
class Setting {
  public:
    T Load() const {
        std::lock_guard lock(mu_);
        return value_;
    }
    void Store(T value) {
        std::lock_guard lock(mu_);
        value_ = std::move(value);
    }

  private:
    mutable std::mutex mu_;  // guards value_
    T value_{};
};

extern Setting<std::string> GlobalInterfaceName;
extern Setting<InterfaceFinderPtr> GlobalInterfaceFinder;
extern std::atomic<int32_t> GlobalRoutingMark;

}  // namespace core::dialer
