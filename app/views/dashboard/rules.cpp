/*
 * Holds the dashboard's decisions as functions of their arguments: which cards fit a window and
 * how large, which card orders are valid, and how numbers and states read as text. Layout starts
 * from the text scale: the window is divided by it to choose density and columns, and row heights
 * are multiplied by it again. Labels come from the localizations current at the time of the call,
 * so a text kept by a caller does not follow a later language change.
 */
#include "app/views/dashboard/rules.h"

#include <unicode/compactdecimalformat.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>

#include "app/common/format.h"
#include "app_localizations.h"

namespace app::views::dashboard {

namespace {

const l10n::AppLocalizations& S() { return l10n::currentAppLocalizations(); }

constexpr double kGridGap = 16;
// Compared with widths already divided by the text scale, not with raw window widths.
constexpr double kNarrow = 640;

std::string Grouped(std::int64_t n) {
    std::string digits = std::to_string(n < 0 ? -n : n);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in wherever a multiple of three digits remains: 1234567 gets one before the
        // 2 and one before the 5. The i > 0 test stops "123456" from starting with one.
        if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return n < 0 ? "-" + out : out;
}

}  // namespace

std::string NameOf(DashboardDensity d) {
    switch (d) {
        case DashboardDensity::mobile:
            return "mobile";
        case DashboardDensity::compact:
            return "compact";
        case DashboardDensity::standard:
            return "standard";
    }
    return {};
}

std::string NameOf(Card c) {
    // Indexed by the enum's value, so the names must stay in the order in which Card declares its
    // members.
    static const char* const names[] = {
        "currentOutbound", "networkSpeed",       "outboundMode",    "networkTakeover",     "intranetIp",
        "profiles",        "serviceStatus",      "proxyGroups",     "connectionStats",     "whitelist",
        "speedUpload",     "speedDownload",      "outboundModeBar", "takeoverSystemProxy", "takeoverTun",
        "memoryInfo",      "proxyGroupsSummary", "connectionsTable"};
    return names[static_cast<int>(c)];
}

std::string NameOf(ChipTone t) {
    switch (t) {
        case ChipTone::idle:
            return "idle";
        case ChipTone::ok:
            return "ok";
        case ChipTone::warn:
            return "warn";
    }
    return {};
}

// Scales below 1 count as 1, so a small system font does not shrink the cards; NaN and infinity
// also give 1.
double TextScaleOf(double platformScale) {
    return std::isfinite(platformScale) ? std::max(1.0, platformScale) : 1.0;
}

DashboardDensity DensityOf(double w, double h) {
    if (w < kNarrow) return DashboardDensity::mobile;
    // This width band is compact at any height: 1000 x 900 is compact, although 700 x 900 is
    // standard. Outside the band height decides, so 1280 x 800 is compact.
    if (w >= 860 && w < 1040) return DashboardDensity::compact;
    return h >= 824 ? DashboardDensity::standard : DashboardDensity::compact;
}

Order DefaultOrder() {
    Order o{};
    for (int i = 0; i < kSlots; ++i) o[i] = i;
    return o;
}

// Unusable entries are skipped rather than failing the whole list, but what remains must fill
// every slot.
std::optional<Order> RestoreOrder(const std::vector<std::string>& saved) {
    std::vector<int> kept;
    for (const auto& s : saved) {
        int v = 0;
        const auto* end = s.data() + s.size();
        auto [ptr, ec] = std::from_chars(s.data(), end, v);
        // Requiring the parse to reach the end rejects text such as "3x", which from_chars alone
        // would read as 3.
        if (ec != std::errc() || ptr != end || s.empty()) continue;
        if (v < 0 || v >= kSlots) continue;
        if (std::find(kept.begin(), kept.end(), v) != kept.end()) continue;
        kept.push_back(v);
    }
    // The kept values are distinct and in range, so having kSlots of them means each slot occurs
    // exactly once.
    if (kept.size() != kSlots) return std::nullopt;
    Order o{};
    std::copy(kept.begin(), kept.end(), o.begin());
    return o;
}

std::vector<std::string> SavedOrder(const Order& order) {
    std::vector<std::string> out;
    for (int v : order) out.push_back(std::to_string(v));
    return out;
}

// The target index counts after the card has been taken out: moving 0 to 2 in 0, 1, 2, 3 gives 1,
// 2, 0, 3. Returns nothing when the order would not change, so a caller can tell there is nothing
// to save.
std::optional<Order> DropCard(const Order& order, int from, int to) {
    if (from < 0 || from >= kSlots) return std::nullopt;
    // A drop beyond either end lands on the nearest slot, whereas a bad source index is refused
    // above.
    to = std::clamp(to, 0, kSlots - 1);
    if (from == to) return std::nullopt;
    std::vector<int> v(order.begin(), order.end());
    const int card = v[from];
    v.erase(v.begin() + from);
    v.insert(v.begin() + to, card);
    Order out{};
    std::copy(v.begin(), v.end(), out.begin());
    return out;
}

// Centres a column of at most 560: W = 800 leaves 120 on each side, and W = 400 falls back to the
// minimum of 16.
double ColumnSidePadding(double W) { return std::max(16.0, (W - 560) / 2); }

DashboardLayout LayoutOf(double W, double H, double platformScale, double topInset, double bottomInset) {
    DashboardLayout l;
    const double s = TextScaleOf(platformScale);
    l.scale = s;
    // Larger text acts like a smaller window: 1280 wide at scale 1.5 counts as about 853 and gets
    // two columns instead of four.
    const double w = W / s, h = H / s;
    l.density = DensityOf(w, h);
    l.editToggle = w < kNarrow;
    if (l.density == DashboardDensity::mobile) {
        l.gap = 8;
        l.columns = 1;
        l.padding = {ColumnSidePadding(W), 4, ColumnSidePadding(W), bottomInset + 16};
        l.columnWidth = std::min(560.0, W - 2 * l.padding.start);
        return l;
    }
    const bool c = l.density == DashboardDensity::compact;
    const double g = kGridGap;
    l.gap = g;
    l.columns = w >= 860 ? 4 : 2;
    const int n = l.columns;
    const double T = (c ? 176 : 208) * s, M = (c ? 56 : 64) * s, B = (c ? 152 : 176) * s,
                 S = (c ? 112 : 120) * s;
    Insets pad{16, topInset, 24, bottomInset + 24};
    // Width left for the columns alone. At W = 1280 with four columns and scale 1 it is 1280 - 40
    // - 48 = 1192, or 298 each.
    const double free = W - pad.start - pad.end - (n - 1) * g;
    const double e = std::max(0.0, std::min(free / n, 440 * s));
    // Once columns reach their cap the rest is split between the sides: W = 2000 at scale 1 leaves
    // 1912 - 1760 = 152, so 76 goes to each.
    const double left = (free - n * e) / 2;
    pad.start += left;
    pad.end += left;
    l.padding = pad;
    l.columnWidth = e;
    // A card across k columns also covers the k - 1 gaps between them, which keeps its edges in
    // line with the rows above and below: two columns of 298 give 612.
    auto span = [&](int k) { return k * e + (k - 1) * g; };
    auto row = [](double height, std::vector<GridCell> cells) { return GridRow{height, std::move(cells)}; };
    // The two-column grid keeps its fixed row heights and returns before the code that hands out
    // spare height.
    if (n == 2) {
        l.rows = {
            row(T, {{Card::currentOutbound, span(2)}}),
            row(T, {{Card::speedUpload, span(1)}, {Card::speedDownload, span(1)}}),
            row(M, {{Card::outboundModeBar, span(2)}}),
            row(M, {{Card::takeoverSystemProxy, span(1)}, {Card::takeoverTun, span(1)}}),
            row(B, {{Card::intranetIp, span(1)}, {Card::profiles, span(1)}}),
            row(B, {{Card::serviceStatus, span(1)}, {Card::memoryInfo, span(1)}}),
            row(S, {{Card::connectionStats, span(1)}, {Card::proxyGroupsSummary, span(1)}}),
        };
        return l;
    }
    l.rows.push_back(row(
        T, {{Card::currentOutbound, span(2)}, {Card::speedUpload, span(1)}, {Card::speedDownload, span(1)}}));
    l.rows.push_back(row(M, {{Card::outboundModeBar, span(2)},
                             {Card::takeoverSystemProxy, span(1)},
                             {Card::takeoverTun, span(1)}}));
    // In narrower columns the memory card is left out and the service status takes its place as
    // well, so the row still spans all four columns.
    if (e >= 290 * s) {
        l.rows.push_back(row(B, {{Card::intranetIp, span(1)},
                                 {Card::profiles, span(1)},
                                 {Card::serviceStatus, span(1)},
                                 {Card::memoryInfo, span(1)}}));
    } else {
        l.rows.push_back(
            row(B, {{Card::intranetIp, span(1)}, {Card::profiles, span(1)}, {Card::serviceStatus, span(2)}}));
    }
    // Everything above the last row, including the gap before it, so H - F is exactly the height
    // that row can take. Compact at scale 1 with zero insets gives 24 + 176 + 56 + 152 + 48 = 456:
    // the table appears from H = 676, the stretched summary row from 568, and below that the row
    // keeps its fixed 112 and the grid is taller than the window.
    const double F = pad.top + pad.bottom + T + M + B + 3 * g;
    const double whole = span(4);
    if (H >= F + 220 * s) {
        // 3 : 2 of the width left after the gap.
        const double a = (whole - g) * 3 / 5;
        // With columns of 298 the whole is 1240, which gives 734.4 and 489.6.
        l.rows.push_back(row(H - F, {{Card::connectionsTable, a}, {Card::proxyGroups, whole - g - a}}));
        l.fillsHeight = true;
    } else if (H >= F + S) {
        l.rows.push_back(row(H - F, {{Card::connectionStats, span(2)}, {Card::proxyGroupsSummary, span(2)}}));
        l.fillsHeight = true;
    } else {
        l.rows.push_back(row(S, {{Card::connectionStats, span(2)}, {Card::proxyGroupsSummary, span(2)}}));
    }
    return l;
}

double CardRadius(DashboardDensity d) { return d == DashboardDensity::mobile ? 34 : 32; }

CardPadding DefaultCardPadding(DashboardDensity d) {
    switch (d) {
        case DashboardDensity::mobile:
            return {22, 20};
        case DashboardDensity::compact:
            return {20, 16};
        case DashboardDensity::standard:
            return {20, 18};
    }
    return {20, 18};
}

double CappedTrailingWidth(double width) { return std::max(0.0, width - 8) * 0.5; }

// Shrinks to no less than three quarters: natural 100 in 80 gives 0.8, but in 70 gives nothing,
// and the caller must do without. Sizes of zero or less return 1 before the division.
std::optional<double> FitScale(double natural, double available) {
    if (natural <= 0) return 1.0;
    if (0.75 * natural > available) return std::nullopt;
    return std::min(1.0, available / natural);
}

// One title that is too wide refuses the icon for all of them, so the cards stay alike; an empty
// list always fits.
bool IconFits(double maxWidth, double paddingH, double iconSize, const std::vector<double>& titleWidths) {
    const double room = maxWidth - paddingH - iconSize - 24 - 52;
    return std::all_of(titleWidths.begin(), titleWidths.end(), [room](double t) { return t <= room; });
}

std::string DashboardTraffic(double bytes) {
    // A negative or broken count from the core reads as nothing moved.
    if (!std::isfinite(bytes) || bytes < 0) bytes = 0;
    const auto t = models::traffic(bytes);
    return t.value + " " + t.unit;
}

std::string SpeedText(double bytesPerSecond) { return DashboardTraffic(bytesPerSecond) + "/s"; }

// Not clamped, so 1.2 reads "120%"; NaN and infinity read "0%".
std::string PercentOf(double fraction) {
    if (!std::isfinite(fraction)) fraction = 0;
    return std::to_string(static_cast<long long>(std::round(fraction * 100))) + "%";
}

std::string CountText(std::int64_t n, const std::string& locale) {
    // Counts up to 99,999 are written in full; above that ICU shortens them for the locale, so
    // 123456 is "123K" in English.
    if (n <= 99'999) return Grouped(n);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::CompactDecimalFormat> f(
        icu::CompactDecimalFormat::createInstance(icu::Locale(locale.c_str()), UNUM_SHORT, status));
    // Without usable ICU data the full grouped number is shown instead of an empty text.
    if (U_FAILURE(status) || !f) return Grouped(n);
    icu::UnicodeString out;
    f->format(static_cast<int64_t>(n), out);
    std::string text;
    out.toUTF8String(text);
    return text;
}

// Whole days, rounded down: 36 hours left is 1. A past expiry gives 0, while an expiry of zero or
// less means there is no date and gives nothing.
std::optional<std::int64_t> DaysLeft(std::int64_t expireSeconds, std::int64_t nowSeconds) {
    if (expireSeconds <= 0) return std::nullopt;
    const std::int64_t days = (expireSeconds - nowSeconds) / 86400;
    return std::clamp<std::int64_t>(days, 0, 9999);
}

std::string ProfileCardLabel(const std::string& label, const std::string& url, const std::string& id) {
    // A label that is blank or merely repeats the id tells the user nothing, so the URL's host is
    // used instead.
    if (label.find_first_not_of(" \t") != std::string::npos && label != id) return label;
    // scheme://[user@]host[:port][/...]
    auto start = url.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    // The authority is cut off before the search for '@', so an '@' in the path or query cannot be
    // taken for the end of the user part.
    auto end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // The last '@' counts, so a user part that itself contains one is removed whole and does not
    // show on the card.
    if (const auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    // Bracketed IPv6 hosts come first because they contain colons; cutting at the first colon
    // would break them.
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close != std::string::npos) return authority.substr(0, close + 1);
    } else if (const auto colon = authority.find(':'); colon != std::string::npos) {
        authority.erase(colon);
    }
    return authority.empty() ? id : authority;
}

