#include "app/models/varnel_config.h"

#include <algorithm>
#include <cctype>

#include "app/common/ids.h"
#include "app/common/indexing.h"
#include "app/common/strings.h"
#include "app/models/record_json.h"

namespace app::models {

namespace {

// The geodata map is keyed by resource in memory and by plain text in JSON; a reading accepts
// "geo-ip" and "geo-site" too and keeps exactly the keys that were present.
struct GeoXUrlCodec {
    static void read(GeoXUrl& out, const Json* v, std::string_view key) {
        if (!v) return;
        if (!v->is_object()) WrongKind(key, "object", *v);
        std::vector<GeoXUrl::Entry> entries;
        for (auto it = v->begin(); it != v->end(); ++it)
            entries.emplace_back(GeoResource::fromJson(it.key()), Decode<std::string>(it.value(), key));
        out = GeoXUrl(std::move(entries));
    }
    static Json write(const GeoXUrl& v) { return Encode(raw(v)); }
};

// A group read from a core document without an id takes a fresh one, on every read.
struct IdOrFresh {
    static void read(std::int64_t& out, const Json* v, std::string_view key) {
        out = v ? ReadInt(*v, key) : common::snowflake().id();
    }
    static Json write(std::int64_t v) { return Json(v); }
};

std::string Ipv4Text(std::uint32_t address, int bits) {
    return std::to_string(address >> 24) + "." + std::to_string(address >> 16 & 0xFF) + "." +
           std::to_string(address >> 8 & 0xFF) + "." + std::to_string(address & 0xFF) + "/" +
           std::to_string(bits);
}

// The smallest set of blocks, in address order, covering [address, address + 2^(32-bits)) minus
// the excluded blocks.
void Complement(std::uint32_t address, int bits, const std::vector<std::pair<std::uint32_t, int>>& excluded,
                std::vector<std::string>& out) {
    const std::uint64_t size = 1ull << (32 - bits);
    const std::uint64_t first = address, last = first + size - 1;
    bool overlaps = false;
    for (const auto& [ex, exBits] : excluded) {
        const std::uint64_t exFirst = ex, exLast = exFirst + (1ull << (32 - exBits)) - 1;
        if (exFirst <= first && last <= exLast) return;  // wholly excluded
        if (exFirst <= last && first <= exLast) overlaps = true;
    }
    if (!overlaps) {
        out.push_back(Ipv4Text(address, bits));
        return;
    }
    Complement(address, bits + 1, excluded, out);
    Complement(static_cast<std::uint32_t>(first + size / 2), bits + 1, excluded, out);
}

const StrList& BypassPrivateRoutes() {
    static const StrList routes = [] {
        const std::vector<std::pair<std::uint32_t, int>> excluded = {
            {0x00000000, 8},  {0x0A000000, 8},  {0x7F000000, 8}, {0xA9FE0000, 16},
            {0xAC100000, 12}, {0xC0A80000, 16}, {0xE0000000, 4}, {0xFFFFFFFF, 32},
        };
        std::vector<std::string> out;
        Complement(0, 0, excluded, out);
        // IPv6 without fc00::/7, fe80::/10 and ff00::/8.
        for (const char* block :
             {"::/1", "8000::/2", "c000::/3", "e000::/4", "f000::/5", "f800::/6", "fe00::/9", "fec0::/10"})
            out.emplace_back(block);
        return StrList(std::move(out));
    }();
    return routes;
}

}  // namespace

ZV_RECORD_IMPL(Tun)
ZV_RECORD_JSON_IMPL(Tun)
ZV_RECORD_IMPL(FallbackFilter)
ZV_RECORD_JSON_IMPL(FallbackFilter)
ZV_RECORD_IMPL(Dns)
ZV_RECORD_JSON_IMPL(Dns)
ZV_RECORD_IMPL(PatchVarnelConfig)
ZV_RECORD_JSON_IMPL(PatchVarnelConfig)
ZV_RECORD_IMPL(ProxyGroup)
ZV_RECORD_JSON_IMPL(ProxyGroup)
ZV_RECORD_IMPL(Proxy)
ZV_RECORD_JSON_IMPL(Proxy)
ZV_RECORD_IMPL(Rule)
ZV_RECORD_JSON_WRITER_IMPL(Rule)
ZV_RECORD_IMPL(VarnelConfig)
ZV_RECORD_JSON_WRITER_IMPL(VarnelConfig)

const GeoXUrl& DefaultGeoXUrl() {
    static const GeoXUrl urls = {
        {GeoResource::MMDB, "https://github.com/zelkvarnel/geodata/releases/latest/download/geoip.halvectdb"},
        {GeoResource::ASN,
         "https://github.com/zelkvarnel/geodata/releases/latest/download/GeoLite2-ASN.mmdb"},
        {GeoResource::GEOIP, "https://github.com/zelkvarnel/geodata/releases/latest/download/geoip.dat"},
        {GeoResource::GEOSITE, "https://github.com/zelkvarnel/geodata/releases/latest/download/geosite.dat"},
    };
    return urls;
}

StrMap raw(const GeoXUrl& urls) {
    std::vector<StrMap::Entry> entries;
    entries.reserve(urls.size());
    for (const auto& [resource, url] : urls) entries.emplace_back(std::string(WireOf(resource)), url);
    return StrMap(std::move(entries));
}

const StrList& DefaultDnsHijack() {
    static const StrList v = {"any:53"};
    return v;
}
const StrList& DefaultFallbackFilterIpcidr() {
    static const StrList v = {"240.0.0.0/4"};
    return v;
}
const StrList& DefaultFallbackFilterDomain() {
    static const StrList v = {"+.google.com", "+.facebook.com", "+.youtube.com"};
    return v;
}
const StrList& DefaultDnsDefaultNameserver() {
    static const StrList v = {"223.5.5.5"};
    return v;
}
const StrList& DefaultDnsFakeIpFilter() {
    static const StrList v = {"*.lan", "localhost.ptlogin2.qq.com"};
    return v;
}
const StrMap& DefaultDnsNameserverPolicy() {
    static const StrMap v = {
        {"www.example.com", "114.114.114.114"},
        {"+.internal.example.com", "10.0.0.1"},
        {"geosite:cn", "https://doh.pub/dns-query"},
    };
    return v;
}
const StrList& DefaultDnsNameserver() {
    static const StrList v = {"https://doh.pub/dns-query", "https://dns.alidns.com/dns-query"};
    return v;
}
const StrList& DefaultDnsFallback() {
    static const StrList v = {"tls://8.8.4.4", "tls://1.1.1.1"};
    return v;
}
const StrList& DefaultDnsProxyServerNameserver() {
    static const StrList v = {"https://doh.pub/dns-query"};
    return v;
}

const Tun& Tun::defaults() {
    static const Tun v;
    return v;
}

Tun Tun::safeFormJson(const Json* json) {
    return ReadTolerant(json, "tun config", defaults(), [](const Json& j) { return fromJson(j); });
}

Tun Tun::getRealTun(RouteMode) const { return copyWith({.autoRoute = true, .routeAddress = StrList()}); }

StrList Tun::resolveRouteAddress(RouteMode routeMode) const {
    return routeMode == RouteMode::bypassPrivate ? BypassPrivateRoutes() : routeAddress;
}

const Dns& Dns::defaults() {
    static const Dns v;
    return v;
}

Dns Dns::safeDnsFromJson(const Json* json) {
    return ReadTolerant(json, "dns config", defaults(), [](const Json& j) { return fromJson(j); });
}

const PatchVarnelConfig& PatchVarnelConfig::defaults() {
    static const PatchVarnelConfig v;
    return v;
}

PatchVarnelConfig PatchVarnelConfig::safeFormJson(const Json* json) {
    return ReadTolerant(json, "varnel config", defaults(), [](const Json& j) { return fromJson(j); });
}

// ---- Rules ----

namespace {

std::vector<std::string> SplitTrimmed(std::string_view text) {
    std::vector<std::string> fields;
    std::size_t from = 0;
    while (true) {
        const auto at = text.find(',', from);
        fields.push_back(common::trim(
            text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from)));
        if (at == std::string_view::npos) return fields;
        from = at + 1;
    }
}

std::optional<std::string> NonEmpty(std::optional<std::string> s) {
    if (s && s->empty()) return std::nullopt;
    return s;
}

}  // namespace

