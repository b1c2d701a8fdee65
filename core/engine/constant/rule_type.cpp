#include "core/engine/constant/rule_type.h"

#include <array>

#include "core/engine/constant/enum_text.h"

namespace core::constant {

namespace {

constexpr std::array<std::string_view, 36> kRuleNames = {
    "Domain",
    "DomainSuffix",
    "DomainKeyword",
    "DomainRegex",
    "DomainWildcard",
    "GeoSite",
    "GeoIP",
    "SrcGeoIP",
    "IPASN",
    "SrcIPASN",
    "IPCIDR",
    "SrcIPCIDR",
    "IPSuffix",
    "SrcIPSuffix",
    "SrcPort",
    "DstPort",
    "InPort",
    "DSCP",
    "InUser",
    "InName",
    "InType",
    "ProcessName",
    "ProcessPath",
    "ProcessNameRegex",
    "ProcessPathRegex",
    "ProcessNameWildcard",
    "ProcessPathWildcard",
    "RematchName",
    "RuleSet",
    "Network",
    "Uid",
    "SubRules",
    "Match",
    "AND",
    "OR",
    "NOT",
};

}  // namespace

std::string_view String(RuleType type) { return detail::NameOf<RuleType>(kRuleNames, type, "Unknown"); }

}  // namespace core::constant
