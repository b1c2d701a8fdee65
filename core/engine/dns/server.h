#pragma once

// The core's DNS service: one request handler made of middleware steps (hosts table, fake IP,
// address-to-host mapping) in front of the resolver, the Service that runs it for one message, and
// the DNS listener that serves it over UDP and TCP on one address.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "core/engine/constant/listener.h"
#include "core/engine/context/context.h"
#include "core/engine/dns/client.h"
#include "core/engine/dns/enhancer.h"
#include "core/engine/dns/resolver.h"

namespace core::dns {

using DNSContextPtr = std::shared_ptr<context::DNSContext>;
// The query has at least one question; every step reads only the first.
using handler = std::function<Task<Result<Msg>>(DNSContextPtr ctx, const Msg& r)>;
using middleware = std::function<handler(handler next)>;

handler withHosts(std::shared_ptr<MappingCache> mapping, handler next);
handler withFakeIP(std::shared_ptr<const fakeip::Skipper> skipper, fakeip::PoolPtr pool,
                   fakeip::PoolPtr pool6, uint32_t ttl, handler next);
handler withMapping(std::shared_ptr<MappingCache> mapping, handler next);
handler withResolver(resolver::ResolverPtr r, bool ipv6);
handler newHandler(resolver::ResolverPtr r, const ResolverEnhancerPtr& enhancer);

// What of the handler stands before the resolver's cache where the steps are those of the normal
// mode: the hosts table and the IPv6 switch. A hit there can be answered without the steps.
struct CachedPath {
    ResolverPtr resolver;
    bool useHosts = false;
    bool ipv6 = false;
};

class Service final : public resolver::Service {
  public:
    explicit Service(handler h, std::optional<CachedPath> cached = std::nullopt)
        : handler_(std::move(h)), cached_(std::move(cached)) {}
    Task<Result<Msg>> ServeMsg(ContextPtr ctx, const Msg& m) override;
    // The reply to a plain UDP query (one question, at most an OPT record) when it is a fresh
    // cache hit that fits the query's payload size whole: the bytes ServeMsg's answer packs to,
    // made on the caller's stack without a task. False for anything else, which takes ServeMsg.
    bool CachedReply(std::span<const uint8_t> query, std::vector<uint8_t>& reply) const;

  private:
    handler handler_;
    std::optional<CachedPath> cached_;
};
resolver::ServicePtr NewService(resolver::ResolverPtr r, const ResolverEnhancerPtr& enhancer);

// Sockets without options, for a listener that needs nothing more (the configuration's carries the
// routing mark).
std::shared_ptr<constant::InboundListenConfig> NewInboundListenConfig();

// (Re)starts the DNS listener on addr, or only swaps its service when addr is the running one.
// An empty address, a port of 0, no listen configuration or no service stops it.
void ReCreateServer(const std::string& addr, std::shared_ptr<constant::InboundListenConfig> config,
                    resolver::ServicePtr service);
// For tests and the benchmark: waits until the listeners of the current server have opened or
// failed; gives the local addresses that opened (UDP first), empty when none runs.
Task<std::vector<std::string>> WaitServerListening();

namespace detail {
// The most UDP queries in service at once.
inline constexpr size_t kMaxUDPInflight = 4096;
// The reply the UDP listener sends for one datagram through service (none for one it ignores).
Task<std::optional<std::vector<uint8_t>>> ReplyToDatagram(resolver::ServicePtr service,
                                                          std::span<const uint8_t> b);
// The reply the UDP listener sends from the cache without serving the datagram; none where the
// datagram takes the service.
std::optional<std::vector<uint8_t>> CachedReply(const resolver::ServicePtr& service,
                                                std::span<const uint8_t> b);
// The queries the current listener dropped over that bound.
size_t DroppedDatagrams();
// The listeners alive, the running one among them: a stopped one lives on until its sockets' tasks
// have ended, which a test waits for before it stops the loops.
size_t LiveServers();
}  // namespace detail

}  // namespace core::dns
