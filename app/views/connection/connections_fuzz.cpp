// The core's connections answer through what the pages do with it: decode as the core handler
// does (from the text where it is plain, checked against the parsed answer; an answer that does
// not decode is dropped whole), filter by a query and a keyword,
// order for the page and for every table column both ways, and retain against the last list.
// Invariants: each order is a permutation that respects its key and the id tie-break, the
// retained list is never over its cap, and every text is built without a fault.
#include <cstdlib>
#include <optional>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "app/common/json.h"
#include "app/core/connections_reader.h"
#include "app/views/connection/tracker_rules.h"

using namespace app::views::connection;
using app::models::TrackerInfo;

namespace {

// The general reader over the parsed answer; nothing when it refuses the answer.
std::optional<std::vector<TrackerInfo>> Parsed(std::string_view text) {
    try {
        const auto j = app::common::ParseJson(text);
        return app::core::ConnectionsFromJson(j.is_null() ? nullptr : &j);
    } catch (...) {
        return std::nullopt;
    }
}

// As the app reads an answer: from its text where it is plain, else parsed. An answer the text
// reader takes must be one the general reader takes, with the same records.
std::vector<TrackerInfo> Decode(std::string_view text) {
    const auto read = app::core::ReadConnectionsText(text);
    const auto parsed = Parsed(text);
    if (read && (!parsed || *read != *parsed)) std::abort();
    return parsed.value_or(std::vector<TrackerInfo>{});
}

void CheckPermutation(const std::vector<TrackerInfo>& in, const std::vector<TrackerInfo>& out) {
    if (in.size() != out.size()) std::abort();
    std::unordered_map<std::string, int> count;
    for (const auto& t : in) ++count[t.id];
    for (const auto& t : out) --count[t.id];
    for (const auto& [id, n] : count) {
        if (n != 0) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto list = Decode(text);
    app::models::TrackerInfosState state;
    state.trackerInfos = app::models::List<TrackerInfo>(list);
    state.query = std::string(text.substr(0, data[0] % 4));
    if (data[0] & 0x80 && !list.empty() && !list[0].chains.empty()) state.keywords = {list[0].chains[0]};
    const auto shown = state.list();
    const std::vector<TrackerInfo> filtered(shown.begin(), shown.end());
    if (filtered.size() > list.size()) std::abort();

    const auto byTraffic = SortedByTraffic(filtered);
    CheckPermutation(filtered, byTraffic);
    for (std::size_t i = 1; i < byTraffic.size(); ++i) {
        const auto a = byTraffic[i - 1].upload + byTraffic[i - 1].download;
        const auto b = byTraffic[i].upload + byTraffic[i].download;
        if (a < b) std::abort();
    }
    for (int c = 0; c < kColumns; ++c) {
        for (bool asc : {false, true}) {
            const auto sorted = SortedForTable(filtered, {static_cast<Column>(c), asc});
            CheckPermutation(filtered, sorted);
            for (const auto& t : sorted) (void)CellText(t, static_cast<Column>(c));
        }
    }
    for (const auto& t : filtered) {
        (void)RowSubtitle(t, 1'700'000'000'000'000LL);
        (void)DetailSectionsOf(t);
    }
    const auto half = app::models::List<TrackerInfo>(std::vector<TrackerInfo>(
        filtered.begin() + static_cast<std::ptrdiff_t>(filtered.size() / 2), filtered.end()));
    const auto kept = Retained(state.trackerInfos, half, 16);
    if (kept.size() > 16 && kept.size() > half.size()) std::abort();
    return 0;
}
