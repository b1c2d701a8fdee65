#pragma once

// The one place through which the core turns host names into addresses: the process-wide resolver
// slots and the address lookups in their fixed order (IP literal, configured resolver, system
// resolver). Until the core's own DNS stands, the system resolver asks the operating system
// (getaddrinfo on the blocking pool).

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/netip/netip.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/runtime.h"

namespace core::resolver {

using runtime::ContextPtr;
using runtime::Task;
using Addrs = std::vector<netip::Addr>;

extern const Error ErrIPNotFound;    // "couldn't find ip"
extern const Error ErrIPVersion;     // "ip version error"
extern const Error ErrIPv6Disabled;  // "ipv6 disabled"

class Resolver {
  public:
    virtual ~Resolver() = default;
    // True when the resolver is usable (it has a main nameserver); the name reads the other way.
    virtual bool Invalid() const = 0;
    virtual Task<Result<Addrs>> LookupIP(ContextPtr ctx, std::string host) = 0;
    virtual Task<Result<Addrs>> LookupIPv4(ContextPtr ctx, std::string host) = 0;
    virtual Task<Result<Addrs>> LookupIPv6(ContextPtr ctx, std::string host) = 0;
};
using ResolverPtr = std::shared_ptr<Resolver>;

// Process-wide slots, each replaced whole; a reader keeps what it read alive.
ResolverPtr ProxyServerHostResolver();
void SetProxyServerHostResolver(ResolverPtr r);
// Never null: the operating system's resolver unless replaced.
ResolverPtr SystemResolver();
void SetSystemResolver(ResolverPtr r);
// IPv6 lookups are refused while set; set until a configuration says otherwise.
bool DisableIPv6();
void SetDisableIPv6(bool disable);
bool EnableIP4P();
void SetEnableIP4P(bool enable);

Task<Result<Addrs>> LookupIPv4WithResolver(ContextPtr ctx, std::string host, ResolverPtr r);
Task<Result<Addrs>> LookupIPv6WithResolver(ContextPtr ctx, std::string host, ResolverPtr r);
Task<Result<Addrs>> LookupIPWithResolver(ContextPtr ctx, std::string host, ResolverPtr r);

// With EnableIP4P, an address of 2001:0000::/32 carries an IPv4 address (bytes 12-15) and a port
// (bytes 10-11); anything else comes back unchanged.
std::pair<netip::Addr, std::string> LookupIP4P(const netip::Addr& addr, std::string port);

// The operating system's resolver (getaddrinfo on the blocking pool; the lookup returns early with
// the context's error when ctx ends first).
ResolverPtr NewSystemResolver();

}  // namespace core::resolver