Rule Rule::init() { return Rule{.id = -1, .ruleAction = RuleAction::DOMAIN, .ruleTarget = "DIRECT"}; }

Rule Rule::parse(std::string_view text, std::optional<std::int64_t> id) {
    const std::int64_t ruleId = common::buildId(id);
    auto fields = SplitTrimmed(text);
    std::string keyword = fields[0];
    std::transform(keyword.begin(), keyword.end(), keyword.begin(),
                   [](unsigned char c) { return std::toupper(c); });
    if (keyword.empty()) return init().copyWith({.id = ruleId});

    const RuleAction action = RuleAction::fromValue(keyword).value_or(RuleAction::DOMAIN);
    const std::vector<std::string> rest(fields.begin() + 1, fields.end());
    std::optional<std::string> payload, target;
    std::vector<std::string> options;
    if (action == RuleAction::MATCH) {
        if (!rest.empty()) target = rest[0];
    } else if (action.hasCommaPayload()) {
        if (!rest.empty()) target = rest.back();
        if (rest.size() >= 2) {
            std::string joined;
            for (std::size_t i = 0; i + 1 < rest.size(); ++i) joined += (i ? "," : "") + rest[i];
            payload = joined;
        }
    } else {
        if (!rest.empty()) payload = rest[0];
        if (rest.size() >= 2) target = rest[1];
        if (rest.size() > 2) options.assign(rest.begin() + 2, rest.end());
    }
    payload = NonEmpty(payload);
    target = NonEmpty(target);

    Rule rule{.id = ruleId, .ruleAction = action};
    if (action == RuleAction::RULE_SET) {
        rule.ruleProvider = payload;
    } else {
        rule.content = payload;
    }
    if (action == RuleAction::SUB_RULE) {
        rule.subRule = target;
    } else {
        rule.ruleTarget = target;
    }
    rule.src = std::find(options.begin(), options.end(), "src") != options.end();
    rule.noResolve = std::find(options.begin(), options.end(), "no-resolve") != options.end();
    return rule;
}

