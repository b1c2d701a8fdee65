#pragma once

// Providers: named, refreshable resources of proxies or rule sets, and the vehicles that fetch them.

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/common/utils/callback.h"
#include "core/engine/common/utils/hash.h"
#include "core/engine/common/utils/ranges.h"
#include "core/engine/constant/provider/kinds.h"
#include "core/engine/constant/proxy.h"
#include "core/engine/constant/rule.h"

namespace core::constant::provider {

using runtime::ContextPtr;
using runtime::Task;

class Provider {
public:
    virtual ~Provider() = default;
    // First load at configuration time (the local copy when present, else fetched), and the start
    // of periodic refreshing where configured.
    virtual Task<Error> Initial() = 0;
    virtual std::string Name() const = 0;
    virtual ProviderType Type() const = 0;
    // Fetches now and applies the content when it changed.
    virtual Task<Error> Update() = 0;
    virtual provider::VehicleType VehicleType() const = 0;
};

// Providers are refreshed on their own tasks while connection tasks read them: implementations
// guard their lists with a read-write lock.
class ProxyProvider : public Provider {
public:
    virtual size_t Count() const = 0;
    virtual Task<void> HealthCheck() = 0;
    virtual std::string HealthCheckURL() const = 0;
    virtual std::vector<ProxyPtr> Proxies() const = 0;
    // Also test the proxies against a group's URL, expected statuses, filter and interval (s).
    virtual void RegisterHealthCheckTask(std::string url, utils::IntRanges<uint16_t> expected, std::string filter,
                                         unsigned interval) = 0;
    // Marks the provider as in use, which a lazy health check waits for.
    virtual void Touch() = 0;
    // Changes every time the proxy list is replaced.
    virtual uint32_t Version() const = 0;
};
using ProxyProviderPtr = std::shared_ptr<ProxyProvider>;

class RuleProvider : public Provider {
public:
    virtual RuleBehavior Behavior() const = 0;
    virtual size_t Count() const = 0;
    virtual bool Match(Metadata& metadata, const RuleMatchHelper& helper) const = 0;
    // The loaded matching structure, for inspection.
    virtual std::any Strategy() const = 0;
};
using RuleProviderPtr = std::shared_ptr<RuleProvider>;

using ProxyProviderMap = std::shared_ptr<const std::map<std::string, ProxyProviderPtr>>;
using RuleProviderMap = std::shared_ptr<const std::map<std::string, RuleProviderPtr>>;

// The view of the tunnel that providers and rule sets need. The tables are published whole and
// never changed in place, so a RULE-SET match takes one reference instead of copying the table.
class Tunnel {
public:
    virtual ~Tunnel() = default;
    virtual ProxyProviderMap Providers() const = 0;
    virtual RuleProviderMap RuleProviders() const = 0;
    // Run with a rule provider whenever it has been updated.
    virtual utils::Callback<RuleProviderPtr>& RuleUpdateCallback() = 0;
};

struct ReadResult {
    std::string content;
    utils::HashType hash;
};

// How a provider's content is fetched and stored.
class Vehicle {
public:
    virtual ~Vehicle() = default;
    virtual std::string Path() const = 0;
    // The proxy the content is fetched through; empty for direct.
    virtual std::string Proxy() const = 0;
    // Fetches the content; oldHash lets the caller see that nothing changed.
    virtual Task<Result<ReadResult>> Read(ContextPtr ctx, utils::HashType oldHash) = 0;
    virtual provider::VehicleType Type() const = 0;
    // The source URL; "file://" and the path for the file vehicle.
    virtual std::string Url() const = 0;
    // Stores the content at Path, replacing the file safely.
    virtual Task<Error> Write(std::string content) = 0;
};
using VehiclePtr = std::shared_ptr<Vehicle>;

}  // namespace core::constant::provider