double UsageFraction(double upload, double download, double total) {
    // Written as a negation so that a NaN total is caught along with zero and negative ones.
    if (!(total > 0)) return 0;
    const double f = (std::max(0.0, upload) + std::max(0.0, download)) / total;
    return std::isfinite(f) ? std::clamp(f, 0.0, 1.0) : 0;
}

double SpeedTileChartHeight(double width, double scale) {
    // The part taken off grows with the text scale, so larger text leaves a lower chart. Width 298
    // at scale 1 gives about 185; at scale 1 the floor of 36 applies below a width of about 140.
    return std::max(36.0, width / 1.06 - (68 * scale + 18) - 12 + 2);
}

Chip StateChip(bool running, bool suspended) {
    // Suspended is tested first, so it wins when both flags are set.
    if (suspended) return {S().suspended(), ChipTone::warn};
    if (running) return {S().running(), ChipTone::ok};
    return {S().notRunning(), ChipTone::idle};
}

std::string QualityLevelLabel(models::IpQualityLevel level) {
    switch (level) {
        case models::IpQualityLevel::good:
            return S().ipQualityGood();
        case models::IpQualityLevel::normal:
            return S().ipQualityNormal();
        default:
            return S().ipQualityRisky();
    }
}

// Must group the levels as QualityLevelLabel does, or a chip's colour would contradict its text.
ChipTone QualityLevelTone(models::IpQualityLevel level) {
    switch (level) {
        case models::IpQualityLevel::good:
            return ChipTone::ok;
        case models::IpQualityLevel::normal:
            return ChipTone::idle;
        default:
            return ChipTone::warn;
    }
}

