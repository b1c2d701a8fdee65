/*
 * Turns tracker records into the order and the texts that the connections and requests views show.
 * The functions keep no state of their own: lists come in by value and go back sorted, and labels
 * are read from the current localizations at the time of the call. The table's sorting, cells and
 * header presses all depend on the numeric order of Column, and the text columns sort by the same
 * CellText the cells display. The detail texts are built apart from the cells, but share the byte
 * and endpoint formatting.
 */
#include "app/views/connection/tracker_rules.h"

#include <algorithm>
#include <unordered_map>

#include "app/common/format.h"
#include "app/views/common/relative_time.h"
#include "app_localizations.h"

namespace app::views::connection {

namespace {

const l10n::AppLocalizations& S() { return l10n::currentAppLocalizations(); }

// Byte totals as the app formats them; a negative count from the core reads as nothing moved.
std::string Bytes(std::int64_t n) {
    return models::traffic(static_cast<double>(std::max<std::int64_t>(0, n))).show();
}

// The separator goes in only once something has been written, so chains {"A", "G"} give "A → G"
// and no chains give an empty string.
std::string ChainsText(const TrackerInfo& t) {
    std::string out;
    for (const auto& c : t.chains) out += (out.empty() ? "" : " → ") + c;
    return out;
}

// Without an IP the result is empty even when a port is known, which lets the detail page drop the
// row instead of showing a bare ":443".
std::string Endpoint(const std::string& ip, const std::string& port) {
    if (ip.empty()) return {};
    return port.empty() ? ip : ip + ":" + port;
}

// Relies on the enum declaring the four text columns first (destination 0 to currentProxy 3). A
// column inserted elsewhere changes both the direction of a first header press and whether
// SortedForTable prepares its text keys.
bool IsText(Column c) { return static_cast<int>(c) <= static_cast<int>(Column::currentProxy); }

}  // namespace

std::vector<TrackerInfo> SortedByTraffic(std::vector<TrackerInfo> list) {
    // The id as last key makes the order the same for any input order as long as ids differ, so
    // rows with equal traffic and start don't swap places between polls although std::sort is not
    // stable.
    std::sort(list.begin(), list.end(), [](const TrackerInfo& a, const TrackerInfo& b) {
        const auto ta = a.upload + a.download, tb = b.upload + b.download;
        if (ta != tb) return ta > tb;
        if (a.start.micros != b.start.micros) return a.start.micros > b.start.micros;
        return a.id < b.id;
    });
    return list;
}

std::string HeaderKeyOf(Column c) {
    // Indexed by the enum's value, so the entries must stay in the order of Column; Column::upload
    // is 4 and picks the fifth.
    static const char* const keys[kColumns] = {"destination", "process",  "rule", "currentProxy",
                                               "upload",      "download", "time"};
    return keys[static_cast<int>(c)];
}

TableSort PressHeader(TableSort sort, Column pressed) {
    // A press on the sorted column only turns the direction: time descending becomes time
    // ascending. Any other column starts in its own default direction, whatever the previous one
    // was.
    if (sort.column == pressed) return {pressed, !sort.ascending};
    return {pressed, IsText(pressed)};
}

std::string CellText(const TrackerInfo& t, Column c) {
    switch (c) {
        case Column::destination:
            return t.desc();
        case Column::process:
            return t.progressText();
        case Column::rule:
            return t.rule;
        case Column::currentProxy:
            return ChainsText(t);
        case Column::upload:
            return Bytes(t.upload);
        case Column::download:
            return Bytes(t.download);
        case Column::time:
            return common::showFull(t.start);
    }
    // Reached only by a value outside the enum, as each named column returns above.
    return {};
}

std::vector<TrackerInfo> SortedForTable(std::vector<TrackerInfo> list, TableSort sort) {
    // Text keys once per sort, by id.
    std::unordered_map<std::string, std::string> keys;
    if (IsText(sort.column)) {
        // Building a text allocates, and a sort compares each row many times, so the texts are
        // made once here. With a repeated id, emplace keeps the first row's text for both.
        for (const auto& t : list) keys.emplace(t.id, CellText(t, sort.column));
    }
    // Three-way result, negative, zero or positive, so that the caller can tell a tie from an
    // order and apply the direction to the key alone.
    auto key = [&](const TrackerInfo& a, const TrackerInfo& b) -> int {
        switch (sort.column) {
            case Column::upload:
                return a.upload < b.upload ? -1 : a.upload > b.upload ? 1 : 0;
            case Column::download:
                return a.download < b.download ? -1 : a.download > b.download ? 1 : 0;
            case Column::time:
                return a.start.micros < b.start.micros ? -1 : a.start.micros > b.start.micros ? 1 : 0;
            default: {
                // The text columns are the ones that land here, and their keys were filled for
                // every row above, so operator[] finds an entry and adds none.
                const auto& ka = keys[a.id];
                const auto& kb = keys[b.id];
                return ka.compare(kb) < 0 ? -1 : ka.compare(kb) > 0 ? 1 : 0;
            }
        }
    };
    std::stable_sort(list.begin(), list.end(), [&](const TrackerInfo& a, const TrackerInfo& b) {
        const int k = key(a, b);
        // Only the key is reversed for a descending sort. Negating the whole comparison would turn
        // the id order round too, and would make equal rows each come before the other, which
        // std::stable_sort does not allow.
        if (k != 0) return sort.ascending ? k < 0 : k > 0;
        return a.id < b.id;
    });
    return list;
}

std::string RelativeStart(const models::DateTime& start, std::int64_t nowMicros) {
    // A start that was never set sits at the epoch, so without this check it would read as an age
    // of several decades.
    if (start.fields().year <= 1970) return S().unknown();
    return RelativeTimeText(start.micros, nowMicros);
}

std::string RowSubtitle(const TrackerInfo& t, std::int64_t nowMicros) {
    return RelativeStart(t.start, nowMicros) + " · " + Bytes(t.upload) + " ↑ " + Bytes(t.download) + " ↓";
}

std::vector<DetailSection> DetailSectionsOf(const TrackerInfo& t) {
    const auto& m = t.metadata;
    // Drops the rows without a value but keeps the section itself, so the result has three
    // sections even if one has no rows.
    auto rows = [](std::vector<DetailRow> all) {
        std::vector<DetailRow> out;
        for (auto& r : all) {
            if (!r.value.empty()) out.push_back(std::move(r));
        }
        return out;
    };
    std::string geo;
    for (const auto& g : m.destinationGeoIP) geo += (geo.empty() ? "" : " ") + g;
    std::string process = m.process;
    // A uid of 0 counts as not given and adds nothing; 1000 makes "app" into "app(1000)".
    if (m.uid != 0) process += "(" + std::to_string(m.uid) + ")";
    std::string rule = t.rule;
    if (!t.rulePayload.empty()) rule += "(" + t.rulePayload + ")";
    std::string dns;
    // With no DNS mode the text stays empty and its row is left out.
    if (m.dnsMode) dns = std::string(enums::NameOf(*m.dnsMode));
    return {
        {S().basicInfo(), rows({{S().creationTime(), common::showFull(t.start)},
                                {S().networkType(), m.network},
                                {S().process(), process},
                                {S().rule(), rule},
                                {S().upload(), Bytes(t.upload)},
                                {S().download(), Bytes(t.download)}})},
        {S().address(), rows({{S().host(), m.host},
                              {S().source(), Endpoint(m.sourceIP, m.sourcePort)},
                              {S().destination(), Endpoint(m.destinationIP, m.destinationPort)},
                              {S().destinationGeoIP(), geo},
                              {S().destinationIPASN(), m.destinationIPASN},
                              {S().remoteDestination(), m.remoteDestination}})},
        {S().proxies(), rows({{S().specialProxy(), m.specialProxy},
                              {S().specialRules(), m.specialRules},
                              {S().dnsMode(), dns}})},
    };
}

models::List<TrackerInfo> Retained(const models::List<TrackerInfo>& current,
                                   const models::List<TrackerInfo>& incoming, std::size_t cap) {
    // Records are values here; the core's ids name one connection, so the id is its identity.
    return common::retainTrimmedHead(current, incoming, cap,
                                     [](const TrackerInfo& a, const TrackerInfo& b) { return a.id == b.id; });
}

}  // namespace app::views::connection
