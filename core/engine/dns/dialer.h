#pragma once

// How nameserver clients reach their servers: through a given adapter, or directly (bound to the
// interface a proxy name names). Once the tunnel is installed it registers its own dialer (named
// proxies, "RULES", tracking), which NewDNSDialer then makes instead.

#include <memory>
#include <string>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/component/resolver/resolver.h"
#include "core/engine/constant/metadata.h"
#include "core/engine/constant/proxy.h"

namespace core::dns {

class DNSDialer {
  public:
    DNSDialer(resolver::ResolverPtr r, constant::ProxyAdapterPtr adapter, std::string proxyName)
        : r(std::move(r)), proxyAdapter(std::move(adapter)), proxyName(std::move(proxyName)) {}
    virtual ~DNSDialer() = default;

    // A network containing "tcp" is a stream; any other a connected datagram session.
    virtual runtime::Task<Result<net::ConnPtr>> DialContext(runtime::ContextPtr ctx, std::string network,
                                                            std::string address);
    virtual runtime::Task<Result<net::PacketConnPtr>> ListenPacket(runtime::ContextPtr ctx,
                                                                   std::string network, std::string address);

  protected:
    resolver::ResolverPtr r;
    constant::ProxyAdapterPtr proxyAdapter;
    std::string proxyName;
};

std::shared_ptr<DNSDialer> NewDNSDialer(resolver::ResolverPtr r, constant::ProxyAdapterPtr adapter,
                                        std::string proxyName);

// The maker NewDNSDialer uses while one is set (null restores the built-in dialer).
using DNSDialerMaker = std::shared_ptr<DNSDialer> (*)(resolver::ResolverPtr r,
                                                      constant::ProxyAdapterPtr adapter,
                                                      std::string proxyName);
void SetDNSDialerMaker(DNSDialerMaker maker);

// Shared by the dialers: fills the destination address from the host name when it has none, and
// the address a dial to that destination takes.
runtime::Task<Error> ResolveDialDestination(runtime::ContextPtr ctx, constant::Metadata& m,
                                            const resolver::ResolverPtr& r);
std::string DialDestination(const constant::Metadata& m);

}  // namespace core::dns
