#pragma once

// The connections and requests views' rules, apart from any view: the page's order by traffic,
// the table's columns with their one strict-weak-order comparator, the header presses, the row
// and detail texts, and what a paused list keeps of the entries that left the ring.

#include <optional>
#include <string>
#include <vector>

#include "app/models/core.h"

namespace app::views::connection {

using models::TrackerInfo;

// Upload + download, largest first; then the later start; then the id ascending.
std::vector<TrackerInfo> SortedByTraffic(std::vector<TrackerInfo> list);

enum class Column { destination, process, rule, currentProxy, upload, download, time };
inline constexpr int kColumns = 7;
// The flex weights of the columns, in order.
inline constexpr int kColumnWeights[kColumns] = {26, 14, 16, 22, 10, 10, 18};
// The header keys of the columns (catalog keys).
std::string HeaderKeyOf(Column c);

struct TableSort {
    Column column = Column::time;
    bool ascending = false;
    friend bool operator==(const TableSort&, const TableSort&) = default;
};
// Pressing a header: the sorted column flips, another becomes the column, ascending for the
// texts (0..3) and descending for the numbers and times (4..6).
TableSort PressHeader(TableSort sort, Column pressed);
// The rows in table order: the key in the chosen direction, then the id ascending.
std::vector<TrackerInfo> SortedForTable(std::vector<TrackerInfo> list, TableSort sort);
// A cell's text.
std::string CellText(const TrackerInfo& t, Column c);

// The row's first subtitle line: "<relative start> · <up> ↑ <down> ↓" against `nowMicros`.
std::string RowSubtitle(const TrackerInfo& t, std::int64_t nowMicros);
// The start relative to now; "Unknown" for 1970 or earlier.
std::string RelativeStart(const models::DateTime& start, std::int64_t nowMicros);

struct DetailRow {
    std::string label, value;
    friend bool operator==(const DetailRow&, const DetailRow&) = default;
};
struct DetailSection {
    std::string title;
    std::vector<DetailRow> rows;  // empty values left out
};
// Basic info, Address and Proxies (the chains row is the view's own, always present).
std::vector<DetailSection> DetailSectionsOf(const TrackerInfo& t);

// What `setTrackerInfos` keeps while following is off: the entries of `current` before the new
// list's first entry stay on top, the result cut at `cap` (4000).
inline constexpr std::size_t kRetainCap = 4000;
models::List<TrackerInfo> Retained(const models::List<TrackerInfo>& current,
                                   const models::List<TrackerInfo>& incoming, std::size_t cap = kRetainCap);

}  // namespace app::views::connection
