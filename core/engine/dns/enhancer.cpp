/*
 * Turns addresses back into host names, using up to two fake-IP pools and a bounded table of
 * recorded addresses. NewEnhancer picks by mode which of these exist, and the later methods test
 * for null before using one. The fake-address checks answer false outside FakeIP mode, while
 * lookup, flush, copy and store work on whatever is set.
 */
#include "core/engine/dns/enhancer.h"

namespace core::dns {

ResolverEnhancerPtr NewEnhancer(bool ipv6, constant::DNSMode mode, fakeip::PoolPtr pool,
                                fakeip::PoolPtr pool6, std::shared_ptr<const fakeip::Skipper> skipper,
                                int64_t ttl, bool useHosts) {
    auto e = std::make_shared<ResolverEnhancer>();
    e->ipv6 = ipv6;
    e->mode = mode;
    e->useHosts = useHosts;
    // Returning here leaves pools, skipper and mapping unset, so InsertHostByIP then stores
    // nothing and FindHostByIP finds nothing.
    if (mode == constant::DNSMode::Normal) return e;
    e->fakeIPPool = std::move(pool);
    if (ipv6) e->fakeIPPool6 = std::move(pool6);
    e->fakeIPSkipper = std::move(skipper);
    // A ttl of 0 or -5 becomes 1; 300 stays 300.
    e->fakeIPTTL = ttl <= 0 ? 1 : static_cast<uint32_t>(ttl);
    e->mapping = lru::New<netip::Addr, std::string>({lru::WithSize(4096)});
    return e;
}

namespace {

template <class F>
bool anyPool(const ResolverEnhancer& e, F&& test) {
    if (e.mode != constant::DNSMode::FakeIP) return false;
    for (const auto& pool : {e.fakeIPPool, e.fakeIPPool6}) {
        if (pool && test(*pool)) return true;
    }
    return false;
}

}  // namespace

bool ResolverEnhancer::IsExistFakeIP(const netip::Addr& ip) const {
    return anyPool(*this, [&](fakeip::Pool& p) { return p.Exist(ip); });
}

bool ResolverEnhancer::IsFakeIP(const netip::Addr& ip) const {
    return anyPool(*this, [&](fakeip::Pool& p) {
        // Tests the range, not the pool's entries as IsExistFakeIP does; gateway and broadcast lie
        // outside the answer.
        return p.IPNet().Masked().Contains(ip) && ip != p.Gateway() && ip != p.Broadcast();
    });
}

bool ResolverEnhancer::IsFakeBroadcastIP(const netip::Addr& ip) const {
    return anyPool(*this, [&](fakeip::Pool& p) { return ip == p.Broadcast(); });
}

std::pair<std::string, bool> ResolverEnhancer::FindHostByIP(const netip::Addr& ip) const {
    // Pools are asked first, so their name wins over one in mapping for the same address.
    for (const auto& pool : {fakeIPPool, fakeIPPool6}) {
        if (!pool) continue;
        auto found = pool->LookBack(ip);
        if (found.second) return found;
    }
    if (mapping) {
        auto [host, found] = mapping->Get(ip);
        if (found) return {std::move(host), true};
    }
    return {"", false};
}

void ResolverEnhancer::InsertHostByIP(const netip::Addr& ip, const std::string& host) {
    if (mapping) mapping->Set(ip, host);
}

Error ResolverEnhancer::FlushFakeIP() {
    std::vector<Error> errs;
    for (const auto& pool : {fakeIPPool, fakeIPPool6}) {
        // An error from the first pool does not keep the second from being flushed.
        if (pool) errs.push_back(pool->FlushFakeIP());
    }
    return errors::Join(std::move(errs));
}

void ResolverEnhancer::PatchFrom(const ResolverEnhancer& o) {
    // Data flows from o into this object in all three copies, although CloneTo is called on the
    // source and CloneFrom on the target.
    if (mapping && o.mapping) o.mapping->CloneTo(*mapping);
    if (fakeIPPool && o.fakeIPPool) fakeIPPool->CloneFrom(*o.fakeIPPool);
    if (fakeIPPool6 && o.fakeIPPool6) fakeIPPool6->CloneFrom(*o.fakeIPPool6);
}

void ResolverEnhancer::StoreFakePoolState() {
    for (const auto& pool : {fakeIPPool, fakeIPPool6}) {
        if (pool) pool->StoreState();
    }
}

}  // namespace core::dns
