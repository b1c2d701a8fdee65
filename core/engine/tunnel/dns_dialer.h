#pragma once

// How the DNS clients reach their servers once the tunnel stands: through an adapter handed in, a
// named proxy, the rules ("RULES"), or directly (a name that is no proxy names the interface).
// These connections are the core's own: logged and tracked like tunnel traffic, but left out of the
// traffic totals.

#include <memory>
#include <string>

#include "core/engine/dns/dialer.h"

namespace core::tunnel {

class DNSDialer final : public dns::DNSDialer {
  public:
    using dns::DNSDialer::DNSDialer;

    runtime::Task<Result<net::ConnPtr>> DialContext(runtime::ContextPtr ctx, std::string network,
                                                    std::string address) override;
    runtime::Task<Result<net::PacketConnPtr>> ListenPacket(runtime::ContextPtr ctx, std::string network,
                                                           std::string address) override;
};

std::shared_ptr<DNSDialer> NewDNSDialer(resolver::ResolverPtr r, constant::ProxyAdapterPtr proxyAdapter,
                                        std::string proxyName);
// NewDNSDialer in the shape package dns registers.
std::shared_ptr<dns::DNSDialer> makeDNSDialer(resolver::ResolverPtr r, constant::ProxyAdapterPtr proxyAdapter,
                                              std::string proxyName);

}  // namespace core::tunnel
