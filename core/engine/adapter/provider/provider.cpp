#include "core/engine/adapter/provider/provider.h"

#include <cctype>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "core/engine/common/gofmt/marshal_json.h"
#include "core/engine/common/gofmt/time.h"
#include "core/engine/common/net/idle_memory.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/component/profile/cachefile/cachefile.h"
#include "core/engine/tunnel/statistic/statistic.h"

namespace core::adapter::provider {

namespace {

using SysClock = std::chrono::system_clock;

int64_t ToNanos(SysClock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

SysClock::time_point FromNanos(int64_t ns) {
    return SysClock::time_point(std::chrono::duration_cast<SysClock::duration>(std::chrono::nanoseconds(ns)));
}

// The header's first value, its name matched without regard to case.
std::string HeaderValue(const http::Header& header, std::string_view name) {
    for (const auto& [key, values] : header) {
        if (key.size() != name.size() || values.empty()) continue;
        bool same = true;
        for (size_t i = 0; i < key.size() && same; ++i) {
            same = std::tolower(static_cast<unsigned char>(key[i])) ==
                   std::tolower(static_cast<unsigned char>(name[i]));
        }
        if (same) return values.front();
    }
    return {};
}

// Ends the connections made through a provider of this name: an earlier configuration's, whose
// proxies the new load replaces. A chain naming it twice closes its connection once.
void closeAllConnections(const std::string& name) {
    statistic::DefaultManager().Range([&name](const statistic::TrackerPtr& t) {
        for (const std::string& provider : t->ProviderChains()) {
            if (provider == name) {
                t->Close();
                break;
            }
        }
        return true;
    });
}

// How long a replaced list's transports may take to go: the groups take the new list at their next
// use, and closes end on the loops.
constexpr auto kReplacedSettle = std::chrono::seconds(5);

}  // namespace

void providerState::setProxies(ProxyList list) {
    std::unique_lock lock(mu);
    proxies = list;
    ++version;
    healthCheck->setProxies(std::move(list));
    if (healthCheck->interval() != HealthCheck::Duration::zero()) healthCheck->startCheck();
    // The replaced proxies go once the groups have taken the new list and their last connections
    // have ended; their transports then close on the loops and leave their memory there.
    net::ReleaseIdleMemoryAfter(kReplacedSettle);
}

std::string payloadDocument(const std::vector<yaml::Mapping>& payload) {
    yaml::Sequence proxies(payload.begin(), payload.end());
    return yaml::Emit(yaml::Value(yaml::Mapping{{"proxies", yaml::Value(std::move(proxies))}}));
}

baseProvider::baseProvider(std::string name, ProxyList proxies, HealthCheckPtr healthCheck)
    : name_(std::move(name)), state_(std::make_shared<providerState>()) {
    state_->proxies = std::move(proxies);
    state_->healthCheck = std::move(healthCheck);
}

size_t baseProvider::Count() const {
    std::shared_lock lock(state_->mu);
    return state_->proxies.size();
}

ProxyList baseProvider::Proxies() const {
    std::shared_lock lock(state_->mu);
    return state_->proxies;
}

uint32_t baseProvider::Version() const {
    std::shared_lock lock(state_->mu);
    return state_->version;
}

Task<void> baseProvider::HealthCheck() {
    HealthCheckPtr hc = state_->healthCheck;
    co_await hc->check();
}

std::string baseProvider::HealthCheckURL() const { return state_->healthCheck->url(); }

Task<Error> baseProvider::Initial() {
    if (state_->healthCheck->interval() != HealthCheck::Duration::zero()) state_->healthCheck->startProcess();
    co_return Error();
}

void baseProvider::RegisterHealthCheckTask(std::string url, utils::IntRanges<uint16_t> expected,
                                           std::string filter, unsigned interval) {
    state_->healthCheck->registerHealthCheckTask(std::move(url), std::move(expected), filter, interval);
}

void baseProvider::Touch() { state_->healthCheck->touch(); }

Error baseProvider::Close() {
    if (closed_.exchange(true)) return Error();
    return closeOnce();
}

Error baseProvider::closeOnce() {
    state_->healthCheck->close();
    return Error();
}

void baseProvider::closeOnRelease() {
    if (!closed_.exchange(true)) (void)closeOnce();
}

Result<std::string> baseProvider::marshal(SysClock::time_point updatedAt,
                                          const SubscriptionInfo* subscription) const {
    nlohmann::ordered_json proxies = nlohmann::ordered_json::array();
    for (const ProxyPtr& proxy : Proxies()) {
        auto j = proxy->MarshalJSON();
        if (!j) return j.Err();
        proxies.push_back(std::move(*j));
    }
    nlohmann::ordered_json out;
    out["name"] = Name();
    out["type"] = std::string(constant::provider::String(Type()));
    out["vehicleType"] = std::string(constant::provider::String(VehicleType()));
    out["proxies"] = std::move(proxies);
    out["testUrl"] = state_->healthCheck->url();
    out["expectedStatus"] = state_->healthCheck->expectedStatus().String();
    out["updatedAt"] = updatedAt == SysClock::time_point{}
                           ? std::string("0001-01-01T00:00:00Z")
                           : gofmt::FormatRFC3339Nano(updatedAt, gofmt::Zone::Local());
    if (subscription) {
        out["subscriptionInfo"] = {{"Upload", subscription->Upload},
                                   {"Download", subscription->Download},
                                   {"Total", subscription->Total},
                                   {"Expire", subscription->Expire}};
    }
    return gofmt::MarshalJSON(out);
}

ProxySetProvider::ProxySetProvider(std::string name, std::shared_ptr<providerState> state)
    : baseProvider(std::move(name), {}, nullptr),
      subscriptionInfo_(std::make_shared<std::atomic<std::shared_ptr<const SubscriptionInfo>>>()) {
    state_ = std::move(state);
}

ProxySetProvider::~ProxySetProvider() { closeOnRelease(); }

Error ProxySetProvider::closeOnce() {
    state_->healthCheck->close();
    fetcher_->Close();
    return Error();
}

Task<Error> ProxySetProvider::Initial() {
    Error err = co_await baseProvider::Initial();
    if (err) co_return err;
    auto loaded = co_await fetcher_->Initial();
    if (!loaded) co_return loaded.Err();
    cachefile::CacheFile* cache = co_await cachefile::CacheAsync();
    std::string name = Name();
    auto read = [cache, name] { return cache->GetSubscriptionInfo(name); };
    std::string stored = co_await runtime::Blocking(std::move(read));
    if (!stored.empty()) {
        subscriptionInfo_->store(std::make_shared<const SubscriptionInfo>(NewSubscriptionInfo(stored)));
    }
    closeAllConnections(name);
    co_return Error();
}

Task<Error> ProxySetProvider::Update() {
    auto loaded = co_await fetcher_->Update();
    co_return loaded.Err();
}

Result<std::string> ProxySetProvider::MarshalJSON() const {
    auto info = GetSubscriptionInfo();
    return marshal(fetcher_->UpdatedAt(), info.get());
}

InlineProvider::InlineProvider(std::string name, ProxyList proxies, HealthCheckPtr healthCheck)
    : baseProvider(std::move(name), std::move(proxies), std::move(healthCheck)),
      updateAt_(ToNanos(SysClock::now())) {}

InlineProvider::~InlineProvider() { closeOnRelease(); }

Task<Error> InlineProvider::Update() {
    updateAt_.store(ToNanos(SysClock::now()));
    co_return Error();
}

Result<std::string> InlineProvider::MarshalJSON() const {
    return marshal(FromNanos(updateAt_.load()), nullptr);
}

CompatibleProvider::~CompatibleProvider() { closeOnRelease(); }

Task<Error> CompatibleProvider::Update() { co_return Error(); }

Result<std::string> CompatibleProvider::MarshalJSON() const { return marshal({}, nullptr); }

Result<std::shared_ptr<ProxySetProvider>> NewProxySetProvider(
    std::string name, std::chrono::nanoseconds interval, std::vector<yaml::Mapping> payload,
    ProxiesParser parser, constant::provider::VehiclePtr vehicle, HealthCheckPtr healthCheck) {
    auto state = std::make_shared<providerState>();
    state->healthCheck = std::move(healthCheck);
    if (!payload.empty()) {
        auto proxies = parser(payloadDocument(payload));
        if (!proxies) return proxies.Err();
        state->proxies = *proxies;
        state->healthCheck->setProxies(std::move(*proxies));
    }
    auto provider = std::make_shared<ProxySetProvider>(name, state);

    std::function<void(ProxyList)> onUpdate = [weak = std::weak_ptr<providerState>(state)](ProxyList list) {
        if (auto s = weak.lock()) s->setProxies(std::move(list));
    };
    if (auto* httpVehicle = dynamic_cast<resource::HTTPVehicle*>(vehicle.get())) {
        httpVehicle->SetInRead(
            [weak = std::weak_ptr(provider->subscriptionInfo_), name](const http::Response& r) {
                std::string text = HeaderValue(r.Header, "subscription-userinfo");
                if (text.empty()) return;
                auto slot = weak.lock();
                if (!slot) return;
                // The cache file waits for the disk.
                boost::asio::post(runtime::BlockingPool(),
                                  [name, text] { cachefile::Cache().SetSubscriptionInfo(name, text); });
                slot->store(std::make_shared<const SubscriptionInfo>(NewSubscriptionInfo(text)));
            });
    }
    provider->fetcher_ = resource::NewFetcher<ProxyList>(std::move(name), interval, std::move(vehicle),
                                                         nullptr, std::move(parser), std::move(onUpdate));
    return provider;
}

Result<std::shared_ptr<InlineProvider>> NewInlineProvider(std::string name,
                                                          std::vector<yaml::Mapping> payload,
                                                          const ProxiesParser& parser,
                                                          HealthCheckPtr healthCheck) {
    auto proxies = parser(payloadDocument(payload));
    if (!proxies) return proxies.Err();
    healthCheck->setProxies(*proxies);
    return std::make_shared<InlineProvider>(std::move(name), std::move(*proxies), std::move(healthCheck));
}

Result<std::shared_ptr<CompatibleProvider>> NewCompatibleProvider(std::string name, ProxyList proxies,
                                                                  HealthCheckPtr healthCheck) {
    if (proxies.empty()) return errors::New("provider need one proxy at least");
    return std::make_shared<CompatibleProvider>(std::move(name), std::move(proxies), std::move(healthCheck));
}

}  // namespace core::adapter::provider
