#pragma once

// The TUN inbound: the device with its addresses, routes and monitors (platform/tun), a stack of
// the configured kind behind it, and the traffic handler that answers hijacked DNS and pings and
// hands everything else through the inbound bridge to the tunnel. With interface auto-detection
// its finder tells the outbound dialer which physical interface to bind, so proxied traffic does
// not come back into the device.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/engine/adapter/inbound/inbound.h"
#include "core/engine/component/dialer/dialer.h"
#include "core/engine/constant/tunnel.h"
#include "core/engine/listener/config/tun.h"
#include "core/engine/listener/sing/sing.h"
#include "core/engine/listener/sing_tun/stack.h"

#include "platform/tun/monitor.h"

namespace platform::tun {
class Device;
}  // namespace platform::tun

namespace core::sing_tun {

inline constexpr std::string_view kDefaultDeviceName = "Halvect";

extern const Error ErrTwoAutoDetect;  // "not allowed two tun listener using auto-detect-interface"

template <class T>
using Range = platform::tun::Range<T>;

// Appends one range per text "start:end" (numbers with Go's base prefixes, at most 32 bits).
Error parseRange32(std::vector<Range<uint32_t>>& ranges, const std::vector<std::string>& texts);
Error parseRange16(std::vector<Range<uint16_t>>& ranges, const std::vector<std::string>& texts);

// The hijack targets of the dns-hijack entries (a scheme dropped, "any" as 0.0.0.0), then the
// address after each device prefix's own, with port 53; dnsServers gets the texts of the latter.
Result<std::vector<netip::AddrPort>> parseDNSHijack(const std::vector<std::string>& entries,
                                                    const std::vector<netip::Prefix>& inet4,
                                                    const std::vector<netip::Prefix>& inet6,
                                                    std::vector<std::string>& dnsServers);

std::string CalculateInterfaceName(std::string_view base);

// The handler of everything the stack terminates.
class ListenerHandler final : public StackHandler {
  public:
    ListenerHandler(sing::ListenerHandlerPtr bridge, std::vector<netip::AddrPort> dnsAddrPorts,
                    std::vector<netip::Prefix> inet4, std::vector<netip::Prefix> inet6,
                    bool disableICMPForwarding);

    Task<Error> NewConnection(net::ConnPtr conn, netip::AddrPort source,
                              netip::AddrPort destination) override;
    void NewPacket(buf::Buffer payload, netip::AddrPort source, netip::AddrPort destination,
                   sing::PacketWriterPtr reply) override;
    Result<std::shared_ptr<PingConn>> PrepareConnection(std::string_view network, netip::Addr source,
                                                        netip::Addr destination) override;

    bool ShouldHijackDns(const netip::AddrPort& destination) const;
    bool skipPingForwardingByAddr(const netip::Addr& addr) const;

  private:
    sing::ListenerHandlerPtr bridge_;
    std::vector<netip::AddrPort> DnsAddrPorts;
    std::vector<netip::Prefix> Inet4Address, Inet6Address;
    bool DisableICMPForwarding = false;
};

// The inbound's interface finder: every answer comes from the core's interface cache, refreshed
// once when a name or index the system knows is missing from it.
class defaultInterfaceFinder final : public platform::tun::InterfaceFinder {
  public:
    std::optional<platform::tun::Interface> ByAddr(const platform::tun::IPPrefix& addr,
                                                   std::string& err) override;
    std::optional<platform::tun::Interface> ByIndex(int index, std::string& err) override;
    std::optional<platform::tun::Interface> ByName(const std::string& name, std::string& err) override;
    std::vector<platform::tun::Interface> Interfaces() override;
    std::string Update() override;
};
// The process-wide one, which the monitors and the device receive.
defaultInterfaceFinder& InterfaceFinder();

// Names the physical interface for a destination (the dialer's finder slot).
class cDialerInterfaceFinder final : public dialer::InterfaceFinder {
  public:
    cDialerInterfaceFinder(std::string tunName,
                           std::shared_ptr<platform::tun::DefaultInterfaceMonitor> monitor)
        : tunName_(std::move(tunName)), defaultInterfaceMonitor_(std::move(monitor)) {}
    std::string FindInterfaceName(const netip::Addr& destination) override;
    std::string DefaultInterfaceName(const netip::Addr& addr) const;

  private:
    std::string tunName_;
    // Shared: a dial may still ask the finder after the listener closed.
    std::shared_ptr<platform::tun::DefaultInterfaceMonitor> defaultInterfaceMonitor_;
};

class Listener {
  public:
    ~Listener();
    // Puts this listener's finder back into the dialer's slot when the slot is empty.
    void OnReload();
    // Closes the stack, the device and the monitors; the error of the last close that failed.
    Error Close();
    listenerconfig::Tun Config() const { return options_; }
    std::string Address() const { return addrStr_; }

  private:
    friend Result<std::shared_ptr<Listener>> New(constant::TunnelPtr tunnel,
                                                 std::vector<inbound::Addition> additions,
                                                 listenerconfig::Tun options);
    listenerconfig::Tun options_;
    std::shared_ptr<ListenerHandler> handler_;
    std::string tunName_;
    std::string addrStr_;
    std::unique_ptr<platform::tun::Device> tunIf_;
    std::unique_ptr<Stack> tunStack_;
    std::unique_ptr<platform::tun::NetworkUpdateMonitor> networkUpdateMonitor_;
    std::shared_ptr<platform::tun::DefaultInterfaceMonitor> defaultInterfaceMonitor_;
    std::shared_ptr<cDialerInterfaceFinder> finder_;
    std::vector<std::string> dnsServerIp_;
    bool closed_ = false;
};
using ListenerPtr = std::shared_ptr<Listener>;

// Creates the device, its routes and the stack from the record; with no additions its connections
// are named "DEFAULT-TUN". On failure whatever was started is closed again.
Result<ListenerPtr> New(constant::TunnelPtr tunnel, std::vector<inbound::Addition> additions,
                        listenerconfig::Tun options);

}  // namespace core::sing_tun
