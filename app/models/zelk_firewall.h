#pragma once

// The settings of the two firewall services, the outcome of one request for one entry and the
// state of one service's scheduler.

#include <utility>
#include <vector>

#include "app/common/firewall.h"
#include "app/models/record.h"

namespace app::models {

using common::ZelkToken;

#define ZV_FIELDS_ZelkTokenEntry(F)              \
    F(std::string, token, "token", {}, Required) \
    F(std::string, name, "name", {}, Plain)
struct ZelkTokenEntry {
    ZV_RECORD_BODY(ZelkTokenEntry)
    ZV_RECORD_JSON(ZelkTokenEntry)
};

#define ZV_FIELDS_ZelkFirewallProps(F)                               \
    F(bool, enable, "enable", false, Plain)                          \
    F(List<ZelkTokenEntry>, tokenEntries, "tokenEntries", {}, Plain) \
    F(std::int64_t, pollSeconds, "pollSeconds", 900, AbsentAs<5>)    \
    F(List<ZelkTokenEntry>, moskEntries, "moskEntries", {}, Plain)
struct ZelkFirewallProps {
    ZV_RECORD_BODY(ZelkFirewallProps)
    ZV_RECORD_JSON(ZelkFirewallProps)
    static const ZelkFirewallProps& defaults();
    // Never fails: absent gives the defaults; a stored object is brought up from the older forms
    // (tokens in one text, Mosk links among the Zelk entries, a separate Mosk switch) and read,
    // and damage logs "zelk firewall settings" and gives the defaults.
    static ZelkFirewallProps safeFromJson(const Json* json);
};

// The Zelk tokens in a pasted text: pieces between runs of ",", "|", ";", "、" and white space
// that begin with the Zelk prefix, each cut at its first "@", each text once.
List<ZelkToken> parseZelkTokens(std::string_view text);

// The valid entries of a service as (name, token) pairs, each token text once, the first kept.
std::vector<std::pair<std::string, ZelkToken>> zelkTokensOf(const List<ZelkTokenEntry>& entries);
std::vector<std::pair<std::string, ZelkToken>> moskLinksOf(const List<ZelkTokenEntry>& entries);

#define ZV_FIELDS_ZelkWhitelistEntry(F)    \
    F(std::string, ip, "ip", {}, Required) \
    F(std::optional<std::int64_t>, slot, "slot", std::nullopt, Plain)
struct ZelkWhitelistEntry {
    ZV_RECORD_BODY(ZelkWhitelistEntry)
};

#define ZV_FIELDS_ZelkTokenResult(F)                                           \
    F(std::string, label, "label", {}, Required)                               \
    F(std::optional<std::string>, name, "name", std::nullopt, Plain)           \
    F(ZelkResultType, type, "type", {}, Required)                              \
    F(std::optional<std::string>, currentIp, "currentIp", std::nullopt, Plain) \
    F(List<ZelkWhitelistEntry>, whitelist, "whitelist", {}, Plain)             \
    F(std::optional<std::int64_t>, limit, "limit", std::nullopt, Plain)        \
    F(std::optional<std::string>, message, "message", std::nullopt, Plain)     \
    F(std::optional<std::string>, tokenValue, "tokenValue", std::nullopt, Plain)
struct ZelkTokenResult {
    ZV_RECORD_BODY(ZelkTokenResult)
};

#define ZV_FIELDS_ZelkFirewallState(F)                                      \
    F(bool, isRunning, "isRunning", false, Plain)                           \
    F(std::optional<DateTime>, lastRunAt, "lastRunAt", std::nullopt, Plain) \
    F(ZelkRunKind, lastRunKind, "lastRunKind", ZelkRunKind::poll, Plain)    \
    F(List<ZelkTokenResult>, results, "results", {}, Plain)
struct ZelkFirewallState {
    ZV_RECORD_BODY(ZelkFirewallState)
};

}  // namespace app::models
