#pragma once

// The dashboard's deciding rules, apart from any view: the density and the layout of the cards by
// the space the page gets, the one-column order with its restore and drops, the card kit's sizes
// and fit rules, and the texts the cards show for numbers, times and probe results.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/models/core.h"
#include "app/models/ip_quality.h"

namespace app::views::dashboard {

enum class DashboardDensity { mobile, compact, standard };
std::string NameOf(DashboardDensity d);

// The platform text scale, never below 1.
double TextScaleOf(double platformScale);
// On the logical size (the body's size divided by the text scale).
DashboardDensity DensityOf(double w, double h);

// The card slots of the one-column layout, in their default order, and the grid's own forms.
enum class Card {
    currentOutbound,
    networkSpeed,
    outboundMode,
    networkTakeover,
    intranetIp,
    profiles,
    serviceStatus,
    proxyGroups,
    connectionStats,
    whitelist,
    // Grid only.
    speedUpload,
    speedDownload,
    outboundModeBar,
    takeoverSystemProxy,
    takeoverTun,
    memoryInfo,
    proxyGroupsSummary,
    connectionsTable,
};
std::string NameOf(Card c);

inline constexpr int kSlots = 10;
using Order = std::array<int, kSlots>;
Order DefaultOrder();
// The saved "dashboardOrder": decimal texts, unparsable and out-of-range ones dropped, duplicates
// dropped keeping the first; only a permutation of every slot counts.
std::optional<Order> RestoreOrder(const std::vector<std::string>& saved);
std::vector<std::string> SavedOrder(const Order& order);
// A drag from index `from` dropped at index `to` of the resulting list; none when it stays put.
std::optional<Order> DropCard(const Order& order, int from, int to);

struct Insets {
    double start = 0, top = 0, end = 0, bottom = 0;
    friend bool operator==(const Insets&, const Insets&) = default;
};

struct GridCell {
    Card card;
    double width = 0;
    friend bool operator==(const GridCell&, const GridCell&) = default;
};
struct GridRow {
    double height = 0;
    std::vector<GridCell> cells;
    friend bool operator==(const GridRow&, const GridRow&) = default;
};

struct DashboardLayout {
    DashboardDensity density = DashboardDensity::mobile;
    double scale = 1;
    double gap = 8;
    int columns = 1;          // 1 for the one-column layout
    bool editToggle = false;  // the edit action shows (logical width below 640)
    Insets padding;
    double columnWidth = 0;
    std::vector<GridRow> rows;  // the grid's rows; empty in the one-column layout
    // The grid column is exactly the body's height (the bottom row absorbs the rest).
    bool fillsHeight = false;
};
// The body of W x H at platform text scale `platformScale`, with the window's safe insets.
DashboardLayout LayoutOf(double W, double H, double platformScale, double topInset = 0,
                         double bottomInset = 0);
// The one-column layout's side padding: the column is at most 560 wide and centred.
double ColumnSidePadding(double W);

// ---- The card kit ----

double CardRadius(DashboardDensity d);
// Horizontal and vertical default card padding.
struct CardPadding {
    double horizontal, vertical;
    friend bool operator==(const CardPadding&, const CardPadding&) = default;
};
CardPadding DefaultCardPadding(DashboardDensity d);
// The most a capped row's trailing part may take.
double CappedTrailingWidth(double width);
// Fit or truncate: the scale (<= 1) a text of natural width `natural` shows at in `available`, or
// none when it is cut with an ellipsis (it would need less than 75 %).
std::optional<double> FitScale(double natural, double available);
// Whether every title (widths in the title style) fits beside a badge of `iconSize` in a row of
// `maxWidth` with `paddingH` of horizontal padding.
bool IconFits(double maxWidth, double paddingH, double iconSize, const std::vector<double>& titleWidths);

// ---- Texts ----

// "1.5 KB": the app's traffic number and unit joined by one blank.
std::string DashboardTraffic(double bytes);
// "1.5 KB/s".
std::string SpeedText(double bytesPerSecond);
// Half away from zero: 0.125 -> "13%".
std::string PercentOf(double fraction);
// Above 99,999 in compact notation of `locale` ("100K"), else grouped ("12,345").
std::string CountText(std::int64_t n, const std::string& locale = "en");
// Whole days to the expiry, clamped to 0..9999; none for an expiry of 0 or less.
std::optional<std::int64_t> DaysLeft(std::int64_t expireSeconds, std::int64_t nowSeconds);
// The profile card's name: the label, else (no label, or the id that an import without a file
// name stores as one) a remote profile's host, else the id.
std::string ProfileCardLabel(const std::string& label, const std::string& url, const std::string& id);
// (upload + download) / total, clamped to 0..1; 0 without a total.
double UsageFraction(double upload, double download, double total);
// The speed tile's chart height for a tile width and scale; at least 36.
double SpeedTileChartHeight(double width, double scale);

enum class ChipTone { idle, ok, warn };
std::string NameOf(ChipTone t);
struct Chip {
    std::string text;
    ChipTone tone;
    friend bool operator==(const Chip&, const Chip&) = default;
};
Chip StateChip(bool running, bool suspended);
std::string QualityLevelLabel(models::IpQualityLevel level);
ChipTone QualityLevelTone(models::IpQualityLevel level);
std::string IpTypeLabel(models::IpType type);
// The chips under the exit address: none while loading without a quality (the skeletons show).
std::vector<Chip> IpChips(const std::optional<models::IpQuality>& quality, bool loading);
// The organisation cell: the organisation, else "AS<asn>", else none while loading, else "—".
std::optional<std::string> OrganizationText(const std::optional<models::IpQuality>& quality, bool loading);
// The run-time cell: "HH:MM:SS" while running and not suspended, else "—".
std::string RunTimeText(bool showRunTime, std::optional<std::int64_t> milliseconds);

// A service's status line: "…" during a sweep, "—" without a result, "Timeout" below 1, else "n ms".
std::string ServiceStatusText(bool refreshing, std::optional<int> result);
// The probe's answer as shown: at least 1 ms; -1 for a failure.
int ProbeResult(std::optional<std::int64_t> elapsedMs);

// The memory history: the last 30 samples, re-indexed 0, 1, 2 ...
std::vector<double> PushMemorySample(std::vector<double> history, double total);

// The intranet card's address: none while unknown or without network; with ":port" when LAN is on.
std::optional<std::string> IntranetAddress(const std::optional<std::string>& localIp, bool allowLan,
                                           int mixedPort);

// The core status button: what it shows while the 600 ms hold runs.
std::string ShownCoreStatus(models::CoreStatus status, bool holding);

// The connections card's rows: the source, destination and current-proxy cells.
std::string SourceText(const models::TrackerInfo& t);
std::string DestinationText(const models::TrackerInfo& t);
std::string FirstProxyText(const models::TrackerInfo& t);

}  // namespace app::views::dashboard