std::string IpTypeLabel(models::IpType type) {
    switch (type) {
        case models::IpType::residential:
            return S().ipTypeResidential();
        case models::IpType::mobile:
            return S().ipTypeMobile();
        case models::IpType::business:
            return S().ipTypeBusiness();
        default:
            return S().ipTypeHosting();
    }
}

// A known quality is shown even during a new check, so the chips do not vanish on a refresh;
// "unknown" appears only once loading has ended without a result.
std::vector<Chip> IpChips(const std::optional<models::IpQuality>& quality, bool loading) {
    if (quality) {
        const auto level = quality->level();
        return {{IpTypeLabel(quality->type), ChipTone::idle},
                {S().ipQualityShort() + " " + QualityLevelLabel(level), QualityLevelTone(level)}};
    }
    if (loading) return {};
    return {{S().ipTypeUnknown(), ChipTone::idle}};
}

// Falls back from the organization's name to the network number, as in "AS64500". No value means
// still loading, unlike the dash, which means nothing was found.
std::optional<std::string> OrganizationText(const std::optional<models::IpQuality>& quality, bool loading) {
    if (quality && quality->organization && !quality->organization->empty()) return *quality->organization;
    if (quality && quality->asn) return "AS" + std::to_string(*quality->asn);
    if (loading) return std::nullopt;
    return "—";
}

