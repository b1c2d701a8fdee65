#pragma once

// The selection of the list screens, by row id: a tap toggles a row while any is selected, "Select
// all" selects everything unless everything is selected already, and back empties a selection
// before it leaves the page.

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

namespace app::views {

class RowSelection {
  public:
    const std::set<std::int64_t>& ids() const { return ids_; }
    bool active() const { return !ids_.empty(); }
    bool contains(std::int64_t id) const { return ids_.contains(id); }
    void toggle(std::int64_t id) {
        if (!ids_.erase(id)) ids_.insert(id);
    }
    void selectAll(const std::vector<std::int64_t>& all) {
        const bool everything = !all.empty() && std::all_of(all.begin(), all.end(), [&](std::int64_t id) {
            return ids_.contains(id);
        });
        ids_ = everything ? std::set<std::int64_t>{} : std::set<std::int64_t>(all.begin(), all.end());
    }
    // True when the page may go; otherwise the selection empties and the page stays.
    bool back() {
        if (ids_.empty()) return true;
        ids_.clear();
        return false;
    }
    void clear() { ids_.clear(); }

  private:
    std::set<std::int64_t> ids_;
};

}  // namespace app::views
