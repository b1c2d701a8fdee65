#pragma once

// The profiles screens' deciding rules as plain C++: the grid's columns, the input dialogs' and the
// edit page's checks, the card's menu, export names, the order sheet's moves and node renames.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/models/profile.h"

namespace app::views::profiles {

// The masonry grid: columns of about 270 units at the default text scale, `spacing` between
// columns and rows, 16 free at the sides (the 32 below).
struct GridMetrics {
    int columns = 1;
    double spacing = 14;
    friend bool operator==(const GridMetrics&, const GridMetrics&) = default;
};
GridMetrics ProfileGrid(double width, double textScale);

// The URL dialog's message for `text` as typed (not trimmed), or empty when it is valid.
std::string UrlInputError(std::string_view text);
// The share-links dialog's message, or empty.
std::string ShareLinksInputError(std::string_view text);

// What the edit page validates on Save; hidden fields are not checked.
struct EditFields {
    std::string name, url, interval;
    bool subscription = false;
    bool autoUpdate = false;
};
struct EditErrors {
    std::string name, url, interval;
    bool ok() const { return name.empty() && url.empty() && interval.empty(); }
};
EditErrors ValidateEditFields(const EditFields& fields);
// Decimal digits (at most 10) as minutes; none for anything else.
std::optional<std::int64_t> ParseIntervalMinutes(std::string_view text);
// Whole minutes, the fraction dropped.
std::string IntervalText(std::chrono::microseconds duration);
// The interval a Save stores: the typed minutes, or the stored duration when the field is hidden
// and its text does not parse (a hidden field is not validated, so it must not lose the value).
std::chrono::microseconds IntervalOnSave(std::string_view text, std::chrono::microseconds stored);

// The card's menu, entries by name ("nodes", "edit", "preview", "sync", "more", "override",
// "subscriptionInfo", "copyLink", "exportFile", "delete"); "more" holds its own entries.
struct MenuEntry {
    std::string name;
    std::vector<MenuEntry> children;
    friend bool operator==(const MenuEntry&, const MenuEntry&) = default;
};
std::vector<MenuEntry> CardMenu(const models::Profile& profile, std::optional<std::int64_t> nodeProfileId);
// A subscription whose usage is known: its usage line and "Subscription info".
bool ShowsUsage(const models::Profile& profile);

// The suggested name of an exported document: the label without path separators, ".." or control
// characters; "profile" when nothing is left.
std::string ExportFileName(std::string_view label);

// The ids after a drop from `from` to `to` (counted without the moved row); unchanged for indexes
// outside the list.
std::vector<std::int64_t> MovedOrder(const std::vector<std::int64_t>& ids, int from, int to);
// `profiles` in the order of `ids`; profiles missing from `ids` (added meanwhile) keep their place
// after them, ids of profiles gone are dropped.
std::vector<models::Profile> OrderedProfiles(const std::vector<models::Profile>& profiles,
                                             const std::vector<std::int64_t>& ids);

// The rename dialog: names of other nodes (those not named `current`).
std::set<std::string> TakenNodeNames(const std::vector<std::string>& names, const std::string& current);
std::string NodeNameError(std::string_view text, const std::set<std::string>& taken);

// A picked document's bytes, at most `kUploadLimit`; throws a MessageException ("Cannot read …",
// "The file is larger than 32 MB") otherwise, before reading it.
inline constexpr std::uintmax_t kUploadLimit = 32u << 20;
std::string ReadUpload(const std::filesystem::path& path);

}  // namespace app::views::profiles
