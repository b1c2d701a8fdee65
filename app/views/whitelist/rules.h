#pragma once

// The firewall-service page's deciding rules, apart from any view: the overview of the last
// results, the texts of one result card, the check of the Zelk interval and of one entry, and the
// list edits of the tokens section.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/models/whitelist_summary.h"

namespace app::views::whitelist {

using models::List;
using models::WhitelistSummary;
using models::ZelkFirewallProps;
using models::ZelkTokenEntry;
using models::ZelkTokenKind;
using models::ZelkTokenResult;

// The icon names are the UI kit's glyph names; the tone a `GlassTone` name.
struct Overview {
    std::string icon, text, tone;
    friend bool operator==(const Overview&, const Overview&) = default;
};
Overview WhitelistOverviewOf(const WhitelistSummary& summary);
// Both manual buttons: on, with entries, and nothing running.
bool ActionsEnabled(const WhitelistSummary& summary);

std::string ToneOf(models::ZelkResultType type);
std::string ChipTextOf(models::ZelkResultType type);
// The muted line under a card's title.
std::string ResultSummaryOf(const ZelkTokenResult& result);
struct Usage {
    double ratio;  // 0..1
    std::string text;
};
// None without a positive limit.
std::optional<Usage> UsageOf(const ZelkTokenResult& result);
// A card's or a row's title: the name, else the token's short label.
std::string EntryTitleOf(const ZelkTokenEntry& entry);

// The overview's muted items: each a label (possibly empty) and, for an address, a pill text.
struct MetaItem {
    std::string label, pill;
    friend bool operator==(const MetaItem&, const MetaItem&) = default;
};
std::vector<MetaItem> OverviewMetaOf(const WhitelistSummary& summary, models::DateTime now);

// The Zelk interval dialog: an empty text is refused too.
inline constexpr std::int64_t kMinPollSeconds = 1;
inline constexpr std::int64_t kMaxPollSeconds = 3600;
std::string ValidatePollSeconds(std::string_view text);

std::string KindLabelOf(ZelkTokenKind kind);
const List<ZelkTokenEntry>& EntriesOf(const ZelkFirewallProps& props, ZelkTokenKind kind);
ZelkFirewallProps WithEntries(const ZelkFirewallProps& props, ZelkTokenKind kind,
                              List<ZelkTokenEntry> entries);
// The token texts of a kind's list, without the edited row's own place when the kind is its kind.
std::set<std::string> TokensOf(const ZelkFirewallProps& props, ZelkTokenKind kind,
                               const std::optional<ZelkTokenEntry>& edited, ZelkTokenKind editedKind);
// The entry dialog's check of the token field; the empty text when it passes.
std::string ValidateToken(std::string_view text, ZelkTokenKind kind, const std::set<std::string>& taken);
std::string DuplicateMessageOf(ZelkTokenKind kind);

struct ApplyResult {
    List<ZelkTokenEntry> entries;
    std::string error;  // set when refused; `entries` is then the list unchanged
};
// A new entry appended, or the first element equal to `edited` replaced; refused when another
// place holds the same token; unchanged when the edited entry is gone.
ApplyResult ApplyEntry(const List<ZelkTokenEntry>& list, const std::optional<ZelkTokenEntry>& edited,
                       const ZelkTokenEntry& entry, const std::string& duplicateMessage);
// The list without its first element equal to `entry`.
List<ZelkTokenEntry> DeleteEntry(const List<ZelkTokenEntry>& list, const ZelkTokenEntry& entry);

}  // namespace app::views::whitelist
