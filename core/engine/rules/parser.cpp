/*
 * Maps a rule keyword to the builder of its rule object and passes on the payload, target and
 * flags. Most keywords lead straight to a builder; the address, geo and rule-set ones first read
 * their flags from the params. Logic rules also receive ParseRule itself through Self(), so their
 * nested rules come back through the same dispatch. An error travels up through the Result of the
 * call.
 */
#include "core/engine/rules/parser.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/engine/rules/common/geodata.h"
#include "core/engine/rules/common/rules.h"
#include "core/engine/rules/logic/logic.h"
#include "core/engine/rules/provider/rule_set.h"

namespace core::rules {

namespace {

using constant::RuleType;

struct Flags {
    bool source = false;
    bool noResolve = false;
};

// A source test has no use for resolving the destination, so "src" sets both flags, while
// "no-resolve" sets just the second. Other params are ignored without an error.
Flags ReadFlags(const std::vector<std::string>& params) {
    Flags f;
    f.source = std::find(params.begin(), params.end(), "src") != params.end();
    f.noResolve = f.source || std::find(params.begin(), params.end(), "no-resolve") != params.end();
    return f;
}

// Logic builders take the parser by reference to a function object. The static is built on first
// use, which the language makes thread-safe, and stays valid for later calls.
const common::ParseRuleFunc& Self() {
    static const common::ParseRuleFunc parse = ParseRule;
    return parse;
}

// Some builders return a pointer to their concrete type. This converts it to the common RulePtr
// and hands an error on as it is.
template <class T>
Result<RulePtr> asRule(Result<std::shared_ptr<T>> r) {
    if (!r) return r.Err();
    return RulePtr(std::move(*r));
}

}  // namespace

Result<RulePtr> ParseRule(std::string_view tp, std::string_view payload, std::string_view target,
                          const std::vector<std::string>& params, SubRulesPtr subRules) {
    // Runs before the keyword is looked at, so an unknown keyword with an empty payload reports
    // the missing parameters and not the unsupported type.
    if (tp != "MATCH" && payload.empty())
        return errors::New(fmt::format("missing subsequent parameters: {}", tp));

    if (tp == "DOMAIN") return common::NewDomain(payload, target);
    if (tp == "DOMAIN-SUFFIX") return common::NewDomainSuffix(payload, target);
    if (tp == "DOMAIN-KEYWORD") return common::NewDomainKeyword(payload, target);
    if (tp == "DOMAIN-REGEX") return common::NewDomainRegex(payload, target);
    if (tp == "DOMAIN-WILDCARD") return common::NewDomainWildcard(payload, target);
    if (tp == "GEOSITE") return asRule(common::NewGEOSITE(payload, target));
    if (tp == "GEOIP") {
        Flags f = ReadFlags(params);
        return asRule(common::NewGEOIP(payload, target, f.source, f.noResolve));
    }
    // The SRC- keywords fix both flags, giving the same arguments as the plain keyword with "src";
    // their params are not read.
    if (tp == "SRC-GEOIP") return asRule(common::NewGEOIP(payload, target, true, true));
    if (tp == "IP-ASN") {
        Flags f = ReadFlags(params);
        return asRule(common::NewIPASN(payload, target, f.source, f.noResolve));
    }
    if (tp == "SRC-IP-ASN") return asRule(common::NewIPASN(payload, target, true, true));
    if (tp == "IP-CIDR" || tp == "IP-CIDR6") {
        Flags f = ReadFlags(params);
        return common::NewIPCIDR(
            payload, target,
            {common::WithIPCIDRSourceIP(f.source), common::WithIPCIDRNoResolve(f.noResolve)});
    }
    if (tp == "SRC-IP-CIDR") {
        return common::NewIPCIDR(payload, target,
                                 {common::WithIPCIDRSourceIP(true), common::WithIPCIDRNoResolve(true)});
    }
    if (tp == "IP-SUFFIX") {
        Flags f = ReadFlags(params);
        return common::NewIPSuffix(payload, target, f.source, f.noResolve);
    }
    if (tp == "SRC-IP-SUFFIX") return common::NewIPSuffix(payload, target, true, true);
    if (tp == "SRC-PORT") return common::NewPort(payload, target, RuleType::SrcPort);
    if (tp == "DST-PORT") return common::NewPort(payload, target, RuleType::DstPort);
    if (tp == "IN-PORT") return common::NewPort(payload, target, RuleType::InPort);
    if (tp == "DSCP") return common::NewDSCP(payload, target);
    if (tp == "PROCESS-NAME") return common::NewProcess(payload, target, RuleType::ProcessName);
    if (tp == "PROCESS-PATH") return common::NewProcess(payload, target, RuleType::ProcessPath);
    if (tp == "PROCESS-NAME-REGEX") return common::NewProcess(payload, target, RuleType::ProcessNameRegex);
    if (tp == "PROCESS-PATH-REGEX") return common::NewProcess(payload, target, RuleType::ProcessPathRegex);
    if (tp == "PROCESS-NAME-WILDCARD")
        return common::NewProcess(payload, target, RuleType::ProcessNameWildcard);
    if (tp == "PROCESS-PATH-WILDCARD")
        return common::NewProcess(payload, target, RuleType::ProcessPathWildcard);
    if (tp == "NETWORK") return common::NewNetworkType(payload, target);
    if (tp == "UID") return common::NewUid(payload, target);
    if (tp == "IN-TYPE") return common::NewInType(payload, target);
    if (tp == "IN-USER") return common::NewInUser(payload, target);
    if (tp == "IN-NAME") return common::NewInName(payload, target);
    if (tp == "REMATCH-NAME") return common::NewRematchName(payload, target);
    // Moving the table is fine because this branch returns. Nested rules of a logic rule are
    // parsed without a table.
    if (tp == "SUB-RULE") return logic::NewSubRule(payload, target, std::move(subRules), Self());
    if (tp == "AND") return logic::NewAND(payload, target, Self());
    if (tp == "OR") return logic::NewOR(payload, target, Self());
    if (tp == "NOT") return logic::NewNOT(payload, target, Self());
    if (tp == "RULE-SET") {
        Flags f = ReadFlags(params);
        // Unlike the other builders, this one gives back the rule directly, with no error result
        // to check.
        return RulePtr(provider::NewRuleSet(payload, target, f.source, f.noResolve));
    }
    // The payload is dropped here, which is why MATCH is exempt from the check at the top.
    if (tp == "MATCH") return common::NewMatch(target);
    return errors::New(fmt::format("unsupported rule type: {}", tp));
}

}  // namespace core::rules
