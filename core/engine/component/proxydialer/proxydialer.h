#pragma once

// A proxy as a dialer: through a proxy adapter, or through the proxy that bears a name in the
// tunnel's current proxy table; and the destination-record form of dialing for protocol code.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/engine/common/net/conn.h"
#include "core/engine/constant/conn.h"
#include "core/engine/constant/proxy.h"
#include "core/engine/constant/tunnel.h"

namespace core::proxydialer {

using runtime::ContextPtr;
using runtime::Task;

// What a by-name dialer needs of the tunnel.
class Tunnel : public constant::Tunnel {
  public:
    virtual std::map<std::string, constant::ProxyPtr> Proxies() = 0;
};

// Dials the adapter with a record of type Inner. With statistic, connections are handed to the
// connection tracking (see SetTrackers) so that they appear in the connection list.
constant::DialerPtr New(constant::ProxyAdapterPtr proxy, bool statistic);
// Looks the name up in the tunnel's proxy table at every dial and dials that proxy with statistic.
constant::DialerPtr NewByName(std::string proxyName, constant::TunnelPtr tunnel);

// Dialing by destination record: the host name when set, else the IP.
class DestinationDialer {
  public:
    virtual ~DestinationDialer() = default;
    virtual Task<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network,
                                                   net::SocksAddr destination) = 0;
    virtual Task<Result<net::PacketConnPtr>> ListenPacket(ContextPtr ctx, net::SocksAddr destination) = 0;
};
using DestinationDialerPtr = std::shared_ptr<DestinationDialer>;

DestinationDialerPtr NewDestinationDialer(constant::DialerPtr dialer);

// The connection tracking's wrappers for connections made with statistic (the tracker with the
// process-wide statistics manager, no rule and zero initial counts). Until they are installed,
// connections are handed out as they are.
using TCPTrackerFunc = std::function<constant::ConnPtr(constant::ConnPtr, constant::MetadataPtr)>;
using UDPTrackerFunc = std::function<constant::PacketConnPtr(constant::PacketConnPtr, constant::MetadataPtr)>;
void SetTrackers(TCPTrackerFunc tcp, UDPTrackerFunc udp);

}  // namespace core::proxydialer