std::string RunTimeText(bool showRunTime, std::optional<std::int64_t> milliseconds) {
    return showRunTime ? common::getTimeText(milliseconds) : "—";
}

std::string ServiceStatusText(bool refreshing, std::optional<int> result) {
    // A running refresh hides the previous result, even a timeout.
    if (refreshing) return "…";
    if (!result) return "—";
    if (*result < 1) return S().timeout();
    return std::to_string(*result) + " ms";
}

// A reply within the same millisecond is raised from 0 to 1, because ServiceStatusText reads
// anything below 1 as a timeout; a missing or negative time becomes -1 for that reason. The upper
// bound is applied before the cast so the value fits an int.
int ProbeResult(std::optional<std::int64_t> elapsedMs) {
    if (!elapsedMs || *elapsedMs < 0) return -1;
    return static_cast<int>(std::min<std::int64_t>(std::max<std::int64_t>(1, *elapsedMs), 1 << 30));
}

std::vector<double> PushMemorySample(std::vector<double> history, double total) {
    history.push_back(total);
    // Keeps the newest 30 samples: the 31st pushes out the oldest.
    if (history.size() > 30) history.erase(history.begin(), history.end() - 30);
    return history;
}

std::optional<std::string> IntranetAddress(const std::optional<std::string>& localIp, bool allowLan,
                                           int mixedPort) {
    if (!localIp || localIp->empty()) return std::nullopt;
    // The port is added only when LAN access is on, since it is of no use to other devices
    // otherwise.
    return allowLan ? *localIp + ":" + std::to_string(mixedPort) : *localIp;
}

std::string ShownCoreStatus(models::CoreStatus status, bool holding) {
    // While holding, the real status is hidden, whatever it is.
    if (holding) return "connecting";
    return std::string(enums::NameOf(status));
}

std::string SourceText(const models::TrackerInfo& t) {
    const auto p = t.progressText();
    if (!p.empty()) return p;
    std::string n = t.metadata.network;
    // The parameter is unsigned char because toupper is undefined for negative values, which a
    // plain char may hold.
    std::transform(n.begin(), n.end(), n.begin(), [](unsigned char ch) { return std::toupper(ch); });
    return n;
}

std::string DestinationText(const models::TrackerInfo& t) {
    return t.title() + ":" + t.metadata.destinationPort;
}

std::string FirstProxyText(const models::TrackerInfo& t) {
    return t.chains.empty() ? std::string("DIRECT") : t.chains[0];
}

}  // namespace app::views::dashboard
