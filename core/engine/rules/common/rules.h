#pragma once

// The rule types that test one attribute of a connection directly: host, address, port, network,
// DSCP mark, inbound, rematch name or local process, and the catch-all MATCH. Constructors return a
// rule or an error, never a half-built rule; the records are immutable and shared by every task.

#include <string_view>

#include "core/engine/common/errors/errors.h"
#include "core/engine/constant/rule.h"
#include "core/engine/rules/common/base.h"

namespace core::rules::common {

// Host rules; the payload is lower-cased and they cannot fail.
RulePtr NewDomain(std::string_view domain, std::string_view adapter);
RulePtr NewDomainSuffix(std::string_view suffix, std::string_view adapter);
RulePtr NewDomainKeyword(std::string_view keyword, std::string_view adapter);
RulePtr NewDomainWildcard(std::string_view pattern, std::string_view adapter);
Result<RulePtr> NewDomainRegex(std::string_view regex, std::string_view adapter);

// Options of NewIPCIDR, applied in order after the prefix is parsed.
struct IPCIDROptions {
    bool isSourceIP = false;
    bool noResolveIP = false;
};
using IPCIDROption = void (*)(IPCIDROptions&, bool);
struct IPCIDRSetter {
    IPCIDROption apply;
    bool value;
};
IPCIDRSetter WithIPCIDRSourceIP(bool b);
IPCIDRSetter WithIPCIDRNoResolve(bool b);

Result<RulePtr> NewIPCIDR(std::string_view s, std::string_view adapter,
                          std::initializer_list<IPCIDRSetter> opts = {});
Result<RulePtr> NewIPSuffix(std::string_view payload, std::string_view adapter, bool isSrc, bool noResolve);

// kind: SrcPort, DstPort or InPort.
Result<RulePtr> NewPort(std::string_view port, std::string_view adapter, constant::RuleType kind);
Result<RulePtr> NewDSCP(std::string_view payload, std::string_view adapter);

// kind: one of the six process kinds (name or path; exact, regex or wildcard).
Result<RulePtr> NewProcess(std::string_view process, std::string_view adapter, constant::RuleType kind);

Result<RulePtr> NewNetworkType(std::string_view network, std::string_view adapter);
Result<RulePtr> NewInType(std::string_view iTypes, std::string_view adapter);
Result<RulePtr> NewInUser(std::string_view iUsers, std::string_view adapter);
Result<RulePtr> NewInName(std::string_view iNames, std::string_view adapter);
Result<RulePtr> NewRematchName(std::string_view names, std::string_view adapter);
RulePtr NewMatch(std::string_view adapter);

// Always "uid rule not support this platform".
Result<RulePtr> NewUid(std::string_view uids, std::string_view adapter);

}  // namespace core::rules::common
