#pragma once

// Proxy providers: named lists of proxies that groups use beside their own. A proxy-set provider
// loads its list from a file or a URL through a resource fetcher and keeps it current; an inline
// provider holds the list written in the configuration; a compatible provider wraps a list already
// built (a group's own proxies). Each carries its health check and a version that changes with
// every list replacement, so groups notice new lists.
//
// The list is read by connection tasks on every loop while a reload replaces it: it is guarded by a
// read-write lock, replaced whole and never changed once published.
//
// The classes are the owning handles: releasing the last reference closes the provider unless
// Close was called.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/adapter/provider/healthcheck.h"
#include "core/engine/adapter/provider/subscription.h"
#include "core/engine/common/yaml/yaml.h"
#include "core/engine/component/resource/resource.h"
#include "core/engine/constant/provider/provider.h"

namespace core::adapter::provider {

using constant::ProxyPtr;
using constant::provider::ProviderType;
using constant::provider::VehicleType;
using ProxyList = std::vector<ProxyPtr>;
// Turns the bytes of one payload into its proxies.
using ProxiesParser = resource::Parser<ProxyList>;

// The list, its version and the health check, shared by a provider and its fetcher's callback
// (which holds it weakly, so that releasing the provider can close the fetcher).
struct providerState {
    mutable std::shared_mutex mu;  // guards proxies and version
    ProxyList proxies;
    uint32_t version = 0;
    HealthCheckPtr healthCheck;

    // The update callback: replaces the list, counts the version up, hands the list to the health
    // check and, when it checks periodically, checks the new proxies at once.
    void setProxies(ProxyList list);
};

// The operations every kind shares.
class baseProvider : public constant::provider::ProxyProvider {
  public:
    baseProvider(std::string name, ProxyList proxies, HealthCheckPtr healthCheck);

    size_t Count() const override;
    Task<void> HealthCheck() override;
    std::string HealthCheckURL() const override;
    // Starts the periodic health check when it has an interval.
    Task<Error> Initial() override;
    std::string Name() const override { return name_; }
    ProxyList Proxies() const override;
    void RegisterHealthCheckTask(std::string url, utils::IntRanges<uint16_t> expected, std::string filter,
                                 unsigned interval) override;
    void Touch() override;
    ProviderType Type() const override { return ProviderType::Proxy; }
    uint32_t Version() const override;

    // Stops the health check (and the fetcher of a proxy-set provider). Once only: a later Close
    // and the release of the handle do nothing more.
    Error Close();
    // The listing's object: name, type, vehicleType, proxies, testUrl, expectedStatus, updatedAt
    // and, for a proxy-set provider with a report, subscriptionInfo.
    virtual Result<std::string> MarshalJSON() const = 0;

    const HealthCheckPtr& GetHealthCheck() const { return state_->healthCheck; }

  protected:
    // What Close does for the kind; runs once.
    virtual Error closeOnce();
    // Called by the kinds' destructors.
    void closeOnRelease();
    Result<std::string> marshal(std::chrono::system_clock::time_point updatedAt,
                                const SubscriptionInfo* subscription) const;

    std::string name_;
    std::shared_ptr<providerState> state_;

  private:
    std::atomic<bool> closed_{false};
};

class ProxySetProvider final : public baseProvider {
  public:
    ProxySetProvider(std::string name, std::shared_ptr<providerState> state);
    ~ProxySetProvider() override;

    constant::provider::VehicleType VehicleType() const override { return fetcher_->VehicleType(); }
    // Loads the list (the cache file when it parses, else the vehicle), starts refreshing and
    // restores the last stored subscription report.
    Task<Error> Initial() override;
    Task<Error> Update() override;
    Result<std::string> MarshalJSON() const override;

    // The last report of the server; null before the first.
    std::shared_ptr<const SubscriptionInfo> GetSubscriptionInfo() const { return subscriptionInfo_->load(); }
    // For the driver's side-loading.
    const resource::FetcherPtr& Fetcher() const { return fetcher_; }

  private:
    friend Result<std::shared_ptr<ProxySetProvider>> NewProxySetProvider(
        std::string, std::chrono::nanoseconds, std::vector<yaml::Mapping>, ProxiesParser,
        constant::provider::VehiclePtr, HealthCheckPtr);
    Error closeOnce() override;

    resource::FetcherPtr fetcher_;
    // Replaced whole by the vehicle's response hook and by Initial; shared with the hook.
    std::shared_ptr<std::atomic<std::shared_ptr<const SubscriptionInfo>>> subscriptionInfo_;
};

class InlineProvider final : public baseProvider {
  public:
    InlineProvider(std::string name, ProxyList proxies, HealthCheckPtr healthCheck);
    ~InlineProvider() override;

    constant::provider::VehicleType VehicleType() const override { return VehicleType::Inline; }
    // Only moves the update time.
    Task<Error> Update() override;
    Result<std::string> MarshalJSON() const override;

  private:
    std::atomic<int64_t> updateAt_;  // system-clock nanoseconds
};

class CompatibleProvider final : public baseProvider {
  public:
    using baseProvider::baseProvider;
    ~CompatibleProvider() override;

    constant::provider::VehicleType VehicleType() const override { return VehicleType::Compatible; }
    Task<Error> Update() override;
    Result<std::string> MarshalJSON() const override;
};

// interval: the refresh period (zero or less: none). A non-empty fallback payload is parsed now and
// serves until the first load; its parse error fails the constructor.
Result<std::shared_ptr<ProxySetProvider>> NewProxySetProvider(
    std::string name, std::chrono::nanoseconds interval, std::vector<yaml::Mapping> payload,
    ProxiesParser parser, constant::provider::VehiclePtr vehicle, HealthCheckPtr healthCheck);

Result<std::shared_ptr<InlineProvider>> NewInlineProvider(std::string name,
                                                          std::vector<yaml::Mapping> payload,
                                                          const ProxiesParser& parser,
                                                          HealthCheckPtr healthCheck);

// Over a list built by the caller, whose health check holds the same list. Refuses an empty list:
// "provider need one proxy at least".
Result<std::shared_ptr<CompatibleProvider>> NewCompatibleProvider(std::string name, ProxyList proxies,
                                                                  HealthCheckPtr healthCheck);

// The payload document of a list of proxy mappings: one key, `proxies`.
std::string payloadDocument(const std::vector<yaml::Mapping>& payload);

}  // namespace core::adapter::provider
