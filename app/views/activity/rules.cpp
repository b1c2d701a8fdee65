/*
 * Derives the tab names from the logs setting and resolves a remembered name against them; neither
 * function stores anything, so remembering is left to the caller.
 */
#include "app/views/activity/rules.h"

#include <algorithm>

namespace app::views::activity {

std::vector<std::string> ActivityTabsOf(bool openLogs) {
    std::vector<std::string> tabs{"connections", "requests"};
    if (openLogs) tabs.push_back("logs");
    return tabs;
}

std::string SelectedTabOf(const std::string& kept, const std::vector<std::string>& tabs) {
    if (std::find(tabs.begin(), tabs.end(), kept) != tabs.end()) return kept;
    return tabs.empty() ? std::string() : tabs.front();
}

}  // namespace app::views::activity
