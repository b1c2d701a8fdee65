#pragma once

// The `proxy-providers` entries of the configuration, and the payload parser a provider runs on
// every content it loads: a YAML document with `proxies` (or, failing that, a list of share
// links), filtered by name and type, overridden, and built into proxies.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/adapter/provider/override.h"
#include "core/engine/adapter/provider/provider.h"
#include "core/engine/adapter/provider/regexp.h"
#include "core/engine/common/structure/structure.h"
#include "core/engine/common/yaml/yaml.h"
#include "core/engine/constant/tunnel.h"

namespace core::adapter::provider {

struct healthCheckSchema {
    bool Enable = false;
    std::string Url;
    int64_t Interval = 0;  // seconds
    int64_t Timeout = 0;   // milliseconds
    bool Lazy = true;
    std::string ExpectedStatus;
};
ZV_RECORD(healthCheckSchema,
          ZV_FIELD(Enable, "provider:enable") ZV_FIELD(Url, "provider:url,omitempty")
              ZV_FIELD(Interval, "provider:interval,omitempty")
                  ZV_FIELD(Timeout, "provider:timeout,omitempty") ZV_FIELD(Lazy, "provider:lazy,omitempty")
                      ZV_FIELD(ExpectedStatus, "provider:expected-status,omitempty"))

struct proxyProviderSchema {
    std::string Type;
    std::string Path;
    std::string URL;
    std::string Proxy;
    int64_t Interval = 0;  // seconds
    std::string Filter;
    std::string ExcludeFilter;
    std::string ExcludeType;
    std::string DialerProxy;
    int64_t SizeLimit = 0;
    std::vector<std::map<std::string, yaml::Value>> Payload;
    std::string AgeSecretKey;
    healthCheckSchema HealthCheck;
    overrideSchema Override;
    std::optional<std::map<std::string, std::vector<std::string>>> Header;
};
ZV_RECORD(proxyProviderSchema,
          ZV_FIELD(Type, "provider:type") ZV_FIELD(Path, "provider:path,omitempty")
              ZV_FIELD(URL, "provider:url,omitempty") ZV_FIELD(Proxy, "provider:proxy,omitempty")
                  ZV_FIELD(Interval, "provider:interval,omitempty")
                      ZV_FIELD(Filter, "provider:filter,omitempty")
                          ZV_FIELD(ExcludeFilter, "provider:exclude-filter,omitempty")
                              ZV_FIELD(ExcludeType, "provider:exclude-type,omitempty")
                                  ZV_FIELD(DialerProxy, "provider:dialer-proxy,omitempty")
                                      ZV_FIELD(SizeLimit, "provider:size-limit,omitempty")
                                          ZV_FIELD(Payload, "provider:payload,omitempty")
                                              ZV_FIELD(AgeSecretKey, "provider:age-secret-key,omitempty")
                                                  ZV_FIELD(HealthCheck, "provider:health-check,omitempty")
                                                      ZV_FIELD(Override, "provider:override,omitempty")
                                                          ZV_FIELD(Header, "provider:header,omitempty"))

extern const Error ErrUnsupportVehicleType;  // "unsupport vehicle type"

// One entry of `proxy-providers`: a file, HTTP or inline provider with its health check. Errors:
// the decoder's, the expected-status parser's, the payload parser's, the not-safe-path error,
// "unsupport vehicle type: %s".
Result<std::shared_ptr<baseProvider>> ParseProxyProvider(const std::string& name,
                                                         const yaml::Mapping& mapping,
                                                         constant::TunnelPtr tunnel);

// The payload parser of one provider; it keeps no state between calls, so one parser may serve
// concurrent calls. Errors: "invalid excludeFilter regex: %w", "invalid filter regex: %w",
// "invalid age-secret-key: %w".
Result<ProxiesParser> NewProxiesParser(std::string name, constant::TunnelPtr tunnel,
                                       const std::string& filter, const std::string& excludeFilter,
                                       const std::string& excludeType, std::string dialerProxy,
                                       overrideSchema override, const std::string& ageSecretKey);

// The payload's proxy mappings before selection: the YAML document's `proxies`, else the share
// links' mappings; "%w, %w" (the YAML error, then the converter's) when neither reads. nullopt
// when the document has no `proxies`.
Result<std::optional<std::vector<yaml::Mapping>>> parsePayloadDocument(std::string_view content);

}  // namespace core::adapter::provider
