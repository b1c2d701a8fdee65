#pragma once

// The proxies screen's layout rules, apart from any view: columns by width and layout, card and
// header heights from the text metrics, the group tabs' extents, edge fade and reveal offset, and
// the list style's group offsets with the scroll targets that bring a header or the selected
// proxy into view.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace app::views::proxies {

enum class ProxiesLayout { loose, standard, tight };
enum class ProxyCardType { expand, shrink, min };

// ceil(max(W - 32, 0) / 250), at least 2; loose one fewer, tight one more.
int ColumnsOf(double width, ProxiesLayout layout);

// The shared text measurer's line heights the heights are made of.
struct TextHeights {
    double bodyMedium = 20, bodySmall = 16, labelSmall = 16, titleMedium = 24;
};
double ItemHeight(ProxyCardType type, const TextHeights& t);
double ListHeaderHeight(const TextHeights& t);
// The offset that brings the row of proxy `selectedIndex` (none: the first) under the top.
double ScrollToSelectedOffset(int columns, std::optional<int> selectedIndex, ProxyCardType type,
                              const TextHeights& t);

// ---- Group tabs ----

struct TabExtents {
    std::vector<double> widths, starts;
    double total = 0;
};
// Label widths as measured; `minWidth` the filled button's minimum, `padding` both label paddings.
TabExtents TabExtentsOf(const std::vector<double>& labelWidths, double minWidth, double padding);
// The remaining scroll over 24, clamped to 0..1.
double EdgeFade(double maxScrollExtent, double offset);
// Centres tab `index` (16 of strip padding); none when the index is out of range.
std::optional<double> RevealOffset(const TabExtents& e, int index, double viewport, double minExtent,
                                   double maxExtent);

// ---- List style ----

struct ListGroup {
    std::string name;
    int proxies = 0;
    bool unfolded = false;
};
struct GroupOffsets {
    std::vector<std::string> names;
    std::vector<double> offsets;
    // 0 for a name without an offset.
    double offsetOf(const std::string& name) const;
};
GroupOffsets GroupOffsetsOf(const std::vector<ListGroup>& groups, int columns, ProxyCardType type,
                            const TextHeights& t);
// Where a header of offset `top` is brought into view from scroll offset `p` in a list `visible`
// high; none when it is fully visible. Clamped to the list's extents.
std::optional<double> HeaderScrollTarget(double top, double headerHeight, double p, double visible,
                                         double minExtent, double maxExtent);

// ---- Tabs and cards ----

// The tab a group list opens on for the stored current group name: its index, else 0; `store`
// tells that the shown group's name is to be stored (the stored one was not among them).
struct TabStart {
    int index = 0;
    bool store = false;
};
TabStart TabStartOf(const std::vector<std::string>& names, const std::optional<std::string>& current);

// How a card's group type answers a tap.
enum class GroupKind { selector, automatic, fixed };  // Selector; URLTest/Fallback; the others
enum class Badge { none, check, pin, mutedPin };
// `stored`: the group's choice in the profile; `selected`: the group's selected proxy now.
Badge BadgeOf(GroupKind kind, const std::optional<std::string>& stored, const std::optional<std::string>& selected,
              const std::string& proxy);
// The name a tap sends for the group (empty: unpin), or none when the group cannot be chosen.
std::optional<std::string> TapChoice(GroupKind kind, const std::optional<std::string>& stored,
                                     const std::string& proxy);

// "n ms" above 0, else the timeout text; colours red below 0, green below 600, amber from 600.
std::string DelayText(std::int64_t delay, const std::string& timeoutText);
unsigned DelayArgb(std::int64_t delay);

// ---- Providers ----

// The largest file a provider is loaded from.
inline constexpr std::uintmax_t kSideLoadLimit = 32u << 20;
// Whether `file` lies inside `folder` once both are resolved (links, "..").
bool IsInsideFolder(const std::filesystem::path& file, const std::filesystem::path& folder);

}  // namespace app::views::proxies
