#include "core/engine/component/resolver/resolver.h"

#include "core/engine/common/runtime/await.h"
#include "core/engine/log/log.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/engine/common/runtime/event.h"
#include "core/engine/log/log.h"

namespace core::resolver {

const Error ErrIPNotFound = errors::Sentinel("couldn't find ip");
const Error ErrIPVersion = errors::Sentinel("ip version error");
const Error ErrIPv6Disabled = errors::Sentinel("ipv6 disabled");

namespace {

struct Slots {
    std::mutex mu;  // guards the two resolvers
    ResolverPtr proxyServerHost;
    ResolverPtr system = NewSystemResolver();
    std::atomic<bool> disableIPv6{true};
    std::atomic<bool> enableIP4P{false};
};

Slots& slots() {
    static Slots* s = new Slots();  // outlives every task that may still read it at exit
    return *s;
}

bool usable(const ResolverPtr& r) { return r && r->Invalid(); }

Result<Addrs> getAddrInfo(const std::string& host, int family) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) {
        std::string why = (rc == EAI_NONAME || rc == EAI_NODATA) ? "no such host" : gai_strerror(rc);
        return errors::New("lookup " + host + ": " + why);
    }
    Addrs out;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        netip::Addr ip;
        if (ai->ai_family == AF_INET) {
            auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
            ip = netip::Addr::FromSlice(reinterpret_cast<const uint8_t*>(&sa->sin_addr), 4);
        } else if (ai->ai_family == AF_INET6) {
            auto* sa = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
            ip = netip::Addr::FromSlice(reinterpret_cast<const uint8_t*>(&sa->sin6_addr), 16);
        }
        if (ip.IsValid() && std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
    }
    ::freeaddrinfo(res);
    if (out.empty()) return errors::New("lookup " + host + ": no such host");
    return out;
}

class systemResolver final : public Resolver {
  public:
    bool Invalid() const override { return true; }
    Task<Result<Addrs>> LookupIP(ContextPtr ctx, std::string host) override {
        return lookup(std::move(ctx), std::move(host), AF_UNSPEC);
    }
    Task<Result<Addrs>> LookupIPv4(ContextPtr ctx, std::string host) override {
        return lookup(std::move(ctx), std::move(host), AF_INET);
    }
    Task<Result<Addrs>> LookupIPv6(ContextPtr ctx, std::string host) override {
        return lookup(std::move(ctx), std::move(host), AF_INET6);
    }

  private:
    struct Pending {
        runtime::Event done;
        Result<Addrs> result;
    };

    // getaddrinfo cannot be interrupted: a lookup whose context ends leaves it to finish alone.
    static Task<Result<Addrs>> lookup(ContextPtr ctx, std::string host, int family) {
        auto ended = [&host](const Error& err) {
            return errors::Wrap("lookup " + host + ": " + err.Message(), err);
        };
        // An ended context starts no lookup; a fast one would otherwise win the race with it.
        if (ctx && ctx->Done()) co_return ended(ctx->Err());
        auto pending = std::make_shared<Pending>();
        boost::asio::post(runtime::BlockingPool(), [pending, host, family] {
            pending->result = getAddrInfo(host, family);
            pending->done.Fire();
        });
        Error err = co_await pending->done.Wait(ctx);
        if (err) co_return ended(err);
        co_return pending->result;
    }
};

}  // namespace

ResolverPtr ProxyServerHostResolver() {
    std::lock_guard lock(slots().mu);
    return slots().proxyServerHost;
}
void SetProxyServerHostResolver(ResolverPtr r) {
    std::lock_guard lock(slots().mu);
    slots().proxyServerHost = std::move(r);
}
ResolverPtr SystemResolver() {
    std::lock_guard lock(slots().mu);
    return slots().system;
}
void SetSystemResolver(ResolverPtr r) {
    std::lock_guard lock(slots().mu);
    slots().system = r ? std::move(r) : NewSystemResolver();
}
bool DisableIPv6() { return slots().disableIPv6.load(); }
void SetDisableIPv6(bool disable) { slots().disableIPv6.store(disable); }
bool EnableIP4P() { return slots().enableIP4P.load(); }
void SetEnableIP4P(bool enable) { slots().enableIP4P.store(enable); }

ResolverPtr NewSystemResolver() { return std::make_shared<systemResolver>(); }

namespace {

// An IP literal of the family as itself (of the other family an error), else the usable resolver's
// answer, else the system resolver's.
Task<Result<Addrs>> lookupFamily(ContextPtr ctx, std::string host, ResolverPtr r, bool v4) {
    if (auto ip = netip::ParseAddr(host)) {
        netip::Addr plain = ip->Unmap();
        if (plain.Is4() == v4) co_return Addrs{plain};
        co_return ErrIPVersion;
    }
    ResolverPtr target = usable(r) ? r : SystemResolver();
    if (v4) {
        Result<Addrs> res = co_await target->LookupIPv4(std::move(ctx), std::move(host));
        co_return res;
    }
    Result<Addrs> res = co_await target->LookupIPv6(std::move(ctx), std::move(host));
    co_return res;
}

}  // namespace

Task<Result<Addrs>> LookupIPv4WithResolver(ContextPtr ctx, std::string host, ResolverPtr r) {
    return lookupFamily(std::move(ctx), std::move(host), std::move(r), true);
}

Task<Result<Addrs>> LookupIPv6WithResolver(ContextPtr ctx, std::string host, ResolverPtr r) {
    if (DisableIPv6()) {
        auto refuse = []() -> Task<Result<Addrs>> { co_return ErrIPv6Disabled; };
        return refuse();
    }
    return lookupFamily(std::move(ctx), std::move(host), std::move(r), false);
}

Task<Result<Addrs>> LookupIPWithResolver(ContextPtr ctx, std::string host, ResolverPtr r) {
    if (usable(r)) {
        if (DisableIPv6()) {
            Result<Addrs> res = co_await r->LookupIPv4(std::move(ctx), std::move(host));
            co_return res;
        }
        Result<Addrs> res = co_await r->LookupIP(std::move(ctx), std::move(host));
        co_return res;
    }
    if (DisableIPv6()) {
        Result<Addrs> res = co_await LookupIPv4WithResolver(std::move(ctx), std::move(host), std::move(r));
        co_return res;
    }
    if (auto ip = netip::ParseAddr(host)) co_return Addrs{ip->Unmap()};
    Result<Addrs> res = co_await SystemResolver()->LookupIP(std::move(ctx), std::move(host));
    co_return res;
}

std::pair<netip::Addr, std::string> LookupIP4P(const netip::Addr& addr, std::string port) {
    if (EnableIP4P() && addr.Is6()) {
        auto b = addr.As16();
        if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x00 && b[3] == 0x00) {
            netip::Addr v4 = netip::Addr::From4({b[12], b[13], b[14], b[15]});
            uint16_t p = static_cast<uint16_t>(b[10] << 8 | b[11]);
            std::string newPort = std::to_string(p);
            log::Debugln("Convert IP4P address %s to %s", addr.String(),
                         netip::JoinHostPort(v4.String(), newPort));
            return {v4, newPort};
        }
    }
    return {addr, std::move(port)};
}

}  // namespace core::resolver
