#pragma once

// The activity page's deciding rule: its tabs and which one shows.

#include <string>
#include <vector>

namespace app::views::activity {

// "connections" and "requests", then "logs" while the logs are on.
std::vector<std::string> ActivityTabsOf(bool openLogs);
// The kept tab when it is among the tabs, else the first; the kept value itself stays, so a
// hidden logs tab comes back with the setting.
std::string SelectedTabOf(const std::string& kept, const std::vector<std::string>& tabs);

}  // namespace app::views::activity
