/*
 * Computes the numbers and choices the proxies screen is drawn from, with no state kept between
 * calls; IsInsideFolder alone also depends on the file system. ItemHeight is the base of both
 * ScrollToSelectedOffset and GroupOffsetsOf, so a change to a card's height moves both kinds of
 * scroll target. TabExtentsOf has to run before RevealOffset, which reads the widths and starts it
 * built. Gaps such as the 8 between rows are written into each formula, so they have to be changed
 * together.
 */
#include "app/views/proxies/rules.h"

#include <algorithm>
#include <cmath>

namespace app::views::proxies {

int ColumnsOf(double width, ProxiesLayout layout) {
    // Width 800 gives ceil(768 / 250) = 4, so loose has 3 and tight 5. The floor of 2 keeps loose
    // at 1 column or more.
    const int base = std::max(2, static_cast<int>(std::ceil(std::max(width - 32, 0.0) / 250)));
    switch (layout) {
        case ProxiesLayout::loose:
            return base - 1;
        case ProxiesLayout::tight:
            return base + 1;
        default:
            return base;
    }
}

double ItemHeight(ProxyCardType type, const TextHeights& t) {
    // With the default heights this is 40 + 16 + 16 + 8 + 4 = 84; expand makes it 106 and min,
    // with one bodyMedium line fewer, 64.
    const double base = 2 * t.bodyMedium + 16 + t.bodySmall + 8 + 4;
    switch (type) {
        case ProxyCardType::expand:
            return base + t.labelSmall + 6;
        case ProxyCardType::shrink:
            return base;
        default:
            return base - t.bodyMedium;
    }
}

double ListHeaderHeight(const TextHeights& t) { return t.titleMedium + 20 + 4 + t.bodyMedium + 2; }

double ScrollToSelectedOffset(int columns, std::optional<int> selectedIndex, ProxyCardType type,
                              const TextHeights& t) {
    const int i = std::max(0, selectedIndex.value_or(0));
    const int row = i / std::max(1, columns);
    // Stops 8 short of the row's top: index 5 in 2 columns is row 2, and at height 84 gives 168 +
    // 8 = 176. Row 0 gives -8, as nothing is clamped here.
    return row * ItemHeight(type, t) + (row - 1) * 8;
}

TabExtents TabExtentsOf(const std::vector<double>& labelWidths, double minWidth, double padding) {
    TabExtents e;
    double start = 0;
    for (double w : labelWidths) {
        // With minWidth 64 and padding 32, labels of 30.2 and 80 become 64 (63 is too narrow) and
        // 112, starting at 0 and 72. The total is 184, without a gap after the last tab.
        const double width = std::max(std::max(0.0, minWidth), std::ceil(w) + padding);
        e.widths.push_back(width);
        e.starts.push_back(start);
        start += width + 8;
    }
    e.total = e.widths.empty() ? 0 : e.starts.back() + e.widths.back();
    return e;
}

double EdgeFade(double maxScrollExtent, double offset) {
    return std::clamp(std::max(0.0, maxScrollExtent - offset) / 24, 0.0, 1.0);
}

std::optional<double> RevealOffset(const TabExtents& e, int index, double viewport, double minExtent,
                                   double maxExtent) {
    if (index < 0 || index >= static_cast<int>(e.widths.size())) return std::nullopt;
    const double target = e.starts[index] + 16 + e.widths[index] / 2 - viewport / 2;
    // std::clamp is undefined when the upper bound is below the lower, hence the inner max.
    return std::clamp(target, minExtent, std::max(minExtent, maxExtent));
}

double GroupOffsets::offsetOf(const std::string& name) const {
    // Both sizes bound the loop, as the two vectors are public and could differ in length.
    for (std::size_t i = 0; i < names.size() && i < offsets.size(); ++i) {
        if (names[i] == name) return offsets[i];
    }
    return 0;
}

GroupOffsets GroupOffsetsOf(const std::vector<ListGroup>& groups, int columns, ProxyCardType type,
                            const TextHeights& t) {
    GroupOffsets out;
    const double h = ItemHeight(type, t);
    // ListHeaderHeight plus the gap of 8; the two have to change together.
    const double header = t.titleMedium + 20 + 4 + t.bodyMedium + 2 + 8;
    const int c = std::max(1, columns);
    double sum = 0;
    for (const auto& g : groups) {
        out.names.push_back(g.name);
        out.offsets.push_back(sum);
        sum += header;
        // The cast avoids integer division: 5 proxies in 2 columns need 3 rows, not 2. A folded
        // group adds just its header.
        if (g.unfolded) sum += std::ceil(static_cast<double>(std::max(0, g.proxies)) / c) * (h + 8);
    }
    return out;
}

std::optional<double> HeaderScrollTarget(double top, double headerHeight, double p, double visible,
                                         double minExtent, double maxExtent) {
    const double bottom = top + headerHeight;
    const double end = p + visible;
    if (p <= top && bottom <= end) return std::nullopt;
    double target;
    if (bottom <= p) {
        target = top;
    } else {
        const double below = bottom - visible + 24;
        // Picks the nearer edge. With p 100 and visible 300, a header of height 70 at 350 is cut
        // off below and scrolls to 420 - 300 + 24 = 144; one at 60 is cut off above and scrolls to
        // 60.
        if (top >= end || std::abs(bottom - p) >= std::abs(end - top))
            target = below;
        else
            target = top;
    }
    return std::clamp(target, minExtent, std::max(minExtent, maxExtent));
}

TabStart TabStartOf(const std::vector<std::string>& names, const std::optional<std::string>& current) {
    // With no groups there is no name to store, so `store` stays false.
    if (names.empty()) return {};
    if (current) {
        const auto it = std::find(names.begin(), names.end(), *current);
        if (it != names.end()) return {static_cast<int>(it - names.begin()), false};
    }
    return {0, true};
}

Badge BadgeOf(GroupKind kind, const std::optional<std::string>& stored, const std::optional<std::string>& selected,
              const std::string& proxy) {
    const bool isSelected = selected && *selected == proxy;
    // Tested before the plain check, or a pinned proxy in use would show as merely selected. The
    // pin is muted while the group uses another proxy.
    if (kind == GroupKind::automatic && stored && *stored == proxy) return isSelected ? Badge::pin : Badge::mutedPin;
    return isSelected ? Badge::check : Badge::none;
}

std::optional<std::string> TapChoice(GroupKind kind, const std::optional<std::string>& stored,
                                     const std::string& proxy) {
    switch (kind) {
        case GroupKind::selector:
            return proxy;
        case GroupKind::automatic:
            // The empty string is a request to unpin; nullopt below means that nothing is sent.
            return stored && *stored == proxy ? std::string() : proxy;
        default:
            return std::nullopt;
    }
}

std::string DelayText(std::int64_t delay, const std::string& timeoutText) {
    return delay > 0 ? std::to_string(delay) + " ms" : timeoutText;
}

unsigned DelayArgb(std::int64_t delay) {
    if (delay < 0) return 0xFFF44336;
    return delay < 600 ? 0xFF4CAF50 : 0xFFC57F0A;
}

bool IsInsideFolder(const std::filesystem::path& file, const std::filesystem::path& folder) {
    std::error_code ec;
    // weakly_canonical also accepts a path whose last parts do not exist yet. An error counts as
    // outside.
    const auto f = std::filesystem::weakly_canonical(file, ec);
    if (ec) return false;
    const auto d = std::filesystem::weakly_canonical(folder, ec);
    if (ec || d.empty()) return false;
    auto fi = f.begin();
    for (auto di = d.begin(); di != d.end(); ++di, ++fi) {
        if (di->empty()) continue;  // a trailing separator
        // Whole components are compared, so /a/bc is not taken to be inside /a/b, as a text prefix
        // would have it.
        if (fi == f.end() || *fi != *di) return false;
    }
    // A component must be left over: the folder itself is not inside itself.
    return fi != f.end();
}

}  // namespace app::views::proxies
