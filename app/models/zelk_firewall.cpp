/*
 * Turns stored firewall settings into records and joins them with the run states of the two
 * services in one summary. Stored JSON passes through three migrations, each taking the output of
 * the one before, and then through the record reader. Entry lists are reduced to valid, distinct
 * tokens, and the summary finds the latest result for each of these by comparing token texts.
 * Apart from the shared defaults object, nothing is kept between calls.
 */
#include "app/models/zelk_firewall.h"

#include "app/common/strings.h"
#include "app/models/record_json.h"
#include "app/models/whitelist_summary.h"

namespace app::models {

ZV_RECORD_IMPL(ZelkTokenEntry)
ZV_RECORD_JSON_IMPL(ZelkTokenEntry)
ZV_RECORD_IMPL(ZelkFirewallProps)
ZV_RECORD_JSON_IMPL(ZelkFirewallProps)
ZV_RECORD_IMPL(ZelkWhitelistEntry)
ZV_RECORD_IMPL(ZelkTokenResult)
ZV_RECORD_IMPL(ZelkFirewallState)
ZV_RECORD_IMPL(WhitelistEntryStatus)
ZV_RECORD_IMPL(WhitelistSummary)

namespace {

// A JSON value as text, the way the stored token values are compared.
std::string TextForm(const Json* v) {
    // A missing value and a JSON null both give "null", and a string loses its quotes, so the
    // number 12 and the string "12" compare as equal.
    if (!v) return "null";
    if (v->is_string()) return v->get<std::string>();
    return v->dump();
}

std::string TypeName(const Json& v) {
    switch (v.type()) {
        case Json::value_t::string:
            return "String";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return "int";
        case Json::value_t::number_float:
            return "double";
        case Json::value_t::array:
            return "List";
        case Json::value_t::object:
            return "Map";
        case Json::value_t::null:
            return "Null";
        default:
            return std::string(common::JsonKind(v));
    }
}

// Older settings kept the Zelk tokens as one text under "tokens".
Json MigrateLegacyTokens(const Json& object) {
    auto tokens = object.find("tokens");
    // The presence of "tokenEntries" alone decides, even if the list is empty, so entries that
    // were removed do not come back from the old text.
    if (object.contains("tokenEntries") || tokens == object.end() || !tokens->is_string()) return object;
    Json copy = object;
    Json entries = Json::array();
    for (const auto& token : parseZelkTokens(tokens->get<std::string>()))
        entries.push_back(Json{{"token", token.value()}, {"name", ""}});
    copy["tokenEntries"] = std::move(entries);
    return copy;
}

// Older settings kept Mosk links among the Zelk entries.
Json MigrateMoskEntries(const Json& object) {
    auto entries = object.find("tokenEntries");
    if (entries == object.end() || !entries->is_array()) return object;
    auto isMosk = [](const Json& item) {
        return item.is_object() && common::isMoskLink(TextForm(Lookup(item, "token")));
    };
    Json kept = Json::array(), moved = Json::array();
    for (const auto& item : *entries) (isMosk(item) ? moved : kept).push_back(item);
    // With nothing to move, the object goes on unchanged, so a "moskEntries" value of the wrong
    // type still reaches the reader instead of becoming an empty list.
    if (moved.empty()) return object;
    auto existing = object.find("moskEntries");
    Json mosk = existing != object.end() && existing->is_array() ? *existing : Json::array();
    // Only moved entries are checked for duplicates. With A stored and A, B moved, the result is
    // A, B, and the stored A keeps its name.
    std::vector<std::string> seen;
    for (const auto& item : mosk)
        if (item.is_object()) seen.push_back(TextForm(Lookup(item, "token")));
    for (const auto& item : moved) {
        std::string text = TextForm(Lookup(item, "token"));
        if (std::find(seen.begin(), seen.end(), text) != seen.end()) continue;
        seen.push_back(std::move(text));
        mosk.push_back(item);
    }
    Json copy = object;
    copy["tokenEntries"] = std::move(kept);
    copy["moskEntries"] = std::move(mosk);
    return copy;
}

// Older settings had a separate switch for the Mosk service; either switch on turns both on.
Json MergeEnableSwitches(const Json& object) {
    auto boolOf = [](const Json& o, const char* key) -> std::optional<bool> {
        const Json* v = Lookup(o, key);
        if (!v) return std::nullopt;
        if (!v->is_boolean())
            throw enums::FormatError(std::string(key) + " must be a bool, was " + TypeName(*v));
        return v->get<bool>();
    };
    const auto enable = boolOf(object, "enable");
    Json copy = object;
    // This changes the copy only; the old switch is still read from the untouched object below.
    copy.erase("moskEnable");
    // The old switch is looked at only when "enable" is not true. So a "moskEnable" that is no
    // bool passes beside a true "enable", but throws beside a false or missing one. With both
    // missing the result is false.
    if (enable == true) {
        copy["enable"] = true;
        return copy;
    }
    copy["enable"] = boolOf(object, "moskEnable").value_or(false);
    return copy;
}

// Tests for a separator starting at byte i and gives its length in bytes, so that the caller can
// step over it whole. It reads text[i] first, so i must be below text.size(). On a false result
// width is 0.
bool IsSeparator(std::string_view text, std::size_t i, std::size_t& width) {
    const char c = text[i];
    if (c == ',' || c == '|' || c == ';') {
        width = 1;
        return true;
    }
    // The UTF-8 bytes of "、". The first of them never occurs inside another character, so a scan
    // that moves byte by byte cannot match in the middle of one.
    if (text.substr(i).starts_with("\xE3\x80\x81")) {
        width = 3;
        return true;
    }
    width = common::whiteSpaceAt(text, i);
    return width > 0;
}

std::vector<std::pair<std::string, ZelkToken>> ValidEntries(const List<ZelkTokenEntry>& entries,
                                                            bool (*accepts)(std::string_view)) {
    std::vector<std::pair<std::string, ZelkToken>> out;
    std::vector<std::string> seen;
    for (const auto& e : entries) {
        // A refused entry is not remembered as seen. For two entries with the same valid token,
        // named "a" and "b", only "a" comes out.
        if (!accepts(e.token) || std::find(seen.begin(), seen.end(), e.token) != seen.end()) continue;
        seen.push_back(e.token);
        out.emplace_back(e.name, ZelkToken(e.token));
    }
    return out;
}

std::vector<WhitelistEntryStatus> StatusesOf(WhitelistService service,
                                             const std::vector<std::pair<std::string, ZelkToken>>& valid,
                                             const ZelkFirewallState& state) {
    // The pointers refer to elements of state.results, which the caller keeps alive for the whole
    // call; the matching result is copied into the status at the end.
    std::vector<std::pair<std::string, const ZelkTokenResult*>> byToken;
    for (const auto& r : state.results) {
        if (!r.tokenValue) continue;
        auto it = std::find_if(byToken.begin(), byToken.end(),
                               [&](const auto& p) { return p.first == *r.tokenValue; });
        if (it != byToken.end()) {
            // A later result for the same token replaces the earlier one, so the last in the list
            // counts.
            it->second = &r;
        } else {
            byToken.emplace_back(*r.tokenValue, &r);
        }
    }
    std::vector<WhitelistEntryStatus> out;
    for (const auto& entry : valid) {
        const std::string& name = entry.first;
        const ZelkToken& token = entry.second;
        auto it = std::find_if(byToken.begin(), byToken.end(),
                               [&](const auto& p) { return p.first == token.value(); });
        out.push_back(WhitelistEntryStatus{
            .service = service,
            .entry = ZelkTokenEntry{.token = token.value(), .name = name},
            .parsedToken = token,
            .result = it != byToken.end() ? std::optional<ZelkTokenResult>(*it->second) : std::nullopt,
        });
    }
    return out;
}

}  // namespace

const ZelkFirewallProps& ZelkFirewallProps::defaults() {
    static const ZelkFirewallProps v;
    return v;
}

ZelkFirewallProps ZelkFirewallProps::safeFromJson(const Json* json) {
    return ReadTolerant(json, "zelk firewall settings", defaults(), [](const Json& j) {
        // The check comes first because the migrations look up and erase keys, which needs an
        // object. They then run from the innermost call outwards.
        RequireObject(j, "ZelkFirewallProps");
        return fromJson(MergeEnableSwitches(MigrateMoskEntries(MigrateLegacyTokens(j))));
    });
}

List<ZelkToken> parseZelkTokens(std::string_view text) {
    std::vector<std::string> pieces;
    std::size_t i = 0, width = 0;
    while (i < text.size()) {
        while (i < text.size() && IsSeparator(text, i, width)) i += width;
        const std::size_t from = i;
        while (i < text.size() && !IsSeparator(text, i, width)) ++i;
        // Separators at the end of the text leave nothing to collect: for "a," the second round
        // skips the comma and stops with i equal to from.
        if (i > from) pieces.emplace_back(text.substr(from, i - from));
    }
    std::vector<ZelkToken> tokens;
    for (auto& piece : pieces) {
        if (!std::string_view(piece).starts_with(common::kZelkTokenPrefix)) continue;
        // Without an "@", find() gives npos and the whole piece stays. Cutting before the
        // duplicate check makes pieces that differ only after the "@" count as one token.
        piece = piece.substr(0, piece.find('@'));
        ZelkToken token(piece);
        if (std::find(tokens.begin(), tokens.end(), token) == tokens.end())
            tokens.push_back(std::move(token));
    }
    return List<ZelkToken>(std::move(tokens));
}

std::vector<std::pair<std::string, ZelkToken>> zelkTokensOf(const List<ZelkTokenEntry>& entries) {
    return ValidEntries(entries, &common::isZelkToken);
}

std::vector<std::pair<std::string, ZelkToken>> moskLinksOf(const List<ZelkTokenEntry>& entries) {
    return ValidEntries(entries, &common::isMoskLink);
}

bool WhitelistSummary::hasZelk() const {
    return std::any_of(entries.begin(), entries.end(),
                       [](const auto& s) { return s.service == WhitelistService::zelk; });
}

bool WhitelistSummary::hasMosk() const {
    return std::any_of(entries.begin(), entries.end(),
                       [](const auto& s) { return s.service == WhitelistService::mosk; });
}

WhitelistSummary buildWhitelistSummary(const ZelkFirewallProps& settings, const ZelkFirewallState& zelk,
                                       const ZelkFirewallState& mosk) {
    const auto validZelk = zelkTokensOf(settings.tokenEntries);
    const auto validMosk = moskLinksOf(settings.moskEntries);
    // Zelk entries come first, then Mosk entries, each group in the order of the settings. Invalid
    // and repeated entries are already gone, so totalCount can be smaller than the number stored.
    std::vector<WhitelistEntryStatus> entries = StatusesOf(WhitelistService::zelk, validZelk, zelk);
    for (auto& s : StatusesOf(WhitelistService::mosk, validMosk, mosk)) entries.push_back(std::move(s));

    WhitelistSummary summary{.enabled = settings.enable,
                             .totalCount = static_cast<std::int64_t>(entries.size())};
    for (const auto& s : entries) {
        // A result of another type than applied raises neither counter. Of five entries with two
        // lacking a result and one applied, pending is 2, applied is 1 and two show only in the
        // total.
        if (!s.result) {
            ++summary.pendingCount;
        } else if (s.result->type == ZelkResultType::applied) {
            ++summary.appliedCount;
        }
    }
    // A running service counts only if it has a valid entry. When Zelk has entries but is idle,
    // the Mosk state decides, provided there are Mosk links.
    if (!validZelk.empty() && zelk.isRunning) {
        summary.anyRunning = true;
    } else if (!validMosk.empty()) {
        summary.anyRunning = mosk.isRunning;
    }
    summary.zelkLastRunAt = zelk.lastRunAt;
    summary.moskLastRunAt = mosk.lastRunAt;
    // Takes the address from the first entry of the service whose result carries one, so the order
    // of the settings decides between differing addresses.
    auto exitOf = [&](WhitelistService service) -> std::optional<std::string> {
        for (const auto& s : entries)
            if (s.service == service && s.result && s.result->currentIp) return s.result->currentIp;
        return std::nullopt;
    };
    summary.zelkExitIp = exitOf(WhitelistService::zelk);
    summary.moskExitIp = exitOf(WhitelistService::mosk);
    // The move has to stay after the exitOf calls, which read the same vector by reference.
    summary.entries = List<WhitelistEntryStatus>(std::move(entries));
    return summary;
}

std::optional<std::string> whitelistSharedExitOf(const WhitelistSummary& summary) {
    // One known exit stands for both services, and with neither known the result is empty. Two
    // known exits must pass sameC24, and then the Zelk one is returned.
    if (!summary.zelkExitIp) return summary.moskExitIp;
    if (!summary.moskExitIp) return summary.zelkExitIp;
    return common::sameC24(*summary.zelkExitIp, summary.moskExitIp) ? summary.zelkExitIp : std::nullopt;
}

}  // namespace app::models