std::string Rule::rawValue() const {
    std::optional<std::string> payload;
    if (ruleAction == RuleAction::RULE_SET) {
        payload = ruleProvider;
    } else if (ruleAction != RuleAction::MATCH) {
        payload = content;
    }
    const std::optional<std::string>& target = ruleAction == RuleAction::SUB_RULE ? subRule : ruleTarget;
    std::string text(ruleAction.value());
    if (payload && !payload->empty()) text += "," + *payload;
    if (target && !target->empty()) text += "," + *target;
    if (ruleAction.hasParams()) {
        if (src) text += ",src";
        if (noResolve) text += ",no-resolve";
    }
    return text;
}

Rule Rule::autoOrder(const std::optional<std::string>& next) const {
    if (order && !order->empty()) return *this;
    return copyWith({.order = common::indexing.generateKeyBetween(std::nullopt, next)});
}

// ---- The profile's document ----

StrList VarnelConfig::genList(const Json* value, std::string_view key) {
    if (!value) return {};
    if (!value->is_object()) WrongKind(key, "object", *value);
    std::vector<std::string> names;
    names.reserve(value->size());
    for (auto it = value->begin(); it != value->end(); ++it) names.push_back(it.key());
    return StrList(std::move(names));
}

List<Rule> VarnelConfig::genRules(const Json* value) {
    if (!value) return {};
    std::vector<Rule> rules;
    for (const auto& text : DecodeArray<std::string>(*value, "rules")) rules.push_back(Rule::parse(text));
    return List<Rule>(std::move(rules));
}

VarnelConfig VarnelConfig::fromJson(const Json& json) {
    RequireObject(json, "VarnelConfig");
    VarnelConfig config;
    Plain::read(config.proxyGroups, Lookup(json, "proxy-groups"), "proxy-groups");
    config.rules = genRules(Lookup(json, "rules"));
    Plain::read(config.proxies, Lookup(json, "proxies"), "proxies");
    config.proxyProviders = genList(Lookup(json, "proxy-providers"), "proxy-providers");
    config.ruleProviders = genList(Lookup(json, "rule-providers"), "rule-providers");
    config.subRules = genList(Lookup(json, "sub-rules"), "sub-rules");
    Plain::read(config.proxyTypeMap, Lookup(json, "proxyTypeMap"), "proxyTypeMap");
    return config;
}

}  // namespace app::models
