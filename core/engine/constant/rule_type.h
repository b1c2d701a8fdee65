#pragma once

// The kinds of rules; their names appear in the rule lists and in every tracked connection.

#include <cstdint>
#include <string_view>

namespace core::constant {

enum class RuleType : int64_t {
    Domain,
    DomainSuffix,
    DomainKeyword,
    DomainRegex,
    DomainWildcard,
    GeoSite,
    GeoIP,
    SrcGeoIP,
    IPASN,
    SrcIPASN,
    IPCIDR,
    SrcIPCIDR,
    IPSuffix,
    SrcIPSuffix,
    SrcPort,
    DstPort,
    InPort,
    DSCP,
    InUser,
    InName,
    InType,
    ProcessName,
    ProcessPath,
    ProcessNameRegex,
    ProcessPathRegex,
    ProcessNameWildcard,
    ProcessPathWildcard,
    RematchName,
    RuleSet,
    Network,
    Uid,
    SubRules,
    Match,
    AND,
    OR,
    NOT,
};

// The name; "Unknown" outside the table.
std::string_view String(RuleType type);

}  // namespace core::constant
