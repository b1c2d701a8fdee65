#pragma once

// The fake-IP pools and the table of real addresses the DNS service answered with, so that a
// connection to an address the core handed out gets its host name back.

#include <memory>
#include <string>

#include "core/engine/common/lru/lru.h"
#include "core/engine/component/fakeip/fakeip.h"
#include "core/engine/component/resolver/resolver.h"
#include "core/engine/constant/dns.h"

namespace core::dns {

using MappingCache = lru::LruCache<netip::Addr, std::string>;

// Fixed after NewEnhancer and PatchFrom, then shared read-only; the pools and the mapping lock
// themselves.
class ResolverEnhancer final : public resolver::Enhancer {
  public:
    bool FakeIPEnabled() const override { return mode == constant::DNSMode::FakeIP; }
    std::pair<std::string, bool> FindHostByIP(const netip::Addr& ip) const override;
    Error FlushFakeIP() override;
    void InsertHostByIP(const netip::Addr& ip, const std::string& host) override;
    bool IsExistFakeIP(const netip::Addr& ip) const override;
    bool IsFakeBroadcastIP(const netip::Addr& ip) const override;
    bool IsFakeIP(const netip::Addr& ip) const override;
    bool MappingEnabled() const override {
        return mode == constant::DNSMode::FakeIP || mode == constant::DNSMode::RedirHost;
    }
    void StoreFakePoolState() override;
    void PatchFrom(const ResolverEnhancer& previous);

    bool ipv6 = false;
    constant::DNSMode mode = constant::DNSMode::Normal;
    fakeip::PoolPtr fakeIPPool;
    fakeip::PoolPtr fakeIPPool6;
    std::shared_ptr<const fakeip::Skipper> fakeIPSkipper;
    uint32_t fakeIPTTL = 0;
    std::shared_ptr<MappingCache> mapping;
    bool useHosts = false;
};
using ResolverEnhancerPtr = std::shared_ptr<ResolverEnhancer>;

ResolverEnhancerPtr NewEnhancer(bool ipv6, constant::DNSMode mode, fakeip::PoolPtr pool,
                                fakeip::PoolPtr pool6, std::shared_ptr<const fakeip::Skipper> skipper,
                                int64_t ttl, bool useHosts);

}  // namespace core::dns
