#pragma once

// What the firewall screens show of both services: one status per valid entry and the counts,
// run times and exit addresses around them.

#include "app/models/zelk_firewall.h"

namespace app::models {

#define ZV_FIELDS_WhitelistEntryStatus(F)                             \
    F(WhitelistService, service, "service", {}, Required)             \
    F(ZelkTokenEntry, entry, "entry", {}, Required)                   \
    F(ZelkToken, parsedToken, "parsedToken", ZelkToken(""), Required) \
    F(std::optional<ZelkTokenResult>, result, "result", std::nullopt, Plain)
struct WhitelistEntryStatus {
    ZV_RECORD_BODY(WhitelistEntryStatus)
};

#define ZV_FIELDS_WhitelistSummary(F)                                               \
    F(bool, enabled, "enabled", false, Required)                                    \
    F(std::int64_t, totalCount, "totalCount", 0, Required)                          \
    F(std::int64_t, appliedCount, "appliedCount", 0, Required)                      \
    F(std::int64_t, pendingCount, "pendingCount", 0, Required)                      \
    F(bool, anyRunning, "anyRunning", false, Required)                              \
    F(std::optional<DateTime>, zelkLastRunAt, "zelkLastRunAt", std::nullopt, Plain) \
    F(std::optional<DateTime>, moskLastRunAt, "moskLastRunAt", std::nullopt, Plain) \
    F(std::optional<std::string>, zelkExitIp, "zelkExitIp", std::nullopt, Plain)    \
    F(std::optional<std::string>, moskExitIp, "moskExitIp", std::nullopt, Plain)    \
    F(List<WhitelistEntryStatus>, entries, "entries", {}, Required)
struct WhitelistSummary {
    ZV_RECORD_BODY(WhitelistSummary)
    bool hasZelk() const;
    bool hasMosk() const;
};

WhitelistSummary buildWhitelistSummary(const ZelkFirewallProps& settings, const ZelkFirewallState& zelk,
                                       const ZelkFirewallState& mosk);
// The one exit address to show for both services, or none when they disagree.
std::optional<std::string> whitelistSharedExitOf(const WhitelistSummary& summary);

}  // namespace app::models
