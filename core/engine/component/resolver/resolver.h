#pragma once

// The one place through which the core turns host names into addresses: the process-wide slots of
// the active resolvers, the fake-IP/mapping enhancer, the DNS service and the hosts table; the
// address lookups in their fixed order (hosts table, IP literal, configured resolver, system
// resolver); the relays that feed intercepted DNS traffic into the DNS service; IP4P addresses; and
// the DNS servers the system resolver must not use.
//
// The interfaces here are implemented above this package: the resolvers and the DNS service by
// package dns (which also installs the system resolver at start-up), the enhancer likewise.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/common/dnsmsg/dnsmsg.h"
#include "core/engine/common/errors/errors.h"
#include "core/engine/common/net/conn.h"
#include "core/engine/common/netip/netip.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/runtime.h"
#include "core/engine/component/resolver/hosts_table.h"

namespace core::resolver {

using runtime::ContextPtr;
using runtime::Task;
using Addrs = std::vector<netip::Addr>;

extern const Error ErrIPNotFound;    // "couldn't find ip"
extern const Error ErrIPVersion;     // "ip version error"
extern const Error ErrIPv6Disabled;  // "ipv6 disabled"

// The time limit of one DNS exchange.
inline constexpr std::chrono::seconds DNSTimeout{5};

// Requests are borrowed: a caller keeps the message alive until the call's task ends, and no
// resolver changes it.
class Resolver {
  public:
    virtual ~Resolver() = default;
    virtual void ClearCache() = 0;
    virtual Task<Result<dnsmsg::Msg>> ExchangeContext(ContextPtr ctx, const dnsmsg::Msg& m) = 0;
    // True when the resolver is usable (it has a main nameserver); the name reads the other way.
    virtual bool Invalid() const = 0;
    virtual Task<Result<Addrs>> LookupIP(ContextPtr ctx, std::string host) = 0;
    virtual Task<Result<Addrs>> LookupIPv4(ContextPtr ctx, std::string host) = 0;
    virtual Task<Result<Addrs>> LookupIPv6(ContextPtr ctx, std::string host) = 0;
    virtual void ResetConnection() = 0;
    virtual Task<Result<std::vector<uint8_t>>> ResolveECH(ContextPtr ctx, std::string host) = 0;
};
using ResolverPtr = std::shared_ptr<Resolver>;

class Enhancer {
  public:
    virtual ~Enhancer() = default;
    virtual bool FakeIPEnabled() const = 0;
    virtual std::pair<std::string, bool> FindHostByIP(const netip::Addr& ip) const = 0;
    virtual Error FlushFakeIP() = 0;
    virtual void InsertHostByIP(const netip::Addr& ip, const std::string& host) = 0;
    virtual bool IsExistFakeIP(const netip::Addr& ip) const = 0;
    virtual bool IsFakeBroadcastIP(const netip::Addr& ip) const = 0;
    virtual bool IsFakeIP(const netip::Addr& ip) const = 0;
    virtual bool MappingEnabled() const = 0;
    virtual void StoreFakePoolState() = 0;
};
using EnhancerPtr = std::shared_ptr<Enhancer>;

class Service {
  public:
    virtual ~Service() = default;
    virtual Task<Result<dnsmsg::Msg>> ServeMsg(ContextPtr ctx, const dnsmsg::Msg& m) = 0;
};
using ServicePtr = std::shared_ptr<Service>;

// Process-wide slots, each replaced whole; a reader keeps what it read alive.
ResolverPtr DefaultResolver();
void SetDefaultResolver(ResolverPtr r);
ResolverPtr ProxyServerHostResolver();
void SetProxyServerHostResolver(ResolverPtr r);
ResolverPtr DirectHostResolver();
void SetDirectHostResolver(ResolverPtr r);
// The resolver over the operating system's DNS servers, made by package dns on first use through
// the maker it registers; null in a program without package dns.
ResolverPtr SystemResolver();
void SetSystemResolver(ResolverPtr r);
void RegisterSystemResolver(ResolverPtr (*make)());
EnhancerPtr DefaultEnhancer();
void SetDefaultEnhancer(EnhancerPtr e);
ServicePtr DefaultService();
void SetDefaultService(ServicePtr s);
std::shared_ptr<const Hosts> DefaultHosts();
void SetDefaultHosts(std::shared_ptr<const Hosts> hosts);
// IPv6 lookups are refused while set; set until a configuration says otherwise.
bool DisableIPv6();
void SetDisableIPv6(bool disable);
// DISABLE_SYSTEM_HOSTS, read once at start.
bool DisableSystemHosts();
bool UseSystemHosts();
void SetUseSystemHosts(bool use);
bool EnableIP4P();
void SetEnableIP4P(bool enable);

Task<Result<Addrs>> LookupIPv4WithResolver(ContextPtr ctx, std::string host, ResolverPtr r);
Task<Result<Addrs>> LookupIPv6WithResolver(ContextPtr ctx, std::string host, ResolverPtr r);
Task<Result<Addrs>> LookupIPWithResolver(ContextPtr ctx, std::string host, ResolverPtr r);
// One address of the lookup, picked at random ("couldn't find ip: host" for an empty list).
Task<Result<netip::Addr>> ResolveIPv4WithResolver(ContextPtr ctx, std::string host, ResolverPtr r);
Task<Result<netip::Addr>> ResolveIPv6WithResolver(ContextPtr ctx, std::string host, ResolverPtr r);
// IPv4 preferred.
Task<Result<netip::Addr>> ResolveIPWithResolver(ContextPtr ctx, std::string host, ResolverPtr r);
Task<Result<netip::Addr>> ResolveIPPrefer6WithResolver(ContextPtr ctx, std::string host, ResolverPtr r);
Task<Result<std::vector<uint8_t>>> ResolveECHWithResolver(ContextPtr ctx, std::string host, ResolverPtr r);

// Start the work on tasks of their own and return at once.
void ClearCache();
void ResetConnection();

std::pair<std::string, bool> FindHostByIP(const netip::Addr& ip);
Task<Result<dnsmsg::Msg>> ServeMsg(ContextPtr ctx, const dnsmsg::Msg& m);

// A reply packet: at the start of the target buffer when it fits there, else in storage of its
// own.
struct PacketReply {
    std::vector<uint8_t> storage;
    std::span<const uint8_t> Bytes;
};
// Serves one DNS packet through the DNS service and packs the reply into target; maxSize > 0 caps
// the reply at the smaller of it and the request's EDNS payload size (512 without EDNS). packet and
// target may overlap.
Task<Result<PacketReply>> relayDnsPacket(ContextPtr ctx, std::span<const uint8_t> packet,
                                         std::span<uint8_t> target, int maxSize);
// Serves DNS over a stream with two-byte length prefixes until the stream ends, a prefix is over
// 16384, or serving or writing fails (that error is returned). Closes conn.
Task<Error> RelayDnsConn(ContextPtr ctx, net::ConnPtr conn, std::chrono::nanoseconds readTimeout);

// With EnableIP4P, an address of 2001:0000::/32 carries an IPv4 address (bytes 12-15) and a port
// (bytes 10-11); anything else comes back unchanged.
std::pair<netip::Addr, std::string> LookupIP4P(const netip::Addr& addr, std::string port);

void AddSystemDnsBlacklist(const std::vector<std::string>& addrs);
void RemoveSystemDnsBlacklist(const std::vector<std::string>& addrs);
bool IsSystemDnsBlacklisted(const std::vector<std::string>& addrs);

}  // namespace core::resolver
