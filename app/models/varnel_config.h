#pragma once

// The core settings that the app lays over every profile (`PatchVarnelConfig` with its TUN, DNS
// and fallback-filter groups), and the records through which the app looks at a profile's
// document: `VarnelConfig`, its proxy groups, proxies and rules. Keys are the core's.

#include "app/models/record.h"

namespace app::models {

// Where the core downloads each geodata file, keyed by resource.
using GeoXUrl = Map<GeoResource, std::string>;

const GeoXUrl& DefaultGeoXUrl();
// The map with the plain keys "mmdb", "asn", "geoip", "geosite"; values and order unchanged.
StrMap raw(const GeoXUrl& urls);

const StrList& DefaultDnsHijack();

#define ZV_FIELDS_Tun(F)                                           \
    F(bool, enable, "enable", false, Plain)                        \
    F(std::string, device, "device", "ZelkVarnel", Plain)          \
    F(bool, autoRoute, "auto-route", false, Plain)                 \
    F(TunStack, stack, "stack", TunStack::mixed, Plain)            \
    F(StrList, dnsHijack, "dns-hijack", DefaultDnsHijack(), Plain) \
    F(StrList, routeAddress, "route-address", {}, Plain)
struct Tun {
    ZV_RECORD_BODY(Tun)
    ZV_RECORD_JSON(Tun)
    static const Tun& defaults();
    // Never fails: absent gives the defaults, damage logs "tun config" and gives the defaults.
    static Tun safeFormJson(const Json* json);
    // The TUN group as the core must apply it: automatic routing on and no route addresses,
    // whatever the route mode (the core's own routing decides what enters the device).
    Tun getRealTun(RouteMode routeMode) const;
    // The blocks that bypassPrivate routes (all of IPv4 and IPv6 but the private, link-local,
    // loopback and multicast ranges), or the record's own routeAddress for other modes.
    StrList resolveRouteAddress(RouteMode routeMode) const;
};

const StrList& DefaultFallbackFilterIpcidr();
const StrList& DefaultFallbackFilterDomain();

#define ZV_FIELDS_FallbackFilter(F)                                    \
    F(bool, geoip, "geoip", true, Plain)                               \
    F(std::string, geoipCode, "geoip-code", "CN", Plain)               \
    F(StrList, geosite, "geosite", {}, Plain)                          \
    F(StrList, ipcidr, "ipcidr", DefaultFallbackFilterIpcidr(), Plain) \
    F(StrList, domain, "domain", DefaultFallbackFilterDomain(), Plain)
struct FallbackFilter {
    ZV_RECORD_BODY(FallbackFilter)
    ZV_RECORD_JSON(FallbackFilter)
};

const StrList& DefaultDnsDefaultNameserver();
const StrList& DefaultDnsFakeIpFilter();
const StrMap& DefaultDnsNameserverPolicy();
const StrList& DefaultDnsNameserver();
const StrList& DefaultDnsFallback();
const StrList& DefaultDnsProxyServerNameserver();

#define ZV_FIELDS_Dns(F)                                                                                   \
    F(bool, enable, "enable", true, Plain)                                                                 \
    F(std::string, listen, "listen", "0.0.0.0:1053", Plain)                                                \
    F(bool, preferH3, "prefer-h3", false, Plain)                                                           \
    F(bool, useHosts, "use-hosts", true, Plain)                                                            \
    F(bool, useSystemHosts, "use-system-hosts", true, Plain)                                               \
    F(bool, respectRules, "respect-rules", false, Plain)                                                   \
    F(bool, ipv6, "ipv6", false, Plain)                                                                    \
    F(StrList, defaultNameserver, "default-nameserver", DefaultDnsDefaultNameserver(), Plain)              \
    F(DnsMode, enhancedMode, "enhanced-mode", DnsMode::fakeIp, Plain)                                      \
    F(std::string, fakeIpRange, "fake-ip-range", "198.18.0.1/16", Plain)                                   \
    F(StrList, fakeIpFilter, "fake-ip-filter", DefaultDnsFakeIpFilter(), Plain)                            \
    F(StrMap, nameserverPolicy, "nameserver-policy", DefaultDnsNameserverPolicy(), Plain)                  \
    F(StrList, nameserver, "nameserver", DefaultDnsNameserver(), Plain)                                    \
    F(StrList, fallback, "fallback", DefaultDnsFallback(), Plain)                                          \
    F(StrList, proxyServerNameserver, "proxy-server-nameserver", DefaultDnsProxyServerNameserver(), Plain) \
    F(FallbackFilter, fallbackFilter, "fallback-filter", {}, Plain)
struct Dns {
    ZV_RECORD_BODY(Dns)
    ZV_RECORD_JSON(Dns)
    static const Dns& defaults();
    // Never fails: absent gives the defaults, damage logs "dns config" and gives the defaults.
    static Dns safeDnsFromJson(const Json* json);
};

#define ZV_FIELDS_PatchVarnelConfig(F)                                                                      \
    F(std::int64_t, mixedPort, "mixed-port", 7890, Plain)                                                   \
    F(std::int64_t, socksPort, "socks-port", 0, Plain)                                                      \
    F(std::int64_t, port, "port", 0, Plain)                                                                 \
    F(std::int64_t, redirPort, "redir-port", 0, Plain)                                                      \
    F(std::int64_t, tproxyPort, "tproxy-port", 0, Plain)                                                    \
    F(Mode, mode, "mode", Mode::rule, Plain)                                                                \
    F(bool, allowLan, "allow-lan", false, Plain)                                                            \
    F(LogLevel, logLevel, "log-level", LogLevel::error, Plain)                                              \
    F(bool, ipv6, "ipv6", false, Plain)                                                                     \
    F(FindProcessMode, findProcessMode, "find-process-mode", FindProcessMode::always,                       \
      UnknownAs<FindProcessMode::always>)                                                                   \
    F(InterfaceNameMode, interfaceNameMode, "interface-name-mode", InterfaceNameMode::clear,                \
      UnknownAs<InterfaceNameMode::clear>)                                                                  \
    F(std::string, interfaceName, "interface-name", {}, Plain)                                              \
    F(std::int64_t, keepAliveInterval, "keep-alive-interval", 30, Plain)                                    \
    F(bool, unifiedDelay, "unified-delay", true, Plain)                                                     \
    F(bool, tcpConcurrent, "tcp-concurrent", true, Plain)                                                   \
    F(Tun, tun, "tun", {}, Safe<&Tun::safeFormJson>)                                                        \
    F(Dns, dns, "dns", {}, Safe<&Dns::safeDnsFromJson>)                                                     \
    F(GeoXUrl, geoXUrl, "geox-url", DefaultGeoXUrl(), GeoXUrlCodec)                                         \
    F(GeodataLoader, geodataLoader, "geodata-loader", GeodataLoader::memconservative, Plain)                \
    F(std::optional<std::string>, globalUa, "global-ua", std::nullopt, Plain)                               \
    F(ExternalControllerStatus, externalController, "external-controller", ExternalControllerStatus::close, \
      Plain)                                                                                                \
    F(StrMap, hosts, "hosts", {}, Plain)                                                                    \
    F(bool, geoAutoUpdate, "geo-auto-update", false, Plain)                                                 \
    F(std::int64_t, geoUpdateInterval, "geo-update-interval", 24, Plain)
struct PatchVarnelConfig {
    ZV_RECORD_BODY(PatchVarnelConfig)
    ZV_RECORD_JSON(PatchVarnelConfig)
    // The shared default record, also what the tolerant reader gives for an absent object.
    static const PatchVarnelConfig& defaults();
    // Never fails: absent gives the defaults; damage outside the TUN and DNS groups logs
    // "varnel config" and gives the defaults, damage inside one of them resets only that group.
    static PatchVarnelConfig safeFormJson(const Json* json);
};

// ---- A profile's document ----

#define ZV_FIELDS_ProxyGroup(F)                                                               \
    F(std::optional<std::int64_t>, profileId, "profileId", std::nullopt, Plain)               \
    F(std::int64_t, id, "id", {}, IdOrFresh)                                                  \
    F(std::string, name, "name", {}, Required)                                                \
    F(GroupType, type, "type", {}, Required)                                                  \
    F(std::optional<StrList>, proxies, "proxies", std::nullopt, Plain)                        \
    F(std::optional<StrList>, use, "use", std::nullopt, Plain)                                \
    F(std::optional<std::int64_t>, interval, "interval", std::nullopt, Plain)                 \
    F(std::optional<bool>, lazy, "lazy", std::nullopt, Plain)                                 \
    F(std::optional<bool>, disableUDP, "disable-udp", std::nullopt, Plain)                    \
    F(std::optional<std::string>, url, "url", std::nullopt, Plain)                            \
    F(std::optional<std::int64_t>, timeout, "timeout", std::nullopt, Plain)                   \
    F(std::optional<std::int64_t>, maxFailedTimes, "max-failed-times", std::nullopt, Plain)   \
    F(std::optional<std::string>, filter, "filter", std::nullopt, Plain)                      \
    F(std::optional<std::string>, excludeFilter, "exclude-filter", std::nullopt, Plain)       \
    F(std::optional<std::string>, excludeType, "exclude-type", std::nullopt, Plain)           \
    F(std::optional<std::string>, expectedStatus, "expected-status", std::nullopt, Plain)     \
    F(std::optional<bool>, includeAll, "include-all", std::nullopt, Plain)                    \
    F(std::optional<bool>, includeAllProxies, "include-all-proxies", std::nullopt, Plain)     \
    F(std::optional<bool>, includeAllProviders, "include-all-providers", std::nullopt, Plain) \
    F(std::optional<bool>, hidden, "hidden", std::nullopt, Plain)                             \
    F(std::optional<std::string>, icon, "icon", std::nullopt, Plain)                          \
    F(std::optional<std::string>, order, "order", std::nullopt, Plain)
struct ProxyGroup {
    ZV_RECORD_BODY(ProxyGroup)
    ZV_RECORD_JSON(ProxyGroup)
};

#define ZV_FIELDS_Proxy(F)                     \
    F(std::string, name, "name", {}, Required) \
    F(std::string, type, "type", {}, Required) \
    F(std::optional<std::string>, now, "now", std::nullopt, Plain)
struct Proxy {
    ZV_RECORD_BODY(Proxy)
    ZV_RECORD_JSON(Proxy)
};

#define ZV_FIELDS_Rule(F)                                                            \
    F(std::int64_t, id, "id", {}, Plain)                                             \
    F(RuleAction, ruleAction, "ruleAction", {}, Plain)                               \
    F(std::optional<std::string>, content, "content", std::nullopt, Plain)           \
    F(std::optional<std::string>, ruleTarget, "ruleTarget", std::nullopt, Plain)     \
    F(std::optional<std::string>, ruleProvider, "ruleProvider", std::nullopt, Plain) \
    F(std::optional<std::string>, subRule, "subRule", std::nullopt, Plain)           \
    F(bool, noResolve, "noResolve", false, Plain)                                    \
    F(bool, src, "src", false, Plain)                                                \
    F(std::optional<std::string>, order, "order", std::nullopt, Plain)
struct Rule {
    ZV_RECORD_BODY(Rule)
    ZV_RECORD_JSON_WRITER(Rule)
    // A rule from its text ("IP-CIDR,10.0.0.0/8,DIRECT,no-resolve"); never fails. Without an id
    // the rule takes a fresh one.
    static Rule parse(std::string_view text, std::optional<std::int64_t> id = std::nullopt);
    // The blank rule a new rule starts from: id -1, DOMAIN, target DIRECT.
    static Rule init();
    // The rule's text form in the core's document.
    std::string rawValue() const;
    // The rule with an order key: unchanged when it has one, else a key before `next` ("a0"
    // without one).
    Rule autoOrder(const std::optional<std::string>& next) const;
};

#define ZV_FIELDS_VarnelConfig(F)                               \
    F(List<ProxyGroup>, proxyGroups, "proxy-groups", {}, Plain) \
    F(List<Rule>, rules, "rules", {}, Plain)                    \
    F(List<Proxy>, proxies, "proxies", {}, Plain)               \
    F(StrList, proxyProviders, "proxy-providers", {}, Plain)    \
    F(StrList, ruleProviders, "rule-providers", {}, Plain)      \
    F(StrList, subRules, "sub-rules", {}, Plain)                \
    F(StrMap, proxyTypeMap, "proxyTypeMap", {}, Plain)
struct VarnelConfig {
    ZV_RECORD_BODY(VarnelConfig)
    ZV_RECORD_JSON_WRITER(VarnelConfig)
    // Reads a core document: groups as objects, rules as texts (each parsed with a fresh id),
    // providers and sub-rules as objects of which only the names are kept. Any failure fails the
    // whole read.
    static VarnelConfig fromJson(const Json& json);

  private:
    static StrList genList(const Json* value, std::string_view key);
    static List<Rule> genRules(const Json* value);
};

}  // namespace app::models
