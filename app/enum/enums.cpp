#include "app/enum/enums.h"

#include <algorithm>
#include <cctype>

#include "app/enum/errors.h"

namespace app::enums {

std::optional<ColorRole> LogLevel::color() const {
    switch (*this) {
        case debug:
            return ColorRole::onSurfaceVariant;
        case info:
            return std::nullopt;
        case warning:
            return ColorRole::tertiary;
        case error:
            return ColorRole::error;
        case silent:
            return ColorRole::outline;
    }
    return std::nullopt;
}

GeoResource GeoResource::fromJson(std::string_view text) {
    if (text == "mmdb") return MMDB;
    if (text == "asn") return ASN;
    if (text == "geo-ip" || text == "geoip") return GEOIP;
    if (text == "geo-site" || text == "geosite") return GEOSITE;
    throw ArgumentError("Invalid geo resource", "value", std::string(text));
}

std::string GeoResource::updatingKey() const { return "geo_resource_" + std::string(NameOf(*this)); }

GroupType GroupType::parse(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (lower == "url-test" || lower == "urltest") return URLTest;
    if (lower == "select" || lower == "selector") return Selector;
    if (lower == "fallback") return Fallback;
    if (lower == "load-balance" || lower == "loadbalance") return LoadBalance;
    if (lower == "relay") return Relay;
    throw UnimplementedError();
}

std::vector<std::string> GroupType::valueList() { return {std::begin(kNames), std::end(kNames)}; }

bool GroupType::isComputedSelected() const { return *this == URLTest || *this == Fallback; }

namespace {

struct RuleActionInfo {
    std::string_view name;
    std::string_view keyword;
    std::string_view desc;
    bool params;
    bool commaPayload;
    bool added;
};
// Name, the keyword that begins a rule in the core's document, the message key of its
// description, and the flags hasParams, hasCommaPayload and offered-when-adding.
#define ZV_RULE_ACTIONS(X)                                                                        \
    X(DOMAIN, "DOMAIN", ruleActionDomainDesc, 0, 0, 1)                                            \
    X(DOMAIN_SUFFIX, "DOMAIN-SUFFIX", ruleActionDomainSuffixDesc, 0, 0, 1)                        \
    X(DOMAIN_KEYWORD, "DOMAIN-KEYWORD", ruleActionDomainKeywordDesc, 0, 0, 1)                     \
    X(DOMAIN_REGEX, "DOMAIN-REGEX", ruleActionDomainRegexDesc, 0, 1, 1)                           \
    X(DOMAIN_WILDCARD, "DOMAIN-WILDCARD", ruleActionDomainWildcardDesc, 0, 0, 1)                  \
    X(GEOSITE, "GEOSITE", ruleActionGeositeDesc, 0, 0, 1)                                         \
    X(IP_CIDR, "IP-CIDR", ruleActionIpCidrDesc, 1, 0, 1)                                          \
    X(IP_CIDR6, "IP-CIDR6", ruleActionIpCidr6Desc, 1, 0, 1)                                       \
    X(IP_SUFFIX, "IP-SUFFIX", ruleActionIpSuffixDesc, 1, 0, 1)                                    \
    X(IP_ASN, "IP-ASN", ruleActionIpAsnDesc, 1, 0, 1)                                             \
    X(GEOIP, "GEOIP", ruleActionGeoipDesc, 1, 0, 1)                                               \
    X(SRC_GEOIP, "SRC-GEOIP", ruleActionSrcGeoipDesc, 0, 0, 1)                                    \
    X(SRC_IP_ASN, "SRC-IP-ASN", ruleActionSrcIpAsnDesc, 0, 0, 1)                                  \
    X(SRC_IP_CIDR, "SRC-IP-CIDR", ruleActionSrcIpCidrDesc, 0, 0, 1)                               \
    X(SRC_IP_SUFFIX, "SRC-IP-SUFFIX", ruleActionSrcIpSuffixDesc, 0, 0, 1)                         \
    X(DST_PORT, "DST-PORT", ruleActionDstPortDesc, 0, 0, 1)                                       \
    X(SRC_PORT, "SRC-PORT", ruleActionSrcPortDesc, 0, 0, 1)                                       \
    X(IN_PORT, "IN-PORT", ruleActionInPortDesc, 0, 0, 1)                                          \
    X(IN_TYPE, "IN-TYPE", ruleActionInTypeDesc, 0, 0, 1)                                          \
    X(IN_USER, "IN-USER", ruleActionInUserDesc, 0, 0, 1)                                          \
    X(IN_NAME, "IN-NAME", ruleActionInNameDesc, 0, 0, 1)                                          \
    X(REMATCH_NAME, "REMATCH-NAME", ruleActionRematchNameDesc, 0, 0, 1)                           \
    X(PROCESS_PATH, "PROCESS-PATH", ruleActionProcessPathDesc, 0, 0, 1)                           \
    X(PROCESS_PATH_REGEX, "PROCESS-PATH-REGEX", ruleActionProcessPathRegexDesc, 0, 1, 1)          \
    X(PROCESS_PATH_WILDCARD, "PROCESS-PATH-WILDCARD", ruleActionProcessPathWildcardDesc, 0, 0, 1) \
    X(PROCESS_NAME, "PROCESS-NAME", ruleActionProcessNameDesc, 0, 0, 1)                           \
    X(PROCESS_NAME_REGEX, "PROCESS-NAME-REGEX", ruleActionProcessNameRegexDesc, 0, 1, 1)          \
    X(PROCESS_NAME_WILDCARD, "PROCESS-NAME-WILDCARD", ruleActionProcessNameWildcardDesc, 0, 0, 1) \
    X(UID, "UID", ruleActionUidDesc, 0, 0, 1)                                                     \
    X(NETWORK, "NETWORK", ruleActionNetworkDesc, 0, 0, 1)                                         \
    X(DSCP, "DSCP", ruleActionDscpDesc, 0, 0, 1)                                                  \
    X(RULE_SET, "RULE-SET", ruleActionRuleSetDesc, 1, 0, 0)                                       \
    X(AND, "AND", ruleActionAndDesc, 0, 1, 1)                                                     \
    X(OR, "OR", ruleActionOrDesc, 0, 1, 1)                                                        \
    X(NOT, "NOT", ruleActionNotDesc, 0, 1, 1)                                                     \
    X(SUB_RULE, "SUB-RULE", ruleActionSubRuleDesc, 0, 1, 0)                                       \
    X(MATCH, "MATCH", ruleActionMatchDesc, 0, 0, 0)
#define ZV_RULE_ACTION_INFO(n, keyword, desc, p, c, a) {#n, keyword, #desc, p != 0, c != 0, a != 0},
constexpr RuleActionInfo kRuleActions[] = {ZV_RULE_ACTIONS(ZV_RULE_ACTION_INFO)};
#undef ZV_RULE_ACTION_INFO
#undef ZV_RULE_ACTIONS
constexpr bool SameOrder() {
    for (std::size_t i = 0; i < RuleAction::kCount; ++i)
        if (kRuleActions[i].name != RuleAction::kNames[i]) return false;
    return true;
}
static_assert(std::size(kRuleActions) == RuleAction::kCount && SameOrder());

}  // namespace

std::string_view RuleAction::value() const { return kRuleActions[IndexOf(*this)].keyword; }
bool RuleAction::hasParams() const { return kRuleActions[IndexOf(*this)].params; }
bool RuleAction::hasCommaPayload() const { return kRuleActions[IndexOf(*this)].commaPayload; }
std::string (*messageText)(std::string_view key) = nullptr;

std::string_view RuleAction::descKey() const { return kRuleActions[IndexOf(*this)].desc; }
std::string RuleAction::getDesc() const {
    return messageText ? messageText(descKey()) : std::string(descKey());
}

std::vector<RuleAction> RuleAction::addedRuleActions() {
    std::vector<RuleAction> out;
    for (std::size_t i = 0; i < kCount; ++i)
        if (kRuleActions[i].added) out.push_back(At<RuleAction>(i));
    return out;
}

std::optional<RuleAction> RuleAction::fromValue(std::string_view keyword) {
    for (std::size_t i = 0; i < kCount; ++i)
        if (kRuleActions[i].keyword == keyword) return At<RuleAction>(i);
    return std::nullopt;
}

const std::vector<std::string>& RuleTarget::baseTargetNames() {
    static const std::vector<std::string> names(std::begin(kNames), std::end(kNames));
    return names;
}

const std::set<std::string>& RuleTarget::baseTargets() {
    static const std::set<std::string> targets(baseTargetNames().begin(), baseTargetNames().end());
    return targets;
}

const std::vector<std::string>& KeyboardModifier::physicalKeys() const {
    static const std::vector<std::string> keys[kCount] = {
        {"Alt Left", "Alt Right"},         {"Caps Lock"},
        {"Control Left", "Control Right"}, {"Fn", "Fn Lock"},
        {"Meta Left", "Meta Right"},       {"Shift Left", "Shift Right"},
    };
    return keys[IndexOf(*this)];
}

ColorRole MessageLevel::containerColor() const {
    return *this == error ? ColorRole::errorContainer : ColorRole::surfaceContainerHigh;
}

ColorRole MessageLevel::contentColor() const {
    return *this == error ? ColorRole::onErrorContainer : ColorRole::onSurfaceVariant;
}

ColorRole MessageLevel::iconColor() const {
    switch (*this) {
        case info:
            return ColorRole::onSurfaceVariant;
        case success:
            return ColorRole::primary;
        case warning:
            return ColorRole::tertiary;
        case error:
            return ColorRole::onErrorContainer;
    }
    return ColorRole::onSurfaceVariant;
}

std::string_view IpQualitySource::label() const {
    static constexpr std::string_view labels[kCount] = {
        "Address echo", "ISP lookup", "Risk lookup", "Privacy lookup", "Detection lookup", "Company lookup"};
    return labels[IndexOf(*this)];
}

}  // namespace app::enums
