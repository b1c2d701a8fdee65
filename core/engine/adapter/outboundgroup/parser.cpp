#include <utility>

#include "core/engine/adapter/outboundgroup/groupbase.h"
#include "core/engine/adapter/provider/healthcheck.h"
#include "core/engine/adapter/provider/provider.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/utils/strings.h"
#include "core/engine/log/log.h"

namespace core::adapter::outboundgroup {

using constant::provider::VehicleType;

namespace {

constexpr int64_t kDefaultOwnInterval = 300;  // seconds

const structure::Decoder& decoder() {
    static const structure::Decoder d = structure::NewDecoder({.TagKey = "group", .WeakTyping = true});
    return d;
}

bool isGroup(const ProxyPtr& proxy) {
    return dynamic_cast<const ProxyGroup*>(proxy.get()) ||
           dynamic_cast<const ProxyGroup*>(proxy->Adapter().get());
}

Result<std::vector<ProxyPtr>> getProxies(const ProxyTable& mapping, const std::vector<std::string>& list) {
    std::vector<ProxyPtr> out;
    out.reserve(list.size());
    for (const std::string& name : list) {
        auto it = mapping.find(name);
        if (it == mapping.end()) return gofmt::Errorf("'%s' not found", name);
        out.push_back(it->second);
    }
    return out;
}

Result<std::vector<ProxyProviderPtr>> getProviders(const ProviderTable& mapping,
                                                   const std::vector<std::string>& list) {
    std::vector<ProxyProviderPtr> out;
    out.reserve(list.size());
    for (const std::string& name : list) {
        auto it = mapping.find(name);
        if (it == mapping.end()) return gofmt::Errorf("'%s' not found", name);
        if (it->second->VehicleType() == VehicleType::Compatible) {
            return gofmt::Errorf("proxy group %s can't contains in `use`", name);
        }
        out.push_back(it->second);
    }
    return out;
}

void addTestUrlToProviders(const std::vector<ProxyProviderPtr>& providers, const std::string& url,
                           const utils::IntRanges<uint16_t>& expectedStatus, int64_t interval,
                           const std::string& filter) {
    if (providers.empty() || url.empty()) return;
    for (const auto& p : providers)
        p->RegisterHealthCheckTask(url, expectedStatus, filter, unsigned(interval));
}

}  // namespace

Result<ProxyGroupPtr> ParseProxyGroup(const yaml::Mapping& config, const ProxyTable& proxyMap,
                                      ProviderTable& providersMap, const std::vector<std::string>& allProxies,
                                      const std::vector<std::string>& allProviders) {
    static const Error errFormat = errors::Sentinel("format error");
    GroupCommonOption option;
    if (Error err = decoder().Decode(config, &option)) return errFormat;
    if (option.Name.empty() || option.Type.empty()) return errFormat;
    const std::string& groupName = option.Name;

    if (config.Contains("routing-mark")) {
        log::Errorln(
            "The group [%s] with routing-mark configuration was removed, please set it directly on the proxy "
            "instead",
            groupName);
    }
    if (config.Contains("interface-name")) {
        log::Errorln(
            "The group [%s] with interface-name configuration was removed, please set it directly on the "
            "proxy "
            "instead",
            groupName);
    }
    if (config.Contains("dialer-proxy")) {
        log::Errorln(
            "The group [%s] with dialer-proxy configuration is not allowed, please set it directly on the "
            "proxy "
            "instead",
            groupName);
    }

    if (option.EmptyFallback.empty()) option.EmptyFallback = "COMPATIBLE";
    auto fallbackIt = proxyMap.find(option.EmptyFallback);
    if (fallbackIt == proxyMap.end() || isGroup(fallbackIt->second)) {
        return gofmt::Errorf("%s: empty fallback proxy '%s' not found", groupName, option.EmptyFallback);
    }
    ProxyPtr emptyFallback = fallbackIt->second;

    if (option.IncludeAll) {
        option.IncludeAllProxies = true;
        option.IncludeAllProviders = true;
    }
    if (option.IncludeAllProviders) option.Use = allProviders;
    if (option.IncludeAllProxies) {
        if (!option.Filter.empty()) {
            auto patterns = compilePatterns(option.Filter);
            if (!patterns.Ok()) return gofmt::Errorf("%s: %w", groupName, patterns.Err());
            for (const std::string& name : allProxies) {
                for (const Pattern& re : *patterns) {
                    if (matches(re, name)) option.Proxies.push_back(name);
                }
            }
        } else {
            option.Proxies.insert(option.Proxies.end(), allProxies.begin(), allProxies.end());
        }
        if (option.Proxies.empty() && option.Use.empty()) option.Proxies = {option.EmptyFallback};
    }
    if (option.Proxies.empty() && option.Use.empty()) return gofmt::Errorf("%s: %w", groupName, ErrMissProxy);

    auto status = utils::NewUnsignedRanges<uint16_t>(option.ExpectedStatus);
    if (!status.Ok()) return gofmt::Errorf("%s: %w", groupName, status.Err());
    option.ExpectedStatus = std::string(utils::TrimSpace(option.ExpectedStatus));
    if (option.ExpectedStatus.empty()) option.ExpectedStatus = "*";

    std::vector<ProxyProviderPtr> providers;
    if (!option.Use.empty()) {
        auto used = getProviders(providersMap, option.Use);
        if (!used.Ok()) return gofmt::Errorf("%s: %w", groupName, used.Err());
        providers = std::move(*used);
        if (!option.URL.empty()) {
            addTestUrlToProviders(providers, option.URL, *status, option.Interval, option.Filter);
        } else {
            for (const auto& p : providers) {
                option.URL = p->HealthCheckURL();
                if (!option.URL.empty()) break;
            }
            if (option.URL.empty()) option.URL = DefaultTestURL();
        }
    }

    if (!option.Proxies.empty()) {
        auto ps = getProxies(proxyMap, option.Proxies);
        if (!ps.Ok()) return gofmt::Errorf("%s: %w", groupName, ps.Err());
        if (providersMap.contains(groupName)) return gofmt::Errorf("%s: %w", groupName, ErrDuplicateProvider);
        if (option.URL.empty()) option.URL = DefaultTestURL();
        if (option.Type != "select" && option.Type != "relay" && option.Interval == 0) {
            option.Interval = kDefaultOwnInterval;
        }
        auto hc = provider::NewHealthCheck(*ps, option.URL, uint32_t(option.TestTimeout),
                                           uint32_t(option.Interval), option.Lazy, *status);
        auto own = provider::NewCompatibleProvider(groupName, *ps, hc);
        if (!own.Ok()) return gofmt::Errorf("%s: %w", groupName, own.Err());
        providers.insert(providers.begin(), *own);
        providersMap[groupName] = *own;
    }

    if (option.Type == "relay") {
        return gofmt::Errorf(
            "%w: The group [%s] with relay type was removed, please using dialer-proxy instead",
            ErrUnsupportedType, groupName);
    }
    if (option.Type == "select") {
        SelectorOption selectorOption;
        if (Error err = decoder().Decode(config, &selectorOption)) return err;
        return NewSelector(selectorOption.DefaultSelected, emptyFallback, std::move(providers), option);
    }
    if (option.Type == "fallback") return NewFallback(emptyFallback, std::move(providers), option);
    if (option.Type == "url-test") {
        URLTestOption urlTestOption;
        if (Error err = decoder().Decode(config, &urlTestOption)) return err;
        return NewURLTest(urlTestOption.Tolerance, emptyFallback, std::move(providers), option);
    }
    if (option.Type == "load-balance") {
        LoadBalanceOption loadBalanceOption;
        if (Error err = decoder().Decode(config, &loadBalanceOption)) return err;
        return NewLoadBalance(loadBalanceOption.Strategy, emptyFallback, std::move(providers), option);
    }
    return gofmt::Errorf("%w: %s", ErrUnsupportedType, option.Type);
}

}  // namespace core::adapter::outboundgroup
