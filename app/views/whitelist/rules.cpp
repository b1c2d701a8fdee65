#include "app/views/whitelist/rules.h"

#include <algorithm>
#include <charconv>

#include "app/common/firewall.h"
#include "app/common/strings.h"
#include "app/views/common/relative_time.h"
#include "app_localizations.h"

namespace app::views::whitelist {

using models::ZelkResultType;

namespace {

const l10n::AppLocalizations& S() { return l10n::currentAppLocalizations(); }

std::string RelativeTime(models::DateTime then, models::DateTime now) {
    return RelativeTimeText(then.micros, now.micros);
}

}  // namespace

Overview WhitelistOverviewOf(const WhitelistSummary& s) {
    if (!s.enabled) return {"shield_outlined", S().zelkStatusOff(), "neutral"};
    if (s.totalCount == 0) return {"key_off_rounded", S().whitelistNoEntries(), "warning"};
    if (s.anyRunning) return {"sync_rounded", S().zelkRunning(), "accent"};
    if (s.appliedCount == 0 && s.pendingCount == s.totalCount)
        return {"schedule_rounded", S().zelkStatusWaiting(), "neutral"};
    if (s.appliedCount == s.totalCount) return {"verified_user_rounded", S().zelkStatusApplied(), "success"};
    return {"gpp_maybe_rounded", S().zelkStatusPartial(s.appliedCount, s.totalCount),
            s.appliedCount > 0 ? "warning" : "danger"};
}

bool ActionsEnabled(const WhitelistSummary& s) { return s.enabled && s.totalCount > 0 && !s.anyRunning; }

std::string ToneOf(ZelkResultType type) {
    switch (type) {
        case ZelkResultType::applied:
            return "success";
        case ZelkResultType::notApplied:
        case ZelkResultType::disabled:
            return "warning";
        default:
            return "danger";
    }
}

std::string ChipTextOf(ZelkResultType type) {
    switch (type) {
        case ZelkResultType::applied:
            return S().zelkChipApplied();
        case ZelkResultType::notApplied:
            return S().zelkChipNotApplied();
        case ZelkResultType::disabled:
            return S().zelkChipDisabled();
        case ZelkResultType::rejected:
            return S().zelkChipRejected();
        default:
            return S().zelkChipError();
    }
}

std::string ResultSummaryOf(const ZelkTokenResult& r) {
    const std::string ip = r.currentIp.value_or(S().unknown());
    const std::string message = r.message.value_or("");
    switch (r.type) {
        case ZelkResultType::applied:
            return S().zelkResultApplied(ip);
        case ZelkResultType::notApplied:
            return S().zelkResultNotApplied(ip);
        case ZelkResultType::disabled:
            return S().zelkResultDisabled();
        case ZelkResultType::rejected:
            return S().zelkResultRejected(message);
        default:
            return S().zelkResultError(message);
    }
}

std::optional<Usage> UsageOf(const ZelkTokenResult& r) {
    if (!r.limit || *r.limit <= 0) return std::nullopt;
    const auto used = static_cast<std::int64_t>(r.whitelist.size());
    const double ratio = std::clamp(static_cast<double>(used) / static_cast<double>(*r.limit), 0.0, 1.0);
    return Usage{ratio, S().zelkUsage(used, *r.limit)};
}

std::string EntryTitleOf(const ZelkTokenEntry& entry) {
    return entry.name.empty() ? models::ZelkToken(entry.token).label() : entry.name;
}

std::vector<MetaItem> OverviewMetaOf(const WhitelistSummary& s, models::DateTime now) {
    std::vector<MetaItem> items;
    if (s.zelkExitIp && s.moskExitIp && !common::sameC24(*s.zelkExitIp, s.moskExitIp)) {
        items.push_back({S().whitelistZelkToken(), *s.zelkExitIp});
        items.push_back({S().whitelistMoskLink(), *s.moskExitIp});
    } else if (const auto shared = models::whitelistSharedExitOf(s)) {
        items.push_back({"", *shared});
    }
    if (s.hasZelk() && s.zelkLastRunAt)
        items.push_back({S().whitelistLastZelk(RelativeTime(*s.zelkLastRunAt, now)), ""});
    if (s.hasMosk() && s.moskLastRunAt)
        items.push_back({S().whitelistLastMosk(RelativeTime(*s.moskLastRunAt, now)), ""});
    if (items.empty()) items.push_back({S().whitelistAutoDesc(), ""});
    return items;
}

std::string ValidatePollSeconds(std::string_view text) {
    const std::string title = S().whitelistZelkInterval();
    const std::string t = common::trim(text);
    if (t.empty()) return S().emptyTip(title);
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    if (ec == std::errc::result_out_of_range)
        return S().zelkPollIntervalRange(kMinPollSeconds, kMaxPollSeconds);
    if (ec != std::errc() || end != t.data() + t.size()) return S().numberTip(title);
    if (value < kMinPollSeconds || value > kMaxPollSeconds)
        return S().zelkPollIntervalRange(kMinPollSeconds, kMaxPollSeconds);
    return {};
}

std::string KindLabelOf(ZelkTokenKind kind) {
    return kind == ZelkTokenKind::mosk ? S().whitelistMoskLink() : S().whitelistZelkToken();
}

const List<ZelkTokenEntry>& EntriesOf(const ZelkFirewallProps& props, ZelkTokenKind kind) {
    return kind == ZelkTokenKind::mosk ? props.moskEntries : props.tokenEntries;
}

ZelkFirewallProps WithEntries(const ZelkFirewallProps& props, ZelkTokenKind kind,
                              List<ZelkTokenEntry> entries) {
    ZelkFirewallProps out = props;
    (kind == ZelkTokenKind::mosk ? out.moskEntries : out.tokenEntries) = std::move(entries);
    return out;
}

namespace {

std::optional<std::size_t> PlaceOf(const List<ZelkTokenEntry>& list, const ZelkTokenEntry& entry) {
    const auto it = std::find(list.begin(), list.end(), entry);
    if (it == list.end()) return std::nullopt;
    return static_cast<std::size_t>(it - list.begin());
}

}  // namespace

std::set<std::string> TokensOf(const ZelkFirewallProps& props, ZelkTokenKind kind,
                               const std::optional<ZelkTokenEntry>& edited, ZelkTokenKind editedKind) {
    const auto& list = EntriesOf(props, kind);
    std::optional<std::size_t> skip;
    if (edited && kind == editedKind) skip = PlaceOf(list, *edited);
    std::set<std::string> out;
    for (std::size_t i = 0; i < list.size(); ++i)
        if (i != skip) out.insert(list[i].token);
    return out;
}

std::string DuplicateMessageOf(ZelkTokenKind kind) {
    return kind == ZelkTokenKind::mosk ? S().moskLinkDuplicate() : S().zelkTokenDuplicate();
}

std::string ValidateToken(std::string_view text, ZelkTokenKind kind, const std::set<std::string>& taken) {
    const std::string t = common::trim(text);
    if (t.empty()) return S().emptyTip(KindLabelOf(kind));
    if (kind == ZelkTokenKind::mosk && !common::isMoskLink(t)) return S().moskLinkInvalid();
    if (kind == ZelkTokenKind::zelk && !common::isZelkToken(t)) return S().zelkTokensInvalid();
    if (taken.count(t)) return DuplicateMessageOf(kind);
    return {};
}

ApplyResult ApplyEntry(const List<ZelkTokenEntry>& list, const std::optional<ZelkTokenEntry>& edited,
                       const ZelkTokenEntry& entry, const std::string& duplicateMessage) {
    std::optional<std::size_t> place;
    if (edited) {
        place = PlaceOf(list, *edited);
        if (!place) return {list, {}};
    }
    for (std::size_t i = 0; i < list.size(); ++i)
        if (i != place && list[i].token == entry.token) return {list, duplicateMessage};
    std::vector<ZelkTokenEntry> out = list.items();
    if (place)
        out[*place] = entry;
    else
        out.push_back(entry);
    return {List<ZelkTokenEntry>(std::move(out)), {}};
}

List<ZelkTokenEntry> DeleteEntry(const List<ZelkTokenEntry>& list, const ZelkTokenEntry& entry) {
    const auto place = PlaceOf(list, entry);
    if (!place) return list;
    std::vector<ZelkTokenEntry> out = list.items();
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(*place));
    return List<ZelkTokenEntry>(std::move(out));
}

}  // namespace app::views::whitelist
