#pragma once

// How nameserver clients reach their servers: through a given adapter, or directly (bound to the
// interface a proxy name names). The tunnel's dialer (named proxies, "RULES", tracking) takes this
// place once the tunnel stands; until then a proxy name that is no adapter names an interface.

#include <memory>
#include <string>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/component/resolver/resolver.h"
#include "core/engine/constant/proxy.h"

namespace core::dns {

class DNSDialer {
  public:
    DNSDialer(resolver::ResolverPtr r, constant::ProxyAdapterPtr adapter, std::string proxyName)
        : r(std::move(r)), proxyAdapter(std::move(adapter)), proxyName(std::move(proxyName)) {}

    // A network containing "tcp" is a stream; any other a connected datagram session.
    runtime::Task<Result<net::ConnPtr>> DialContext(runtime::ContextPtr ctx, std::string network,
                                                    std::string address);
    runtime::Task<Result<net::PacketConnPtr>> ListenPacket(runtime::ContextPtr ctx, std::string network,
                                                           std::string address);

  private:
    resolver::ResolverPtr r;
    constant::ProxyAdapterPtr proxyAdapter;
    std::string proxyName;
};

std::shared_ptr<DNSDialer> NewDNSDialer(resolver::ResolverPtr r, constant::ProxyAdapterPtr adapter,
                                        std::string proxyName);

}  // namespace core::dns
